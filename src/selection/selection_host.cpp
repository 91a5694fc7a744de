#include "selection/selection_host.hpp"

#include <utility>

#include "app/app.hpp"

namespace qb {

SelectionHost selection_host_for(std::shared_ptr<App> app) {
  SelectionHost host;
  host.hotkey_enabled = [app] { return app->config_without_lists().capture_hotkey_enabled; };
  host.add_pc_clip = [app](std::string text) { app->add_pc_clip(std::move(text)); };
  host.publish_status = [app] { app->publish_status(); };
  host.pc_clips_changed = [app] { app->pc_clips_changed.notify(); };
  host.phone_linked = [app] { return app->link().kind == LinkState::Kind::Phone; };
  // App's flag, kept alive with App: every host built over it shares it.
  host.busy = std::shared_ptr<std::atomic<bool>>(app, &app->selection_busy);
  return host;
}

}  // namespace qb
