/*
 * Finds which Linux firewall is active, reports whether a TCP port is open in it, and opens or
 * closes that port by running firewall-cmd, or ufw through pkexec, each under a deadline.
 * firewalld is detected with `firewall-cmd --state` and ufw by ENABLED in its configuration file.
 * Every external program goes through capture, and failures become short error texts through
 * failure_text and shown_error. For ufw, an empty marker file under the config base records that
 * the rule was added here, and firewall_port_open checks that file instead of asking ufw. It also
 * lists private IPv4 interface addresses, physical ones before virtual ones, and combines the
 * first of them with the firewall state into a LAN preflight result.
 */
#include "firewall/firewall.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

// A program's standard error inside an error text is cut here: the text ends
// up in log lines and the status, which must stay small.
constexpr std::size_t kShownErrorBytes = 4096;

// Firewall configuration files are small; more than this is not read.
constexpr std::size_t kConfigFileCap = 1024 * 1024;

constexpr std::string_view kFirewallCmd = "firewall-cmd";
// ufw changes run through this program, with "ufw" as the first argument and the elevated deadline
// rather than the command deadline.
constexpr std::string_view kPkexec = "pkexec";

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode_whitespace(text));
}

// The raw bytes are made valid UTF-8 first so that truncate_utf8 can cut on a character boundary.
// A cut text gains a three-byte ellipsis, so it can run slightly past kShownErrorBytes.
std::string shown_error(std::string_view raw) {
  std::string text = trimmed(to_utf8_lossy(raw));
  if (text.size() <= kShownErrorBytes) return text;
  std::string cut(truncate_utf8(text, kShownErrorBytes));
  cut += "\u2026";
  return cut;
}

// Spaces go only between arguments, so an empty list gives an empty string. command_text, below,
// always starts with the program.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string command_text(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

// Whole seconds are shown as seconds: 3000 ms gives "3 s", 2500 ms gives "2500 ms", and 0 gives "0
// s".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The program name becomes argv[0] ahead of the arguments. Captured output is capped at
// kFirewallOutputCap, and the deadline is the process timeout.
std::expected<ProcessOutput, ProcessFailure> capture(std::string_view program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds deadline) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = deadline;
  options.output_cap = kFirewallOutputCap;
  return run_process_with(argv, options);
}

// A process ended by a signal counts as failed even when its exit code reads 0.
bool succeeded(const ProcessOutput& out) {
  return out.signal == 0 && out.exit_code == 0;
}

std::string failure_text(std::string_view program, const std::vector<std::string>& args,
                         std::chrono::milliseconds deadline, const ProcessFailure& failure) {
  // Start and TimedOut failures get texts naming the program or the whole command. Wait failures
  // fall through to the failure's own text.
  switch (failure.kind) {
    case ProcessFailure::Kind::Start:
      return fmt::format("cannot run {}: {}", program, failure.system_error);
    case ProcessFailure::Kind::TimedOut:
      return fmt::format("`{}` did not finish within {} and was stopped",
                         command_text(program, args), duration_text(deadline));
    case ProcessFailure::Kind::Wait:
      break;
  }
  return failure.text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// The file's text (at most kConfigFileCap bytes); empty when it cannot be read.
std::string read_small_file(const fs::path& path) {
  // O_CLOEXEC keeps this descriptor out of the child processes that this file starts.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[8192];
  // Each read asks only for what is left under the cap, so a longer file is cut at kConfigFileCap
  // without notice. EINTR is retried; end of file or any other error ends the loop with what was
  // read so far.
  while (text.size() < kConfigFileCap) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kConfigFileCap - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return to_utf8_lossy(text);
}

// The value of the first "key{sep}value" line whose trimmed key is `key`.
std::optional<std::string_view> find_separated_value(std::string_view text, std::string_view key,
                                                     char sep) {
  // Lines are split on '\n', and a line without the separator is skipped. Only the first separator
  // splits, so "a=b=c" gives key "a" and value "b=c". The returned view points into `text`, and
  // both callers copy it into a string.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim_unicode_whitespace(line);
    std::size_t at = line.find(sep);
    if (at == std::string_view::npos) continue;
    if (trim_unicode_whitespace(line.substr(0, at)) == key)
      return trim_unicode_whitespace(line.substr(at + 1));
  }
  return std::nullopt;
}

std::string rule_text(std::uint16_t port) {
  return fmt::format("{}/tcp", port);
}

}  // namespace

std::string_view firewall_name(FirewallKind kind) {
  switch (kind) {
    case FirewallKind::Firewalld:
      return "firewalld";
    case FirewallKind::Ufw:
      return "ufw";
    case FirewallKind::None:
      break;
  }
  return "none";
}

