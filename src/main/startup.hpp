// Process entry and the normal start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "core/fd.hpp"
#include "firewall/firewall.hpp"
#include "main/cli.hpp"

namespace qb {

inline constexpr std::uint16_t kDefaultDashboardPort = 28899;

// A bound, listening TCP socket on 127.0.0.1 (close-on-exec).
struct InstanceListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};
struct InstanceExit {
  int code = 0;
};
using ClaimResult = std::variant<InstanceListener, InstanceExit>;

struct ClaimOptions {
  std::optional<std::uint32_t> post_update_pid;
  std::uint16_t port = kDefaultDashboardPort;
  std::uint16_t fallback_port = kDefaultDashboardPort;
  std::chrono::milliseconds retry_interval{250};
  std::chrono::milliseconds post_update_wait{20000};
  std::chrono::milliseconds probe_timeout{3000};
};

// Blocking forms of the instance claim and probe; the normal start runs them
// on the blocking pool of the run time.
ClaimResult claim_instance(const ClaimOptions& options);
bool probe_running_instance(std::uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// The dashboard port of a normal start: --dashboard-port, else the stored port
// unless it is a privileged one.
std::uint16_t choose_dashboard_port(const Cli& cli, std::uint16_t stored_port);

// Aligns the "manage the firewall rule" setting (in memory) with the rule
// that the firewall has for `port`; an unknown state leaves it alone.
void sync_firewall_rule_flag(Config& config, std::uint16_t port, const FirewallSystem& sys = {});

// Returns only when the normal start cannot go on; otherwise it ends in the UI loop.
int run(const Cli& cli);
[[noreturn]] void program_main(int argc, char** argv);

}  // namespace qb
