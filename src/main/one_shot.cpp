#include "main/one_shot.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "desktop/desktop_session.hpp"
#include "firewall/firewall.hpp"
#include "http/http_client.hpp"
#include "main/startup.hpp"

namespace qb {

std::uint16_t one_shot_port(const Cli& cli) {
  if (cli.port) return *cli.port;
  std::uint16_t stored = Config::load().listen_port;
  if (stored <= 1023) {
    log_info("dashboard port {} in the config is unusable; using {}", stored,
             kDefaultDashboardPort);
    return kDefaultDashboardPort;
  }
  return stored;
}

int print_preflight_report(std::uint16_t port) {
  LanPreflight verdict = lan_preflight(port);
  print_out(verdict.summary() + "\n");
  print_out(verdict.detail() + "\n");
  return verdict.kind == LanPreflight::Kind::Ready ? 0 : 1;
}

int firewall_apply_mode(std::uint16_t port) {
  auto done = open_firewall_port(port);
  if (!done) {
    print_err(fmt::format("firewall apply failed: {}\n", done.error()));
    return 1;
  }
  print_out(*done + "\n");
  return 0;
}

int firewall_remove_mode(std::uint16_t port) {
  auto done = close_firewall_port(port);
  if (!done) {
    print_err(fmt::format("firewall remove failed: {}\n", done.error()));
    return 1;
  }
  print_out(*done + "\n");
  return 0;
}

int request_running_copy_quit(std::uint16_t port, const QuitTimings& t) {
  if (!probe_running_instance(port, t.request_timeout)) {
    print_out(fmt::format("quillBOARD is not running on 127.0.0.1:{}\n", port));
    return 1;
  }
  HttpRequest req;
  req.method = "POST";
  req.has_body = true;
  req.url = fmt::format("http://127.0.0.1:{}/api/terminate", port);
  req.total_timeout = t.request_timeout;
  req.bypass_proxy = true;
  if (auto sent = http_request(req); !sent) {
    print_err(fmt::format("cannot ask quillBOARD to quit: {}\n", sent.error()));
    return 2;
  }
  auto deadline = std::chrono::steady_clock::now() + t.wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(t.poll);
    if (!probe_running_instance(port, t.request_timeout)) {
      log_info("the quillBOARD on 127.0.0.1:{} has quit", port);
      print_out("quillBOARD has quit\n");
      return 0;
    }
  }
  print_err(fmt::format("quillBOARD on 127.0.0.1:{} did not quit within {}s\n", port,
                        std::chrono::duration_cast<std::chrono::seconds>(t.wait).count()));
  return 2;
}

void uninstall_cleanup(std::uint16_t port) {
  if (autostart_entry_state() == AutostartState::On) {
    auto done = set_autostart_entry(false);
    if (done) {
      log_info(*done);
    } else {
      log_info("uninstall: logon task not removed: {}", done.error());
    }
  }
  // Only a rule that is there is removed: a closed port, no firewall or a
  // failed check leave the firewall alone (and ask for no password).
  auto open = firewall_port_open(detect_firewall(), port);
  if (!open || *open != PortOpen::Open) return;
  auto removed = run_elevated({"--firewall-remove", "--port", std::to_string(port)});
  if (!removed) {
    log_info("uninstall: firewall rule not removed: {}", removed.error());
  } else if (*removed == 0) {
    log_info("uninstall: firewall rule removed");
  } else {
    log_info("uninstall: firewall removal exited {}", *removed);
  }
}

std::optional<int> run_one_shot_mode(const Cli& cli) {
  if (cli.preflight) return print_preflight_report(one_shot_port(cli));
  if (cli.firewall_apply) return firewall_apply_mode(one_shot_port(cli));
  if (cli.firewall_remove) return firewall_remove_mode(one_shot_port(cli));
  if (cli.quit) return request_running_copy_quit(one_shot_port(cli));
  if (cli.uninstall_cleanup) {
    uninstall_cleanup(one_shot_port(cli));
    return 0;
  }
  return std::nullopt;
}

}  // namespace qb