std::string_view rule_state_name(FirewallRuleState state) {
  switch (state) {
    case FirewallRuleState::Present:
      return "present";
    case FirewallRuleState::Absent:
      return "absent";
    case FirewallRuleState::Unknown:
      break;
  }
  return "unknown";
}

std::expected<void, std::string> run_command(std::string_view program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds deadline) {
  auto out = capture(program, args, deadline);
  if (!out) return std::unexpected(failure_text(program, args, deadline, out.error()));
  if (!succeeded(*out)) {
    return std::unexpected(fmt::format("`{}` failed ({}): {}", command_text(program, args),
                                       exit_status_text(*out), shown_error(out->err)));
  }
  return {};
}

std::optional<std::string> read_key_value_file(std::string_view text, std::string_view key) {
  auto value = find_separated_value(text, key, '=');
  if (!value) return std::nullopt;
  std::string_view v = *value;
  // Quotes are stripped from each end separately and repeatedly, without matching them: "'yes'"
  // and "\"yes" both become yes.
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!v.empty() && quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::string> find_colon_value(std::string_view text, std::string_view key) {
  auto value = find_separated_value(text, key, ':');
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Takes an optional '+' and then digits only, with no spaces. The bound is checked after every
// digit, so the value cannot overflow: "65536" is refused at its last digit. Leading zeros pass
// ("0080" gives 80), and "" or "+" gives nullopt.
std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool firewalld_zone_allows(std::string_view list_all, std::uint16_t port) {
  // A zone whose target is accept, in any case, admits every port, so the ports line is not looked
  // at.
  if (auto target = find_colon_value(list_all, "target");
      target && equals_ignoring_case(*target, "accept")) {
    return true;
  }
  auto ports = find_colon_value(list_all, "ports");
  if (!ports) return false;
  std::string_view rest = *ports;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  // The ports value, such as "8080/tcp 9000-9100/tcp 53/udp", is split on whitespace, and only tcp
  // tokens count. For port 9050 the second token gives low 9000 and high 9100, so the result is
  // true. A token with a bad number is skipped.
  while (!rest.empty()) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    std::size_t slash = token.find('/');
    if (slash == std::string_view::npos || token.substr(slash + 1) != "tcp") continue;
    std::string_view range = token.substr(0, slash);
    std::size_t dash = range.find('-');
    auto low = parse_port_number(range.substr(0, dash));
    // Without a dash, the substring before it is the whole range, and a single port becomes the
    // range low to low.
    auto high = dash == std::string_view::npos ? low : parse_port_number(range.substr(dash + 1));
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}

FirewallKind detect_firewall(const FirewallSystem& sys) {
  // firewalld is checked first, so it wins when both look active. Any failure to run firewall-cmd,
  // including a timeout, falls through to the ufw check. An unreadable ufw_conf gives empty text
  // and therefore None.
  auto state = capture(kFirewallCmd, {"--state"}, sys.command_deadline);
  if (state && succeeded(*state) && trimmed(to_utf8_lossy(state->out)) == "running") {
    return FirewallKind::Firewalld;
  }
  auto enabled = read_key_value_file(read_small_file(sys.ufw_conf), "ENABLED");
  if (enabled && equals_ignoring_case(*enabled, "yes")) return FirewallKind::Ufw;
  return FirewallKind::None;
}

std::expected<PortOpen, std::string> firewall_port_open(FirewallKind kind, std::uint16_t port,
                                                        const FirewallSystem& sys) {
  switch (kind) {
    case FirewallKind::None:
      return PortOpen::NotApplicable;
    case FirewallKind::Firewalld: {
      const std::vector<std::string> args{"--list-all"};
      auto listed = capture(kFirewallCmd, args, sys.command_deadline);
      if (!listed) {
        return std::unexpected(
            failure_text(kFirewallCmd, args, sys.command_deadline, listed.error()));
      }
      // Here a non-zero exit yields only the program's standard error, without the command text
      // that run_command adds.
      if (!succeeded(*listed)) return std::unexpected(shown_error(listed->err));
      return firewalld_zone_allows(to_utf8_lossy(listed->out), port) ? PortOpen::Open
                                                                     : PortOpen::NotOpen;
    }
    case FirewallKind::Ufw: {
      // An accept default input policy opens every port. Otherwise only the marker counts, so a
      // ufw rule added by other means reads as NotOpen. So do a missing config base and an error
      // from exists.
      auto policy = read_key_value_file(read_small_file(sys.ufw_defaults), "DEFAULT_INPUT_POLICY");
      if (policy && equals_ignoring_case(*policy, "accept")) return PortOpen::Open;
      auto marker = ufw_marker_path(port, sys);
      std::error_code ec;
      return marker && fs::exists(*marker, ec) ? PortOpen::Open : PortOpen::NotOpen;
    }
  }
  // Reached only for a kind value outside the named enumerators.
  return PortOpen::NotApplicable;
}

FirewallRuleState firewall_rule_state(std::uint16_t port, const FirewallSystem& sys) {
  // Each call detects the firewall again and queries it. A read error and the absence of any
  // firewall both map to Unknown.
  auto open = firewall_port_open(detect_firewall(sys), port, sys);
  if (!open) return FirewallRuleState::Unknown;
  switch (*open) {
    case PortOpen::Open:
      return FirewallRuleState::Present;
    case PortOpen::NotOpen:
      return FirewallRuleState::Absent;
    case PortOpen::NotApplicable:
      break;
  }
  return FirewallRuleState::Unknown;
}

std::optional<fs::path> ufw_marker_path(std::uint16_t port, const FirewallSystem& sys) {
  // Without a config base there is no marker. Opening a port then skips recording it, and
  // firewall_port_open reports NotOpen unless the policy is accept.
  if (!sys.config_base) return std::nullopt;
  return *sys.config_base / "quillBOARD" / fmt::format("ufw-allow-{}", port);
}

namespace {

// A firewalld port change, made in the permanent configuration and then in
// the running one, so it holds now and after a reload or restart.
std::expected<void, std::string> change_firewalld(const std::string& change,
                                                  const FirewallSystem& sys) {
  // The permanent change comes first, and its failure leaves the running configuration untouched.
  // If the second command fails, the permanent change stays in place.
  if (auto r = run_command(kFirewallCmd, {"--permanent", change}, sys.command_deadline); !r)
    return r;
  return run_command(kFirewallCmd, {change}, sys.command_deadline);
}

}  // namespace

std::expected<std::string, std::string> open_firewall_port(std::uint16_t port,
                                                           const FirewallSystem& sys) {
  const std::string rule = rule_text(port);
  switch (detect_firewall(sys)) {
    case FirewallKind::None:
      return "no firewall is running; nothing to open";
    case FirewallKind::Firewalld: {
      if (auto r = change_firewalld("--add-port=" + rule, sys); !r)
        return std::unexpected(r.error());
      return fmt::format("firewalld: opened {} in the default zone", rule);
    }
    case FirewallKind::Ufw: {
      // The rule carries a ufw comment, and it runs under the elevated deadline because pkexec may
      // wait for the user to authorise it.
      if (auto r = run_command(kPkexec, {"ufw", "allow", rule, "comment", "quillBOARD"},
                               sys.elevated_deadline);
          !r) {
        return std::unexpected(r.error());
      }
      // The ufw rule already exists when the marker is written, so an error here is returned even
      // though the port is open. Errors from creating the directories are ignored, and the open
      // call then reports them.
      if (auto marker = ufw_marker_path(port, sys)) {
        std::error_code ec;
        fs::create_directories(marker->parent_path(), ec);
        // No link is followed: the marker is only ever our own empty file.
        UniqueFd fd(
            ::open(marker->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
          return std::unexpected(fmt::format("opened {}, but cannot record it: {}", rule,
                                             std::generic_category().message(errno)));
        }
      }
      return fmt::format("ufw: allowed {}", rule);
    }
  }
  return std::unexpected(std::string("unknown firewall"));
}

std::expected<std::string, std::string> close_firewall_port(std::uint16_t port,
                                                            const FirewallSystem& sys) {
  const std::string rule = rule_text(port);
  switch (detect_firewall(sys)) {
    case FirewallKind::None:
      return "no firewall is running; nothing to remove";
    case FirewallKind::Firewalld: {
      if (auto r = change_firewalld("--remove-port=" + rule, sys); !r)
        return std::unexpected(r.error());
      return fmt::format("firewalld: closed {}", rule);
    }
    case FirewallKind::Ufw: {
      if (auto r = run_command(kPkexec, {"ufw", "delete", "allow", rule}, sys.elevated_deadline);
          !r) {
        return std::unexpected(r.error());
      }
      // An error while removing the marker, including a missing marker, is ignored once ufw has
      // removed the rule.
      if (auto marker = ufw_marker_path(port, sys)) {
        std::error_code ec;
        fs::remove(*marker, ec);
      }
      return fmt::format("ufw: removed the rule for {}", rule);
    }
  }
  return std::unexpected(std::string("unknown firewall"));
}

// Expects "--port N" and either --firewall-apply or --firewall-remove; apply wins when both are
// given. A missing or invalid value after --port is an error. The result is a process exit code, 0
// or 1, and the outcome is logged either way.
std::expected<int, std::string> run_elevated(const std::vector<std::string>& args,
                                             const FirewallSystem& sys) {
  auto has = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  auto at = std::find(args.begin(), args.end(), "--port");
  std::optional<std::uint16_t> port;
  if (at != args.end() && std::next(at) != args.end()) port = parse_port_number(*std::next(at));
  if (!port) return std::unexpected(fmt::format("no --port in `{}`", joined(args)));

  std::expected<std::string, std::string> done;
  if (has("--firewall-apply")) {
    done = open_firewall_port(*port, sys);
  } else if (has("--firewall-remove")) {
    done = close_firewall_port(*port, sys);
  } else {
    return std::unexpected(fmt::format("nothing to elevate for `{}` on Linux", joined(args)));
  }
  if (done) {
    log_info(*done);
    return 0;
  }
  log_info("firewall change: {}", done.error());
  return 1;
}

std::vector<InterfaceAddress> read_interface_addresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list. Only entries with an IPv4 address are kept.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in in{};
    // The address is copied into an aligned sockaddr_in rather than read through a cast pointer.
    std::memcpy(&in, a->ifa_addr, sizeof in);
    InterfaceAddress entry;
    entry.name = a->ifa_name ? a->ifa_name : "";
    std::memcpy(entry.ip.data(), &in.sin_addr.s_addr, 4);  // network order: first octet first
    found.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return found;
}

std::vector<Ipv4> select_lan_addresses(const std::vector<InterfaceAddress>& found) {
  static constexpr std::array<std::string_view, 7> kVirtualNames{
      "vethernet", "hyper-v", "wsl", "virtualbox", "vmware", "docker", "vmnet"};
  // These are the private ranges 10/8, 172.16/12 and 192.168/16. The second test keeps the high
  // nibble of the second octet: 172.20 gives 0x14 & 0xF0 = 0x10, which is private, while 172.32
  // gives 0x20, which is not.
  auto is_private = [](const Ipv4& ip) {
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
  };
  std::vector<std::pair<bool, Ipv4>> kept;
  for (const auto& entry : found) {
    if (entry.ip[0] == 127 || !is_private(entry.ip)) continue;
    const std::string name = to_lower_ascii(entry.name);
    // An interface counts as virtual when its lowercased name contains any of the listed words,
    // such as "docker0".
    bool is_virtual = std::any_of(kVirtualNames.begin(), kVirtualNames.end(),
                                  [&](auto word) { return name.find(word) != std::string::npos; });
    kept.emplace_back(is_virtual, entry.ip);
  }
  std::stable_sort(kept.begin(), kept.end());
  std::vector<Ipv4> out;
  out.reserve(kept.size());
  for (const auto& [is_virtual, ip] : kept) out.push_back(ip);
  return out;
}

std::vector<Ipv4> lan_ipv4_addresses(const FirewallSystem& sys) {
  // An injected interfaces function, when set, replaces the system query.
  return select_lan_addresses(sys.interfaces ? sys.interfaces() : read_interface_addresses());
}

std::string LanSocketAddress::text() const {
  return fmt::format("{}:{}", ipv4_text(ip), port);
}

std::vector<LanSocketAddress> lan_listen_addresses(std::uint16_t port, const FirewallSystem& sys) {
  std::vector<LanSocketAddress> out;
  for (const auto& ip : lan_ipv4_addresses(sys)) out.push_back(LanSocketAddress{ip, port});
  return out;
}

LanPreflight lan_preflight(std::uint16_t port, const FirewallSystem& sys) {
  auto addresses = lan_ipv4_addresses(sys);
  if (addresses.empty()) return LanPreflight::no_lan_ip();
  // Only the first address is used, which is the lowest physical private address when any exists.
  const Ipv4 ip = addresses.front();
  const FirewallKind kind = detect_firewall(sys);
  if (kind == FirewallKind::None) return LanPreflight::ready(ip, port, "no firewall running");
  const std::string_view name = firewall_name(kind);
  auto open = firewall_port_open(kind, port, sys);
  // A firewall that cannot be read asks for a grant rather than reporting ready.
  if (!open) {
    return LanPreflight::needs_grant(ip, port,
                                     fmt::format("could not read {} ({})", name, open.error()));
  }
  switch (*open) {
    case PortOpen::Open:
      return LanPreflight::ready(ip, port, fmt::format("{}, port {} open", name, port));
    case PortOpen::NotOpen: {
      std::string_view sentence = kind == FirewallKind::Firewalld
                                      ? "firewalld does not allow incoming connections on"
                                      : "ufw has no rule from quillBOARD for";
      return LanPreflight::needs_grant(ip, port, fmt::format("{} port {}", sentence, port));
    }
    case PortOpen::NotApplicable:
      break;
  }
  // Reached when firewall_port_open reports NotApplicable for a kind other than None.
  return LanPreflight::ready(ip, port, "no firewall running");
}

}  // namespace qb
