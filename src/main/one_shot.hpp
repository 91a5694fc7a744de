// The one-shot modes: each does one job and gives the process's exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "main/cli.hpp"

namespace qb {

// The port of a one-shot mode: --port, else the stored port unless privileged.
std::uint16_t one_shot_port(const Cli& cli);

// Runs the first mode asked for; nullopt when none was (normal start).
std::optional<int> run_one_shot_mode(const Cli& cli);

// --preflight: the verdict's summary and structure on standard output; 0 when Ready.
int print_preflight_report(std::uint16_t port);
// --firewall-apply and --firewall-remove: 0 done (or nothing to do), 1 failed.
int firewall_apply_mode(std::uint16_t port);
int firewall_remove_mode(std::uint16_t port);

struct QuitTimings {
  std::chrono::milliseconds wait{15000};
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds request_timeout{3000};
};
int request_running_copy_quit(std::uint16_t port, const QuitTimings& timings = {});
void uninstall_cleanup(std::uint16_t port);

}  // namespace qb
