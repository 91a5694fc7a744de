// How the relay counts client addresses for its per-address quotas.
#pragma once

#include <string>
#include <string_view>

namespace qb::relay {

// The name an address counts under: an IPv4 address as it is, an IPv6
// address as its /64 ("2001:db8:1:2::/64"), since one host commonly holds a
// whole /64 and could otherwise count as any number of addresses. Text that
// is no address is returned as it is.
std::string quota_address(std::string_view address);

}  // namespace qb::relay
