// The LAN manager's passes: whether the program listens on the computer's
// private LAN addresses, asking for the firewall rule when the user switched
// LAN mode or the rule on, with at most one set of listeners. The logic runs
// against injected dependencies (LanManagerDeps), so a test drives it pass by
// pass; lan_manager.hpp wires the real ones over the LanHost.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/types.hpp"
#include "core/fd.hpp"

namespace qb {

// An IPv4 socket address; ordered by the address octets, then the port.
struct LanEndpoint {
  Ipv4 ip{};
  std::uint16_t port = 0;
  std::string text() const;  // "192.168.1.20:28899"
  auto operator<=>(const LanEndpoint&) const = default;
};

// The settings a pass looks at.
struct LanFlags {
  bool enabled = false;
  bool firewall_rule = false;
  bool auto_switch = false;
};

// Why a set of listeners closes; its phone sockets say so as they close.
enum class LanListenerEnd {
  Stopping,          // the manager ends with the program
  LanOff,            // the user turned LAN mode off
  FirewallRuleGone,  // the user switched the firewall rule off
  AddressGone,       // the listener's address left this computer
};

// One running set of listeners. Destroying it tells every phone socket it
// accepted to close, then stops its servers from accepting.
class LanListenerSet {
 public:
  virtual ~LanListenerSet() = default;
  // Tells the set why it is about to close (else: Stopping).
  virtual void closing_because(LanListenerEnd why) { (void)why; }
  // Tells the set to close and waits (up to `timeout`) until its listening
  // sockets are closed, so the same addresses can be bound again at once.
  virtual void close_and_wait(std::chrono::milliseconds timeout) { (void)timeout; }
};

struct LanManagerDeps {
  std::function<LanFlags()> flags;
  // The readiness verdict; nothing when the check itself failed (logged).
  std::function<std::optional<LanPreflight>(std::uint16_t port)> preflight;
  // The elevated firewall change with these helper arguments.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& args)> elevate;
  std::function<std::vector<LanEndpoint>(std::uint16_t port)> listen_addresses;
  // A listening socket on the address, or the operating system's error.
  std::function<std::expected<UniqueFd, std::string>(const LanEndpoint&)> bind;
  // Starts one listener per socket, in order; the set stops them again.
  std::function<std::unique_ptr<LanListenerSet>(std::vector<std::pair<LanEndpoint, UniqueFd>>)>
      start;
  std::function<void(bool)> set_listening;
  std::function<void(LanPreflight)> set_preflight;
  // Tells both transports that the phone's settings changed (the LAN link
  // they offer a phone on the relay).
  std::function<void()> push_phone_settings;
};

class LanManager {
 public:
  LanManager(LanManagerDeps deps, std::uint16_t port);
  ~LanManager();
  LanManager(const LanManager&) = delete;
  LanManager& operator=(const LanManager&) = delete;

  // One pass; `timer` when the 30-second timer started it (and the first).
  void pass(bool timer);

  bool listening() const { return slot_.has_value(); }
  // The addresses last tried and those bound now, in bind order (empty:
  // none).
  const std::vector<LanEndpoint>& tried_addresses() const;
  std::vector<LanEndpoint> bound_addresses() const;

 private:
  // One listener per bound address, each with its own set: an address that
  // goes away closes its own phone sockets and nobody else's.
  struct Listener {
    LanEndpoint address;
    std::unique_ptr<LanListenerSet> set;
  };
  struct Slot {
    std::vector<LanEndpoint> tried;  // the whole list as last compared
    std::vector<Listener> listeners;
    // The last failure of each address in `tried` that is not bound: a
    // retry that fails the same way is not logged again.
    std::map<LanEndpoint, std::string> failures;
  };

  // Empties the slot; true when listeners were there. `wait`: until their
  // listening sockets are closed (a pass may bind the same addresses next).
  bool release(LanListenerEnd why, bool wait = true);
  std::optional<LanPreflight> readiness(bool ask);
  void bind_all(bool auto_switch);
  // A timer pass while listening: closes the listeners of addresses that are
  // gone and binds those that are new or failed before.
  void follow_addresses(bool auto_switch);
  // Binds and starts `ep`: true when it listens now; else the failure text.
  std::expected<void, std::string> bind_one(const LanEndpoint& ep,
                                            std::vector<Listener>& listeners);

  LanManagerDeps deps_;
  const std::uint16_t port_;
  std::optional<Slot> slot_;
  std::optional<std::pair<bool, bool>> last_seen_;  // (enabled, firewall_rule)
};

}  // namespace qb
