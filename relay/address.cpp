/*
 * Turns a client address into its quota key: an IPv6 address becomes its /64 prefix, and any other
 * text passes unchanged.
 */
#include "address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace qb::relay {

std::string quota_address(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return text;
  // Keeps the first eight bytes, the /64 prefix.
  std::memset(bytes.data() + 8, 0, 8);
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (::inet_ntop(AF_INET6, bytes.data(), out.data(), out.size()) == nullptr) return text;
  return std::string(out.data()) + "/64";
}

}  // namespace qb::relay
