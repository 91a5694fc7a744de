// The UI's host over App: the one place of this area that sees App.
#include "ui/ui_host.hpp"

#include <utility>

#include "app/app.hpp"
#include "selection/selection_host.hpp"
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
  // One selection host for the tray's item and the hotkey: they share its
  // one-at-a-time flag.
  const SelectionHost selection = selection_host_for(app);
  host.send_selection = [selection] { spawn_send_selection(selection); };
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
  host.start_hotkey = [selection] { return start_hotkey_manager(selection); };
  host.sync_hotkey = [selection](HotkeyRegistration& registration) {
    sync_hotkey_registration(registration, selection);
  };
  return host;
}

}  // namespace qb
