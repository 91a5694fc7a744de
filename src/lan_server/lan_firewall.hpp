// What the LAN manager needs of the firewall area: the readiness verdict, the
// elevated rule change, and the computer's private LAN addresses. A local
// stand-in until the firewall area is wired in; the signatures are the same.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/types.hpp"

namespace qb {

struct LanSocketAddress {
  Ipv4 ip{};
  std::uint16_t port = 0;
};

// Private IPv4 addresses (10/8, 172.16/12, 192.168/16) of every interface,
// real adapters before virtual ones, each group in numeric order.
std::vector<Ipv4> lan_ipv4_addresses();
std::vector<LanSocketAddress> lan_listen_addresses(std::uint16_t port);
LanPreflight lan_preflight(std::uint16_t port);
// The exit code of the change, or why it could not be made.
std::expected<int, std::string> run_elevated(const std::vector<std::string>& args);

}  // namespace qb
