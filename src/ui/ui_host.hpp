// What the UI loop, the tray and the windows use of the rest of the program.
// App stands behind it in the running program (ui_host_for); a test may put a
// small fake in its place. Every call is pure virtual, so a host that leaves
// one out does not build; the calls act on the program behind the host. They
// are made on the main thread, except where one says otherwise.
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

class UiHost {
 public:
  virtual ~UiHost() = default;

  // Copies of what the tray and the windows show.
  virtual LinkState link() const = 0;
  virtual UpdateStatus update_status() const = 0;
  virtual Settings settings() const = 0;
  virtual std::uint16_t dashboard_port() const = 0;
  virtual std::string dashboard_url() const = 0;

  // What the menu's items ask for.
  virtual void send_command(RelayCommand command) const = 0;
  // Wakes the update task: a check, or the restart into a staged version.
  virtual void request_update() const = 0;
  // Starts a send of the selection to the phone.
  virtual void send_selection() const = 0;
  // Stores the settings and waits for their save (and for the autostart
  // entry): on a thread that may block, never the main thread.
  virtual std::expected<void, std::string> apply_settings(const Settings& s) const = 0;

  // Posts an event to the UI loop, from any thread.
  virtual void post_ui(UiEvent event) const = 0;
  // Makes post_ui hand each event to `deliver` from now on.
  virtual void set_ui_callback(std::function<void(UiEvent)> deliver) const = 0;
  // How many windows are open, after each change (a staged update waits
  // for none).
  virtual void set_open_windows(std::uint32_t count) const = 0;
  // True for the first caller only: "shutting down" is logged once.
  virtual bool begin_shutdown() const = 0;
  // Waits until every config change made so far is written; false when
  // `timeout` passed first.
  virtual bool flush_config_saves(std::chrono::milliseconds timeout) const = 0;

  // The global hotkey: started once, then kept in line with its setting.
  virtual HotkeyRegistration start_hotkey() const = 0;
  virtual void sync_hotkey(HotkeyRegistration& registration) const = 0;
};

// The host over the program's App.
std::shared_ptr<const UiHost> ui_host_for(std::shared_ptr<App> app);

}  // namespace qb
