#include "main/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "config/config_file.hpp"
#include "core/build_info.hpp"
#include "core/console.hpp"
#include "core/fd.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "desktop/desktop_session.hpp"
#include "firewall/firewall.hpp"
#include "http/http_client.hpp"
#include "main/log_setup.hpp"
#include "main/one_shot.hpp"
#include "main/tasks.hpp"
#include "ui/ui_loop.hpp"
#include "ui/window_child.hpp"
#include "update/update_install.hpp"
#include "update/update_unpack.hpp"

namespace qb {
namespace {
struct BindInUse {
  std::uint16_t port;
};
struct BindFailed {
  std::string text;
};
using BindResult = std::variant<InstanceListener, BindInUse, BindFailed>;

BindResult bind_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto failed = [&](int err) -> BindResult {
    if (err == EADDRINUSE) return BindInUse{port};
    return BindFailed{fmt::format("cannot bind 127.0.0.1:{}: {}", port, std::strerror(err))};
  };
  if (!fd) return failed(errno);
  int one = 1;
  // Lets a restarted copy bind while old connections linger in TIME_WAIT;
  // a live listener still holds the port against everyone else.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed(errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return failed(errno);
  return InstanceListener{std::move(fd), ntohs(bound.sin_port)};
}

PanicHook g_previous_hook = nullptr;

// Ends without running static destructors: helper threads (process reapers,
// the blocking pool) may still be alive and must not see torn-down globals.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void panic_hook(std::string_view description) {
  log_critical("panic (pid {}): {}", ::getpid(), description);
  if (g_previous_hook) g_previous_hook(description);
}

std::string joined_args(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) out += ' ';
    out += to_utf8_lossy(argv[i]);
  }
  return out;
}

}  // namespace

