#include "main/tasks.hpp"

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "dashboard/dashboard_server.hpp"
#include "lan_server/lan_host.hpp"
#include "lan_server/lan_manager.hpp"
#include "main/ai_setup.hpp"
#include "paste_queue/paste_queue.hpp"
#include "relay_client/relay_client.hpp"
#include "update/update_task.hpp"

namespace qb {

void spawn_tasks(boost::asio::any_io_executor ex, std::shared_ptr<App> app, UniqueFd listener,
                 QueueReceiver<RelayCommand> commands) {
  // Both AI entry points ask the endpoint of the user's settings; both phone
  // transports hand their rewrites to the same starter.
  DashboardOptions dashboard;
  const AiRewriteStarter ai_rewrite = set_up_ai(dashboard);
  RelayClientOptions relay;
  relay.ai_rewrite = ai_rewrite;
  LanManagerOptions lan;
  lan.listeners.socket.ai_rewrite = ai_rewrite;
  spawn_task(ex, run_dashboard_server(app, std::move(listener), std::move(dashboard)));
  spawn_task(ex, run_relay_client(app, std::move(commands), std::move(relay)));
  spawn_task(ex, run_paste_queue(app));
  spawn_task(ex, run_lan_manager(lan_host_for(app), std::move(lan)));
  spawn_task(ex, run_update_task(update_host_for(app)));
}

}  // namespace qb
