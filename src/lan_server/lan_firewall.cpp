/*
 * Lists the computer's private IPv4 addresses for the LAN listener, with addresses of adapters
 * whose names look virtual placed last. The listen addresses and the preflight verdict are built
 * from that list, and each call reads the interfaces afresh through getifaddrs. The elevated rule
 * change refuses every request.
 */
#include "lan_server/lan_firewall.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

namespace qb {
namespace {

bool is_private(const Ipv4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

// A case-insensitive substring test, so names like "vEthernet (WSL)" or "docker0" count as
// virtual.
bool is_virtual_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 7> kMarks = {
      "vethernet", "hyper-v", "wsl", "virtualbox", "vmware", "docker", "vmnet"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

}  // namespace

std::vector<Ipv4> lan_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  std::vector<std::pair<bool, Ipv4>> found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // s_addr is in network order, so its bytes in memory order are the dotted quad read left to
    // right.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr.s_addr);
    const Ipv4 ip{b[0], b[1], b[2], b[3]};
    if (ip[0] == 127 || !is_private(ip)) continue;
    found.emplace_back(is_virtual_name(it->ifa_name != nullptr ? it->ifa_name : ""), ip);
  }
  // Pairs sort first on the virtual flag, with false first, and then on the address bytes, which
  // puts real adapters first and each group in numeric order. An address present on two interfaces
  // appears twice.
  std::sort(found.begin(), found.end());
  std::vector<Ipv4> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

std::vector<LanSocketAddress> lan_listen_addresses(std::uint16_t port) {
  std::vector<LanSocketAddress> out;
  for (const Ipv4& ip : lan_ipv4_addresses()) out.push_back({ip, port});
  return out;
}

LanPreflight lan_preflight(std::uint16_t port) {
  const auto ips = lan_ipv4_addresses();
  if (ips.empty()) return LanPreflight::no_lan_ip();
  // The first address, from the preferred group, is the one reported as ready.
  return LanPreflight::ready(ips.front(), port, "no firewall running");
}

std::expected<int, std::string> run_elevated(const std::vector<std::string>&) {
  // Fails with the same message whatever the arguments.
  return std::unexpected(std::string("firewall changes are not part of this build"));
}

}  // namespace qb
