#include "main/tasks.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/runtime.hpp"

namespace qb {
namespace {

using boost::asio::awaitable;

// Until the dashboard server is built, the listener is only held: it is the
// single-instance lock, so it must stay open for the whole run.
awaitable<void> run_dashboard_server(std::shared_ptr<App> app, UniqueFd listener) {
  static UniqueFd held;
  held = std::move(listener);
  (void)app;
  co_return;
}

// Ends when its command channel closes; commands are ignored until the relay client is built.
awaitable<void> run_relay_client(std::shared_ptr<App> app, QueueReceiver<RelayCommand> commands) {
  (void)app;
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
  }
}

awaitable<void> run_paste_queue(std::shared_ptr<App> app) {
  auto rx = app->take_paste_rx();
  if (!rx) co_return;
  for (;;) {
    auto job = co_await rx->recv();
    if (!job) break;
  }
}

awaitable<void> run_lan_manager(std::shared_ptr<App> app) {
  (void)app;
  co_return;
}

awaitable<void> run_update_task(std::shared_ptr<App> app) {
  (void)app;
  co_return;
}

}  // namespace

void spawn_tasks(boost::asio::any_io_executor ex, std::shared_ptr<App> app, UniqueFd listener,
                 QueueReceiver<RelayCommand> commands) {
  spawn_task(ex, run_dashboard_server(app, std::move(listener)));
  spawn_task(ex, run_relay_client(app, std::move(commands)));
  spawn_task(ex, run_paste_queue(app));
  spawn_task(ex, run_lan_manager(app));
  spawn_task(ex, run_update_task(app));
}

}  // namespace qb
