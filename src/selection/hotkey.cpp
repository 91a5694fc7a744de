/*
 * Starts the hotkey service, routes its events to the selection sender, and keeps the grab in step
 * with the host's setting. start_hotkey_manager installs a handler that captures the host and the
 * registration id, then runs sync_hotkey_registration, which the UI loop calls again later.
 * `registered` records the last request rather than its outcome, so a failed registration is not
 * retried until the setting is switched off and on again.
 */
#include "selection/hotkey.hpp"

#include <utility>

#include "core/log.hpp"
#include "selection/send_selection.hpp"

namespace qb {

HotkeyRegistration start_hotkey_manager(std::shared_ptr<const SelectionHost> host) {
  return start_hotkey_manager(std::move(host), start_x11_hotkey_service());
}

HotkeyRegistration start_hotkey_manager(
    std::shared_ptr<const SelectionHost> host,
    std::expected<std::unique_ptr<HotkeyService>, std::string> service) {
  HotkeyRegistration reg;
  if (service) {
    reg.manager = std::move(*service);
    // The id is copied into the handler so that the handler never refers to `reg`, which is
    // returned by value.
    const std::uint32_t id = reg.id;
    reg.manager->set_handler(
        [host, id](const HotkeyEvent& event) { handle_hotkey_event(host, id, event); });
  } else {
    // Without a key grab the tray's item still sends the selection; the
    // reason shows in the registration's log line.
    reg.start_error = std::move(service.error());
  }
  // This runs even without a service, so when the setting is on, start_error is logged once
  // through the failed registration.
  sync_hotkey_registration(reg, *host);
  return reg;
}

void sync_hotkey_registration(HotkeyRegistration& reg, const SelectionHost& host) {
  const bool wanted = host.hotkey_enabled();
  if (wanted == reg.registered) return;
  const std::string name = reg.hotkey.text();
  if (wanted) {
    auto done = reg.manager ? reg.manager->register_hotkey(reg.hotkey)
                            : std::expected<void, std::string>(std::unexpected(reg.start_error));
    if (done) {
      log_info("{} sends the selected text to the phone", name);
    } else {
      log_info("cannot register {} ({}); the tray's Send Selection still works", name,
               done.error());
    }
    reg.registered = true;
  } else {
    auto done = reg.manager ? reg.manager->unregister_hotkey(reg.hotkey)
                            : std::expected<void, std::string>(std::unexpected(reg.start_error));
    if (!done) log_info("cannot unregister {}: {}", name, done.error());
    log_info("{} is switched off", name);
    reg.registered = false;
  }
}

void handle_hotkey_event(const std::shared_ptr<const SelectionHost>& host, std::uint32_t hotkey_id,
                         const HotkeyEvent& event) {
  // Only a press of this registration's id starts a send.
  if (event.state != HotkeyState::Pressed || event.id != hotkey_id) return;
  spawn_send_selection(host);
}

}  // namespace qb
