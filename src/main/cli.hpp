// The program's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qb {

struct Cli {
  bool preflight = false;
  bool firewall_apply = false;
  bool firewall_remove = false;
  bool quit = false;
  bool uninstall_cleanup = false;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> dashboard_port;
  std::optional<std::uint32_t> post_update;  // the old process id
  std::uint8_t verbose = 0;                  // how often -v was given, at most 255

  bool operator==(const Cli&) const = default;
};

// The command line asked to end the process at once: --help and --version
// (code 0, text in `out`) or a malformed command line (code 2, message in `err`).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program path.
std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args);

// Parses the process's arguments; on a CliExit writes its texts to standard
// output and standard error and ends the process with its code.
Cli parse_cli(int argc, char** argv);

}  // namespace qb
