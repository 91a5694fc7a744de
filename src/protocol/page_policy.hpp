#pragma once

#include <string>
#include <string_view>

namespace qb {

// The phone page's Content-Security-Policy as sent by a server: `built` is
// the policy the page build wrote beside the page (its inline code by hash,
// framing refused, connect-src last), `sources` the space-separated sources
// of the sockets the page opens from that server. Each source that the
// connect-src directive does not hold yet is added to it; a policy without
// one gets "connect-src 'self'" and the sources.
std::string phone_policy_with_connections(std::string_view built, std::string_view sources);

}  // namespace qb