bool probe_running_instance(std::uint16_t port, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/api/info", port);
  req.total_timeout = timeout;
  req.bypass_proxy = true;
  req.max_body = 64 * 1024 * 1024;
  auto resp = http_request(req);
  if (!resp || resp->status < 200 || resp->status > 299) return false;
  // Whoever holds the port may be any program: its reply is read with limits.
  auto parsed = parse_strict(resp->body, {.reject_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::ordered_json& doc = *parsed;
  auto is = [&](const char* key, auto pred) {
    auto it = doc.find(key);
    return it != doc.end() && pred(*it);
  };
  auto is_object = [](const nlohmann::ordered_json& v) { return v.is_object(); };
  return is("version", [](const nlohmann::ordered_json& v) { return v.is_string(); }) &&
         is("link", is_object) && is("lan", is_object) && is("settings", is_object);
}

ClaimResult claim_instance(const ClaimOptions& options) {
  std::uint16_t port = options.port;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.post_update_pid) {
    log_info("waiting for the pre-update process {} to exit", *options.post_update_pid);
    deadline = std::chrono::steady_clock::now() + options.post_update_wait;
  }
  for (;;) {
    BindResult bound = bind_loopback(port);
    if (auto* listener = std::get_if<InstanceListener>(&bound)) {
      if (options.post_update_pid)
        log_info("took over 127.0.0.1:{} from the pre-update process", listener->port);
      return std::move(*listener);
    }
    if (auto* failed = std::get_if<BindFailed>(&bound)) {
      log_critical(failed->text);
      print_err(failed->text + "\n");
      return InstanceExit{1};
    }
    if (deadline) {
      if (std::chrono::steady_clock::now() < *deadline) {
        std::this_thread::sleep_for(options.retry_interval);
        continue;
      }
      log_info("the pre-update process is still holding the port; handing off to it");
      deadline.reset();
    }
    if (probe_running_instance(port, options.probe_timeout)) {
      std::string url = fmt::format("http://127.0.0.1:{}/", port);
      log_info("quillBOARD is already running; opening {}", url);
      if (!spawn_detached({"xdg-open", url}))
        log_info("cannot open a browser; the dashboard is at {}", url);
      return InstanceExit{0};
    }
    if (port != options.fallback_port) {
      // Another user's copy serves only its own user, so it answers like
      // any other program would.
      log_info(
          "127.0.0.1:{} is held by another program or another user's quillBOARD; using {} for "
          "this run",
          port, options.fallback_port);
      port = options.fallback_port;
      continue;
    }
    std::string text = fmt::format(
        "127.0.0.1:{} is held by another program or another user's quillBOARD; set another "
        "dashboard port with --dashboard-port",
        port);
    log_critical(text);
    print_err(text + "\n");
    return InstanceExit{1};
  }
}

void sync_firewall_rule_flag(Config& config, std::uint16_t port, const FirewallSystem& sys) {
  FirewallRuleState state = firewall_rule_state(port, sys);
  if (state == FirewallRuleState::Unknown) return;
  bool present = state == FirewallRuleState::Present;
  if (present == config.lan_firewall_rule) return;
  log_info("lan: firewall rule for port {} is {}; setting 'manage the firewall rule' to {}", port,
           rule_state_name(state), present);
  config.lan_firewall_rule = present;
}

std::uint16_t choose_dashboard_port(const Cli& cli, std::uint16_t stored) {
  if (cli.dashboard_port) return *cli.dashboard_port;
  if (stored <= 1023) {
    log_info("dashboard port {} in the config is unusable; using {}", stored,
             kDefaultDashboardPort);
    return kDefaultDashboardPort;
  }
  return stored;
}

int run(const Cli& cli) {
  Config config = Config::load();
  std::uint16_t port = choose_dashboard_port(cli, config.listen_port);

  auto runtime = Runtime::create();
  if (!runtime) {
    print_err(fmt::format("cannot start the async runtime: {}\n", runtime.error()));
    return 1;
  }
  Runtime& rt = **runtime;

  ClaimOptions claim;
  claim.post_update_pid = cli.post_update;
  claim.port = port;
  ClaimResult claimed = rt.block_on(spawn_blocking([&claim] { return claim_instance(claim); }));
  if (auto* exit = std::get_if<InstanceExit>(&claimed)) {
    rt.shutdown();
    return exit->code;
  }
  InstanceListener listener = std::move(std::get<InstanceListener>(claimed));

  // Everything after this point needs X11: without a display the program
  // would show a dashboard address and write its config, then fail in the
  // UI loop. It says so once and changes nothing. (A copy that is already
  // running was handed the start above.)
  if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
    const std::string text = "no X display: quillBOARD needs an X11 session (DISPLAY is not set)";
    log_critical(text);
    print_err(text + "\n");
    rt.shutdown();
    return 1;
  }

  migrate_legacy_config();
  remove_update_leftovers();
  remove_stale_config_temp_files();
  apply_token_rules(config, cli.post_update.has_value());
  sync_firewall_rule_flag(config, listener.port);
  if (auto state = autostart_entry_state(); state != AutostartState::Unknown)
    config.start_at_login = state == AutostartState::On;

  auto [app, commands_rx] = App::create(std::move(config), set_autostart_entry);
  app->set_dashboard_port(listener.port);
  app->set_preflight(lan_preflight(listener.port));
  std::shared_ptr<const UiHost> ui = ui_host_for(app);
  install_ui_queue(*ui);

  spawn_tasks(rt.executor(), app, std::move(listener.fd), std::move(commands_rx));

  print_out(fmt::format("dashboard: {}\n", app->dashboard_url()));
  run_ui(std::move(ui));
}

[[noreturn]] void program_main(int argc, char** argv) {
  ensure_standard_descriptors();
  // A window's own process: no command line, no log file, no instance.
  if (argc >= 2 && std::string_view(argv[1]) == kWindowChildFlag) run_window_child(argc, argv);
  // The self-update's archive reader: the program again, as a child with a
  // bounded address space (update_unpack.hpp).
  if (argc == 2 && std::string_view(argv[1]) == kUnpackChildArg) end_process(run_unpack_child());
  // Set before any thread starts: the tray and the loop need no GL, and GL
  // costs tens of megabytes while the program idles.
  ::setenv("GDK_GL", "disable", 0);
  // A closed terminal or peer shows up as a failed write, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  Cli cli = parse_cli(argc, argv);
  set_console_threshold(cli.verbose);

  auto log_folder = config_file_path().parent_path() / "logs";
  prune_old_logs(log_folder, std::time(nullptr));
  if (setup_file_log(log_folder)) {
    log_info("---- quillBOARD {} starting: pid {}, args [{}]", kVersion, ::getpid(),
             joined_args(argc, argv));
    g_previous_hook = set_panic_hook(panic_hook);
  }
  install_terminate_handler();

  // One-shot modes come first, in their fixed order.
  if (auto code = run_one_shot_mode(cli)) end_process(*code);

  print_start_banner();
  print_out("\n");
  log_info(session_description());
  int code = run(cli);
  log_info("exiting with code {} (pid {})", code, ::getpid());
  end_process(code);
}

}  // namespace qb
