// The global hotkey that sends the selection to the phone, kept in line with
// the capture_hotkey_enabled setting.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "selection/selection_host.hpp"
#include "x11/hotkey.hpp"

namespace qb {

// Ctrl+Alt+Shift+C; its text() is "Ctrl+Alt+Shift+C".
inline constexpr Hotkey send_selection_hotkey{kHotkeyControl | kHotkeyAlt | kHotkeyShift, 0x63};

// What the UI loop keeps of the hotkey (main thread only).
struct HotkeyRegistration {
  // The service; null when it could not start (then `start_error` says why,
  // and registering fails with that text).
  std::unique_ptr<HotkeyService> manager;
  Hotkey hotkey = send_selection_hotkey;
  std::uint32_t id = send_selection_hotkey.id();
  // What was last asked of the service: true after a registration attempt,
  // successful or not, false after an unregistration attempt.
  bool registered = false;
  std::string start_error;
};

// Starts the X11 hotkey service, installs handle_hotkey_event for `host` and
// runs sync_hotkey_registration once. Call once, from the UI loop's set-up.
HotkeyRegistration start_hotkey_manager(std::shared_ptr<const SelectionHost> host);
// The same over a given service (or the reason there is none).
HotkeyRegistration start_hotkey_manager(
    std::shared_ptr<const SelectionHost> host,
    std::expected<std::unique_ptr<HotkeyService>, std::string> service);

// Registers or unregisters the hotkey so that it follows the setting; does
// nothing when it already does. Called at start and on every Refresh.
void sync_hotkey_registration(HotkeyRegistration& registration, const SelectionHost& host);

// A press of the hotkey `hotkey_id` starts spawn_send_selection; releases and
// other ids are ignored.
void handle_hotkey_event(const std::shared_ptr<const SelectionHost>& host, std::uint32_t hotkey_id,
                         const HotkeyEvent& event);

}  // namespace qb
