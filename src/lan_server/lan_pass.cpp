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
  release(false);
}

const std::vector<LanEndpoint>& LanManager::tried_addresses() const {
  static const std::vector<LanEndpoint> none;
  return slot_ ? slot_->tried : none;
}

const std::vector<LanEndpoint>& LanManager::bound_addresses() const {
  static const std::vector<LanEndpoint> none;
  return slot_ ? slot_->bound : none;
}

bool LanManager::release(bool wait) {
  if (!slot_) return false;
  // The flag first, so no status shows a listener whose sockets are closing.
  deps_.set_listening(false);
  if (wait) slot_->set->close_and_wait(std::chrono::seconds(5));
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
      if (release()) log_info("lan: the phone listener is closed with it");
    } else {
      log_info("lan: could not remove the firewall rule — {}", removed.error());
    }
  }

  // The fresh list is compared with the one tried at bind time, not with the
  // addresses that bound: an address that can never be bound (a duplicate,
  // or its port taken) must not close every phone socket on every tick.
  if (timer && slot_) {
    auto fresh = deps_.listen_addresses(port_);
    auto tried = slot_->tried;
    std::sort(fresh.begin(), fresh.end());
    std::sort(tried.begin(), tried.end());
    if (!fresh.empty() && fresh != tried) {
      log_info("lan: this computer's LAN addresses changed; rebinding the phone listener");
      release();
    }
  }

  if (!flags.enabled) {
    if (release()) log_info("LAN mode turned off; the phone listener is closed");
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

void LanManager::bind_all(bool auto_switch) {
  std::vector<LanEndpoint> tried = deps_.listen_addresses(port_);
  std::vector<std::pair<LanEndpoint, UniqueFd>> bound;
  std::vector<std::string> failures;
  for (const LanEndpoint& ep : tried) {
    if (auto fd = deps_.bind(ep)) {
      bound.emplace_back(ep, std::move(*fd));
    } else {
      failures.push_back(fmt::format("{}: {}", ep.text(), fd.error()));
    }
  }
  if (bound.empty()) {
    if (tried.empty()) {
      log_info("lan: cannot bind the phone listener: no LAN address to bind");
    } else {
      log_info("lan: cannot bind the phone listener on {}", fmt::join(failures, ", "));
    }
    return;
  }
  for (const std::string& failure : failures) log_info("lan: not listening on {}", failure);
  std::vector<LanEndpoint> addresses;
  for (const auto& b : bound) addresses.push_back(b.first);
  for (const LanEndpoint& ep : addresses) log_info("phone listener on http://{}/phone", ep.text());
  auto set = deps_.start(std::move(bound));
  deps_.set_listening(true);
  slot_ = Slot{std::move(tried), std::move(addresses), std::move(set)};
  if (auto_switch && !deps_.push_phone_settings()) {
    log_info("command dropped: the async runtime has already stopped");
  }
}

}  // namespace qb
