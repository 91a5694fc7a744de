// The update task's host over App: the one place of this area that sees App.
#include <utility>

#include "app/app.hpp"
#include "update/update_task.hpp"

namespace qb {

UpdateHost update_host_for(std::shared_ptr<App> app) {
  UpdateHost host;
  host.set_status = [app](UpdateStatus status) { app->set_update_status(std::move(status)); };
  host.requested = [app] { return app->update_requested.notified(); };
  host.link = [app] { return app->link(); };
  host.open_windows = [app] { return app->open_windows.load(); };
  host.pending_pastes = [app] { return app->pending_pastes.load(); };
  host.post_ui = [app](UiEvent event) { app->post_ui(event); };
  return host;
}

}  // namespace qb
