// A server's sockets added to the phone page's built policy.
#include "protocol/page_policy.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

// Each case gives the built policy, the sources to add and the expected result. Sources are
// appended to the first connect-src only, and any already present or repeated are dropped. A
// policy without a connect-src gains one at the end. Surrounding spaces and empty directives are
// removed and the directives are rejoined with "; ", but the spacing inside a directive is kept.
// Empty sources leave the policy as it was.
TEST(PhonePolicy, AServersSocketsJoinTheFirstConnectSrcOnce) {
  const struct {
    const char* what;
    const char* built;
    const char* sources;
    const char* want;
  } cases[] = {
      {"connect-src last, as the build writes it",
       "default-src 'self'; frame-ancestors 'none'; connect-src 'self' wss://relay.example",
       "http://10.0.0.2:28899 ws://10.0.0.2:28899 wss://relay.example",
       "default-src 'self'; frame-ancestors 'none'; connect-src 'self' wss://relay.example "
       "http://10.0.0.2:28899 ws://10.0.0.2:28899"},
      {"connect-src in the middle", "connect-src 'self'; frame-ancestors 'none'",
       "wss://relay.example", "connect-src 'self' wss://relay.example; frame-ancestors 'none'"},
      {"only the first of two counts in a browser",
       "connect-src 'self'; connect-src wss://other.example", "wss://relay.example",
       "connect-src 'self' wss://relay.example; connect-src wss://other.example"},
      {"no connect-src: 'self' and the sources", "default-src 'none'; frame-ancestors 'none'",
       "'self' wss://relay.example",
       "default-src 'none'; frame-ancestors 'none'; connect-src 'self' wss://relay.example"},
      {"spaces and empty directives", "  default-src 'self' ;; connect-src   'self'  ; ",
       " wss://a.example  wss://a.example ",
       "default-src 'self'; connect-src   'self' wss://a.example"},
      {"nothing to add", "connect-src 'self'", "", "connect-src 'self'"},
  };
  for (const auto& c : cases) {
    // c.what names the failing case in the output.
    EXPECT_EQ(phone_policy_with_connections(c.built, c.sources), c.want) << c.what;
  }
}

}  // namespace
}  // namespace qb
