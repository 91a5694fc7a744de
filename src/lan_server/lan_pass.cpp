#include "lan_server/lan_pass.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"

namespace qb {

std::string LanEndpoint::text() const {
  return fmt::format("{}:{}", ipv4_text(ip), port);
}

LanManager::LanManager(LanManagerDeps deps, std::uint16_t port)
    : deps_(std::move(deps)), port_(port) {}

LanManager::~LanManager() {
  // The task's end: nothing binds after it, and the listeners may never run
  // again (the run time is stopping), so nobody waits for them.
  release(LanListenerEnd::Stopping, false);
}

const std::vector<LanEndpoint>& LanManager::tried_addresses() const {
  static const std::vector<LanEndpoint> none;
  return slot_ ? slot_->tried : none;
}

std::vector<LanEndpoint> LanManager::bound_addresses() const {
  std::vector<LanEndpoint> out;
  if (slot_) {
    for (const Listener& l : slot_->listeners) out.push_back(l.address);
  }
  return out;
}

bool LanManager::release(LanListenerEnd why, bool wait) {
  if (!slot_) return false;
  // The flag first, so no status shows a listener whose sockets are closing.
  deps_.set_listening(false);
  for (Listener& l : slot_->listeners) l.set->closing_because(why);
  if (wait) {
    for (Listener& l : slot_->listeners) l.set->close_and_wait(std::chrono::seconds(5));
  }
  slot_.reset();
  return true;
}

void LanManager::pass(bool timer) {
  const LanFlags flags = deps_.flags();
  const bool changed = last_seen_ && (last_seen_->first != flags.enabled ||
                                      last_seen_->second != flags.firewall_rule);
  const std::string port_text = std::to_string(port_);

  // The rule goes when the user switches it off, whatever LAN mode says.
  if (changed && last_seen_->second && !flags.firewall_rule) {
    if (auto removed = deps_.elevate({"--firewall-remove", "--port", port_text})) {
      log_info("lan: removed this app's inbound firewall rules");
      if (release(LanListenerEnd::FirewallRuleGone)) {
        log_info("lan: the phone listener is closed with it");
      }
    } else {
      log_info("lan: could not remove the firewall rule — {}", removed.error());
    }
  }

  if (timer && slot_ && flags.enabled) follow_addresses(flags.auto_switch);

  if (!flags.enabled) {
    if (release(LanListenerEnd::LanOff)) {
      log_info("LAN mode turned off; the phone listener is closed");
    }
  } else if (!slot_ && (changed || timer)) {
    if (auto verdict = readiness(changed && flags.firewall_rule)) {
      deps_.set_preflight(*verdict);
      if (verdict->kind != LanPreflight::Kind::Ready) {
        log_info("lan: not binding — {}", verdict->summary());
      } else {
        bind_all(flags.auto_switch);
      }
    }
  }
  last_seen_ = std::pair(flags.enabled, flags.firewall_rule);
}

std::optional<LanPreflight> LanManager::readiness(bool ask) {
  auto verdict = deps_.preflight(port_);
  if (!verdict) return std::nullopt;
  if (verdict->kind != LanPreflight::Kind::NeedsGrant || !ask) return verdict;
  log_info("lan: asking for the firewall rule — {}", verdict->summary());
  if (auto applied = deps_.elevate({"--firewall-apply", "--port", std::to_string(port_)})) {
    log_info("lan: the firewall rule was applied");
    return deps_.preflight(port_);
  } else {
    log_info("lan: no firewall rule — {}", applied.error());
  }
  return verdict;
}

std::expected<void, std::string> LanManager::bind_one(const LanEndpoint& ep,
                                                      std::vector<Listener>& listeners) {
  auto fd = deps_.bind(ep);
  if (!fd) return std::unexpected(fmt::format("{}: {}", ep.text(), fd.error()));
  std::vector<std::pair<LanEndpoint, UniqueFd>> one;
  one.emplace_back(ep, std::move(*fd));
  listeners.push_back(Listener{ep, deps_.start(std::move(one))});
  return {};
}

void LanManager::bind_all(bool auto_switch) {
  std::vector<LanEndpoint> tried = deps_.listen_addresses(port_);
  std::vector<Listener> listeners;
  std::map<LanEndpoint, std::string> failures;
  std::vector<std::string> failure_texts;
  for (const LanEndpoint& ep : tried) {
    // The same address twice (two interfaces) fails the second time; it is
    // not retried, as it listens.
    const bool taken = std::any_of(listeners.begin(), listeners.end(),
                                   [&ep](const Listener& l) { return l.address == ep; });
    auto bound = bind_one(ep, listeners);
    if (!bound) {
      if (!taken) failures[ep] = bound.error();
      failure_texts.push_back(bound.error());
    } else {
      log_info("phone listener on http://{}/phone", ep.text());
    }
  }
  if (listeners.empty()) {
    if (tried.empty()) {
      log_info("lan: cannot bind the phone listener: no LAN address to bind");
    } else {
      log_info("lan: cannot bind the phone listener on {}", fmt::join(failure_texts, ", "));
    }
    return;
  }
  for (const std::string& failure : failure_texts) log_info("lan: not listening on {}", failure);
  deps_.set_listening(true);
  slot_ = Slot{std::move(tried), std::move(listeners), std::move(failures)};
  if (auto_switch) deps_.push_phone_settings();
}

void LanManager::follow_addresses(bool auto_switch) {
  std::vector<LanEndpoint> fresh = deps_.listen_addresses(port_);
  // Losing every address (a dropped Wi-Fi) keeps what runs: the phone
  // sockets end on their own if the network is really gone.
  if (fresh.empty()) return;
  Slot& slot = *slot_;
  auto sorted = [](std::vector<LanEndpoint> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  const std::vector<LanEndpoint> now = sorted(fresh);
  // Only the listeners of addresses that went away close, with their phones;
  // a new address only adds its own.
  auto gone = [&now](const Listener& l) {
    return !std::binary_search(now.begin(), now.end(), l.address);
  };
  for (Listener& l : slot.listeners) {
    if (!gone(l)) continue;
    log_info("lan: {} is no longer a LAN address of this computer; closing its phone listener",
             ipv4_text(l.address.ip));
    l.set->closing_because(LanListenerEnd::AddressGone);
    l.set->close_and_wait(std::chrono::seconds(5));
  }
  std::erase_if(slot.listeners, gone);
  std::erase_if(slot.failures, [&now](const auto& f) {
    return !std::binary_search(now.begin(), now.end(), f.first);
  });
  // New addresses, and those that failed before (their port may be free
  // now), are tried on every timer pass.
  bool added = false;
  for (const LanEndpoint& ep : fresh) {
    const bool listening = std::any_of(slot.listeners.begin(), slot.listeners.end(),
                                       [&ep](const Listener& l) { return l.address == ep; });
    if (listening) continue;
    if (auto bound = bind_one(ep, slot.listeners)) {
      slot.failures.erase(ep);
      log_info("phone listener on http://{}/phone", ep.text());
      added = true;
    } else if (auto it = slot.failures.find(ep);
               it == slot.failures.end() || it->second != bound.error()) {
      log_info("lan: not listening on {}", bound.error());
      slot.failures[ep] = bound.error();
    }
  }
  slot.tried = std::move(fresh);
  if (slot.listeners.empty()) {
    // Nothing left: the slot goes, and this pass binds afresh.
    release(LanListenerEnd::AddressGone);
    return;
  }
  if (added && auto_switch) deps_.push_phone_settings();
}

}  // namespace qb
