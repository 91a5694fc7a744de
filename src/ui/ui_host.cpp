// The UI's host over App: the one place of this area that sees App.
#include "ui/ui_host.hpp"

#include <utility>

#include "app/app.hpp"
#include "selection/send_selection.hpp"

namespace qb {

UiHost ui_host_for(std::shared_ptr<App> app) {
  UiHost host;
  host.link = [app] { return app->link(); };
  host.update_status = [app] { return app->update_status(); };
  host.settings = [app] { return app->settings(); };
  host.dashboard_port = [app] { return app->dashboard_port(); };
  host.dashboard_url = [app] { return app->dashboard_url(); };
  host.send_command = [app](RelayCommand command) { app->send_command(command); };
  host.request_update = [app] { app->update_requested.notify_one(); };
  host.send_selection = [app] { spawn_send_selection(app); };
  host.apply_settings = [app](const Settings& s) { return app->apply_settings(s); };
  host.post_ui = [app](UiEvent event) { app->post_ui(event); };
  host.set_ui_callback = [app](std::function<void(UiEvent)> deliver) {
    app->set_ui_callback(std::move(deliver));
  };
  host.set_open_windows = [app](std::uint32_t n) { app->open_windows.store(n); };
  host.begin_shutdown = [app] { return !app->shutting_down.exchange(true); };
  host.flush_config_saves = [app](std::chrono::milliseconds timeout) {
    return app->flush_config_saves(timeout);
  };
  host.start_hotkey = [app] { return start_hotkey_manager(app); };
  host.sync_hotkey = [app](HotkeyRegistration& registration) {
    sync_hotkey_registration(registration, *app);
  };
  return host;
}

}  // namespace qb
