// The host firewall (firewalld or ufw) and the LAN readiness verdict.
//
// Every function here is a plain blocking call without shared state: it may
// wait for outside programs (for ufw changes, for the user at the pkexec
// prompt), so asynchronous callers run it on the blocking pool. Outside
// programs are started from an argument vector, never through a shell, with
// standard input closed, their output capped and a deadline on every wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/types.hpp"
#include "config/config_file.hpp"

namespace qb {

enum class FirewallKind : std::uint8_t { None, Firewalld, Ufw };

// "firewalld", "ufw"; "none" for None.
std::string_view firewall_name(FirewallKind kind);

// Whether the port is open in the running firewall.
enum class PortOpen : std::uint8_t { Open, NotOpen, NotApplicable };

// firewall_rule_state's answer for the "manage the firewall rule" setting.
enum class FirewallRuleState : std::uint8_t { Present, Absent, Unknown };

// "present", "absent", "unknown".
std::string_view rule_state_name(FirewallRuleState state);

// One IPv4 address of a network interface, as the system lists it.
struct InterfaceAddress {
  std::string name;
  Ipv4 ip{};
  bool operator==(const InterfaceAddress&) const = default;
};

// The IPv4 addresses of every interface (getifaddrs); empty when the list
// cannot be read.
std::vector<InterfaceAddress> read_interface_addresses();

// How much of each output stream of a firewall program is kept; the rest is
// read and dropped.
inline constexpr std::size_t kFirewallOutputCap = 1024 * 1024;

// Where the firewall code looks and how long it waits. A default-constructed
// value is the real system; tests point the files, the marker folder, the
// interface list and the deadlines elsewhere.
struct FirewallSystem {
  std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
  std::filesystem::path ufw_defaults = "/etc/default/ufw";
  // Where the ufw marker folder lies (config_base_dir()); none: no marker.
  std::optional<std::filesystem::path> config_base = config_base_dir();
  // firewall-cmd queries and changes.
  std::chrono::milliseconds command_deadline = std::chrono::seconds(60);
  // pkexec waits for the user to answer the authentication prompt.
  std::chrono::milliseconds elevated_deadline = std::chrono::minutes(10);
  std::function<std::vector<InterfaceAddress>()> interfaces = read_interface_addresses;
};

// Runs `program` with `args` (found on PATH), standard input closed, and
// waits at most `deadline`. Errors: "cannot run {program}: {system error}",
// "`{program} {args}` failed ({exit status}): {standard error, trimmed}", or
// the deadline's text (the program is then killed).
std::expected<void, std::string> run_command(
    std::string_view program, const std::vector<std::string>& args,
    std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The value of `key` in the text of a KEY=value file (quotes around the
// value removed), or none.
std::optional<std::string> read_key_value_file(std::string_view text, std::string_view key);

// The value of `key` in "key: value" lines of a command's output, or none.
std::optional<std::string> find_colon_value(std::string_view text, std::string_view key);

// A decimal u16 with an optional leading "+"; none for anything else.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

// Whether the output of `firewall-cmd --list-all` lets TCP in on `port`
// (target ACCEPT, or a tcp entry of "ports" that covers it).
bool firewalld_zone_allows(std::string_view list_all, std::uint16_t port);

FirewallKind detect_firewall(const FirewallSystem& sys = {});

// Open, not open, not applicable (no firewall); or an error text (firewalld
// only: firewall-cmd --list-all could not run or failed).
std::expected<PortOpen, std::string> firewall_port_open(FirewallKind kind, std::uint16_t port,
                                                        const FirewallSystem& sys = {});

FirewallRuleState firewall_rule_state(std::uint16_t port, const FirewallSystem& sys = {});

// The empty file that records a ufw rule of ours: {config base}/quillBOARD/ufw-allow-{port}.
std::optional<std::filesystem::path> ufw_marker_path(std::uint16_t port,
                                                     const FirewallSystem& sys = {});

// Open or close TCP `port` in the running firewall: a success text or an error text.
std::expected<std::string, std::string> open_firewall_port(std::uint16_t port,
                                                           const FirewallSystem& sys = {});
std::expected<std::string, std::string> close_firewall_port(std::uint16_t port,
                                                            const FirewallSystem& sys = {});

// Carries out a firewall change given as the one-shot arguments
// (--firewall-apply or --firewall-remove, --port N) in this process and logs
// the outcome: exit code 0 (done) or 1 (the change failed), or an error text
// when the arguments are unusable.
std::expected<int, std::string> run_elevated(const std::vector<std::string>& args,
                                             const FirewallSystem& sys = {});

// The private LAN addresses among `found`: IPv4 in 10/8, 172.16/12 or
// 192.168/16, real adapters first, each group in ascending order.
std::vector<Ipv4> select_lan_addresses(const std::vector<InterfaceAddress>& found);

// select_lan_addresses of the system's interfaces.
std::vector<Ipv4> lan_ipv4_addresses(const FirewallSystem& sys = {});

struct LanSocketAddress {
  Ipv4 ip{};
  std::uint16_t port = 0;
  std::string text() const;  // "192.168.1.5:28899"
  bool operator==(const LanSocketAddress&) const = default;
};

// Each address of lan_ipv4_addresses with `port`, in the same order.
std::vector<LanSocketAddress> lan_listen_addresses(std::uint16_t port,
                                                   const FirewallSystem& sys = {});

// The LAN readiness verdict for `port`. Only reads: never binds, never
// changes the firewall.
LanPreflight lan_preflight(std::uint16_t port, const FirewallSystem& sys = {});

}  // namespace qb
