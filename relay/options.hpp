// The relay's command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qb::relay {

struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 address, without brackets
  std::uint16_t port = 0;
};

struct RelayOptions {
  std::string cert_file;
  std::string key_file;
  ListenAddress listen{"0.0.0.0", 8443};
  std::string public_origin;              // "https://host[:port]", no path
  std::vector<std::string> link_origins;  // further origins whose phone page links are shortened
  std::string phone_dir;                  // empty: the phone page is not served
  std::string secret_file;                // empty: channel ids change at every start
  std::chrono::seconds idle_timeout{150};
  unsigned threads = 1;
  int verbosity = 0;
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_ip = 256;
  std::size_t max_channels = 10000;
  std::size_t max_channels_per_ip = 64;
  std::size_t max_links = 30000;
  std::size_t links_per_channel = 3;
  std::chrono::seconds link_ttl{std::chrono::hours(24)};
};

// "ADDR:PORT" with a dotted IPv4 address or a bracketed IPv6 address, the
// port in decimal (0 picks a free port).
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// "https://host[:port]": a DNS name or IPv4 address, no path, query or
// user part. Returned in lower case.
std::expected<std::string, std::string> parse_origin(std::string_view text);

// A whole decimal number in [min, max]; no sign, prefix or blanks.
std::expected<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t min,
                                                      std::uint64_t max);

// The options, or the exit code to end with: 0 after --help or --version
// (printed on standard output), 2 after a usage error (one line on standard
// error).
std::variant<RelayOptions, int> parse_command_line(int argc, const char* const* argv);

}  // namespace qb::relay
