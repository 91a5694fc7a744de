#include "main/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "core/version.hpp"

namespace qb {
namespace {

// Plain decimal digits only: the parser's own number reading would also take
// signs, "0x…", "0b…" and octal, which a port or process id never uses.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
CLI::Validator decimal_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_decimal<T>(value)) return {};
        return fmt::format("invalid value '{}': expected a decimal number from 0 to {}", value,
                           std::numeric_limits<T>::max());
      },
      "");
}

template <class T>
std::optional<T> value_of(const CLI::Option* option, const std::string& text) {
  if (option->count() == 0) return std::nullopt;
  return parse_decimal<T>(text);  // already checked by the validator
}

}  // namespace

std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args) {
  CLI::App app{"Use your phone as a text and image input device for this PC.",
               std::string(kProductName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProductName, kVersion));

  Cli cli;
  std::string port_text;
  std::string dashboard_port_text;
  std::string post_update_text;

  app.add_flag("--preflight", cli.preflight,
               "Report LAN reachability and exit. Read-only: never elevates, never binds")
      ->disable_flag_override();
  app.add_flag("--firewall-apply", cli.firewall_apply,
               "Create the inbound firewall rule for the phone listener, then exit. Requires "
               "elevation; the app relaunches itself with this flag")
      ->disable_flag_override();
  app.add_flag("--firewall-remove", cli.firewall_remove,
               "Remove this app's inbound firewall rules, then exit. Requires elevation")
      ->disable_flag_override();
  app.add_flag("--quit", cli.quit,
               "Ask the running copy (on --port, else the stored port) to quit, and wait until it "
               "has. Exit 0 = it quit, 1 = none was running, 2 = it did not quit in time. The "
               "setup package's hook for replacing the exe")
      ->disable_flag_override();
  app.add_flag("--uninstall-cleanup", cli.uninstall_cleanup,
               "Undo what this app registered outside its own folder: the logon task, Startup "
               "shortcuts, and the firewall rule (one UAC prompt, only when a rule exists). "
               "Best-effort, always exit 0. The uninstaller's hook")
      ->disable_flag_override();
  auto* port = app.add_option("--port", port_text,
                              "Port for --preflight / --firewall-apply / --firewall-remove. "
                              "Without it, the port stored in quillBOARD.cfg -- the same one the "
                              "app listens on. Ignored by a normal launch; use --dashboard-port "
                              "there")
                   ->type_name("PORT")
                   ->check(decimal_validator<std::uint16_t>());
  auto* dashboard_port =
      app.add_option("--dashboard-port", dashboard_port_text,
                     "The app's port for this run only: the loopback dashboard/API and, with LAN "
                     "mode on, the phone listener too (`lan_server`). Without it, the port stored "
                     "in quillBOARD.cfg (set from the dashboard; default 28899)")
          ->type_name("PORT")
          ->check(decimal_validator<std::uint16_t>());
  auto* post_update =
      app.add_option("--post-update", post_update_text,
                     "Internal: set on the process launched by an auto-update. Waits for the old "
                     "process to exit before contesting the single-instance lock")
          ->type_name("OLDPID")
          ->check(decimal_validator<std::uint32_t>());
  auto* verbose = app.add_flag("-v,--verbose")
                      ->description("-v for info, -vv for debug")
                      ->disable_flag_override();

  // CLI11 wants a C-style argv with the program name first.
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  const std::string program(kProductName);
  argv.push_back(program.c_str());
  for (const auto& arg : args) argv.push_back(arg.c_str());

  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(e, out, err);
    // Every usage error ends with 2, whatever CLI11's own number for it.
    return CliExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  cli.port = value_of<std::uint16_t>(port, port_text);
  cli.dashboard_port = value_of<std::uint16_t>(dashboard_port, dashboard_port_text);
  cli.post_update = value_of<std::uint32_t>(post_update, post_update_text);
  cli.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(verbose->count(), 255));
  return cli;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse_cli_args(args);
  if (auto* cli = std::get_if<Cli>(&result)) return *cli;
  const auto& exit = std::get<CliExit>(result);
  // Failed writes are ignored: the exit code still tells the caller.
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stderr);
  std::exit(exit.code);
}

}  // namespace qb
