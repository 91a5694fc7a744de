// What the UI loop, the tray and the windows use of the rest of the program.
// App stands behind it in the running program (ui_host_for); a test may put a
// small fake in its place. The members are called on the main thread, except
// where one says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/types.hpp"
#include "config/settings.hpp"
#include "selection/hotkey.hpp"

namespace qb {

class App;

struct UiHost {
  // Copies of what the tray and the windows show.
  std::function<LinkState()> link;
  std::function<UpdateStatus()> update_status;
  std::function<Settings()> settings;
  std::function<std::uint16_t()> dashboard_port;
  std::function<std::string()> dashboard_url;

  // What the menu's items ask for.
  std::function<void(RelayCommand)> send_command;
  // Wakes the update task: a check, or the restart into a staged version.
  std::function<void()> request_update;
  // Starts a send of the selection to the phone.
  std::function<void()> send_selection;
  // Stores the settings and waits for their save (and for the autostart
  // entry): on a thread that may block, never the main thread.
  std::function<std::expected<void, std::string>(const Settings&)> apply_settings;

  // Posts an event to the UI loop, from any thread.
  std::function<void(UiEvent)> post_ui;
  // Makes post_ui hand each event to `deliver` from now on.
  std::function<void(std::function<void(UiEvent)> deliver)> set_ui_callback;
  // How many windows are open, after each change (a staged update waits
  // for none).
  std::function<void(std::uint32_t)> set_open_windows;
  // True for the first caller only: "shutting down" is logged once.
  std::function<bool()> begin_shutdown;
  // Waits until every config change made so far is written; false when
  // `timeout` passed first.
  std::function<bool(std::chrono::milliseconds timeout)> flush_config_saves;

  // The global hotkey: started once, then kept in line with its setting.
  std::function<HotkeyRegistration()> start_hotkey;
  std::function<void(HotkeyRegistration&)> sync_hotkey;
};

// The host over the program's App.
UiHost ui_host_for(std::shared_ptr<App> app);

}  // namespace qb
