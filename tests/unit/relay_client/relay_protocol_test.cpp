// The relay client's pure pieces: the registration reply, the request
// targets, the relay host's parts and the back-off.
#include "relay_client/relay_protocol.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/version.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// One row of the table: a reply body and what the session makes of it, either the channel or the
// error text.
struct ReplyCase {
  const char* body;
  // The channel, or the error text of the whole session for relay host "r.example".
  std::expected<std::string, std::string> outcome;
};

// The session's texts for the reply: parsing and judging together.
std::expected<std::string, std::string> judge_body(std::string_view body) {
  // Parse failures get the "unreadable: " prefix, so the table can tell a body that could not be
  // read apart from a readable reply that the judge turned down.
  auto reply = parse_new_channel(body);
  if (!reply) return std::unexpected("unreadable: " + reply.error());
  return judge_new_channel(*reply, "r.example");
}

// Replies come as an object or as an array whose first element is the channel. In an object,
// unknown fields are ignored but a repeated field is not. An array may hold up to six elements, so
// seven is rejected. errorCode 0 or no errorCode passes, 1 and 2 get their own texts, and any
// other code is quoted with the reason. That reason may be empty, which leaves a trailing ": ". A
// channel does not save a reply that carries a nonzero code.
TEST(NewChannelReply, TableOfRepliesAndTheirOutcome) {
  const std::vector<ReplyCase> cases = {
      {R"({"channel":"abc","errorCode":0})", "abc"},
      {R"({"channel":"abc","unknown":[1,{"x":null}],"reason":"fine"})", "abc"},
      {R"(["solo"])", "solo"},
      {R"(["c",1,2,3,0,""])", "c"},
      {R"({})", std::unexpected("r.example returned an empty channel id")},
      {R"([])", std::unexpected("r.example returned an empty channel id")},
      {R"({"channel":"abc","errorCode":2,"reason":"used up"})",
       std::unexpected("daily quota exceeded: used up")},
      {R"({"errorCode":1,"reason":"please update"})",
       std::unexpected("this build is out of date: please update")},
      {R"({"errorCode":3,"reason":"no token"})",
       std::unexpected("relay refused the channel (error 3): no token")},
      {R"({"errorCode":-1})", std::unexpected("relay refused the channel (error -1): ")},
      {R"({"channel":"a","channel":"b"})",
       std::unexpected("unreadable: duplicate field `channel` at line 1 column 24")},
      {R"({"channel":"a","dailyDataUsageQuota":1.5})",
       std::unexpected(
           "unreadable: invalid type: floating point `1.5`, expected i64 at line 1 column 40")},
      {R"({"channel":null})",
       std::unexpected("unreadable: invalid type: null, expected a string at line 1 column 15")},
      {R"({"errorCode":"0"})",
       std::unexpected("unreadable: invalid type: string, expected i64 at line 1 column 16")},
      {R"({"errorCode":9223372036854775808})",
       std::unexpected("unreadable: invalid value: integer `9223372036854775808`, expected i64 "
                       "at line 1 column 32")},
      {R"(["a",1,2,3,0,"",7])",
       std::unexpected("unreadable: invalid length 7, expected at most 6 elements at line 1 "
                       "column 0")},
      {R"("abc")",
       std::unexpected(
           "unreadable: invalid type: string, expected struct NewChannel at line 1 column 5")},
  };
  // Both sides are folded into one string with an "error: " prefix, so a value and an error that
  // have the same text still differ, and a mismatch prints readably.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = judge_body(c.body);
    EXPECT_EQ(got ? *got : "error: " + got.error(),
              c.outcome ? *c.outcome : "error: " + c.outcome.error());
  }
}

// The quotas are signed 64-bit numbers and are kept as sent, from INT64_MIN up to INT64_MAX. Only
// a number outside that range, as in the table above, is refused.
TEST(NewChannelReply, NegativeAndExtremeQuotasAreKept) {
  const auto reply = parse_new_channel(
      R"({"channel":"c","dailyDurationQuota":-5,"dailyDataUsageQuota":9223372036854775807,)"
      R"("dailyImageDataUsageQuota":-9223372036854775808})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dailyDurationQuota, -5);
  EXPECT_EQ(reply->dailyDataUsageQuota, INT64_MAX);
  EXPECT_EQ(reply->dailyImageDataUsageQuota, INT64_MIN);
}

TEST(NewChannelReply, HtmlAndEmptyBodiesAreUnreadable) {
  // An empty body, a proxy's HTML error page and JSON cut off mid-value all fail to parse, rather
  // than passing as a reply with an empty channel.
  for (const char* body : {"", "<html><body>502 Bad Gateway</body></html>", "{\"channel\":"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_new_channel(body));
  }
}

// The id is percent-encoded, so the blank in "ab 12" becomes %20. The token keeps + / = % :
// untouched but encodes CR, LF, blank, # and &, plus each byte of a non-ASCII character, so a
// token cannot add a header, a fragment or a parameter.
TEST(RelayTargets, RegistrationKeepsTheTokenButNeverLetsItEscape) {
  EXPECT_EQ(registration_target("ab 12", "0123456789abcdef0123456789abcdef"),
            "/newChannel?id=ab%2012&ver=" + std::string(kVersion) +
                "&token=0123456789abcdef0123456789abcdef");
  // Marks that cannot change the request go in as stored.
  EXPECT_EQ(registration_target("i", "a+b/c=d%e:f"),
            "/newChannel?id=i&ver=" + std::string(kVersion) + "&token=a+b/c=d%e:f");
  // A line break, a blank, a fragment or a second parameter cannot.
  EXPECT_EQ(
      registration_target("i", "a\r\nX: y #&id=z\xc3\xa9"),
      "/newChannel?id=i&ver=" + std::string(kVersion) + "&token=a%0D%0AX:%20y%20%23%26id=z%C3%A9");
  // The token given up follows, encoded; the same token again is no news.
  EXPECT_EQ(registration_target("i", "new", "old a&b"),
            "/newChannel?id=i&ver=" + std::string(kVersion) + "&token=new&prev=old%20a%26b");
  // When the previous token equals the current one, no prev parameter is sent at all.
  EXPECT_EQ(registration_target("i", "same", "same"),
            "/newChannel?id=i&ver=" + std::string(kVersion) + "&token=same");
}

TEST(RelayTargets, ChannelSocketEncodesBoth) {
  // Unlike the registration token, both values here have / and + encoded (%2F, %2B), while ~ is
  // left as it is.
  EXPECT_EQ(channel_target("ch/1", "t+k~"), "/channel?id=ch%2F1&token=t%2Bk~");
}

// Without a port, 443 is assumed. Brackets are stripped from an IPv6 host, and host_header keeps
// the text exactly as given.
TEST(RelayEndpoint, HostPortAndLiterals) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    bool ip;
  };
  const Case ok[] = {
      {"relay.example", "relay.example", "443", false},
      {"relay.example:8443", "relay.example", "8443", false},
      {"127.0.0.1:9", "127.0.0.1", "9", true},
      {"[::1]:4433", "::1", "4433", true},
      {"[::1]", "::1", "443", true},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    const auto ep = parse_relay_endpoint(c.text);
    ASSERT_TRUE(ep) << ep.error();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->ip_literal, c.ip);
    EXPECT_EQ(ep->host_header, c.text);
  }
  // The port must be digits within 1..65535, so 0, 65536 and "8x" fail. A bare "::1" fails because
  // an IPv6 host needs brackets, and an unclosed bracket fails too.
  for (const char* bad : {"", ":443", "host:", "host:0", "host:65536", "host:8x", "::1", "[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_relay_endpoint(bad));
  }
}

// Starting at 1s, the waits double: 32s would become 64s, the 60s cap takes it instead, and every
// later step stays at 60s.
TEST(RelayBackoff, DoublesUpToTheCap) {
  std::vector<long> waits;
  auto b = std::chrono::milliseconds(1s);
  for (int i = 0; i < 9; ++i) {
    // The duration is cast to whole seconds so the expected list reads as plain numbers.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b).count());
    b = next_backoff(b, 60s);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

// Tab and blank are allowed in a header value. CR/LF, which could start a new header, and bytes
// outside ASCII are not.
TEST(RelayHeaders, UserAgentMustBeAPlainHeaderValue) {
  EXPECT_TRUE(
      is_valid_header_value("quillBOARD+" + std::string(kVersion) + "+release+linux+x86_64"));
  EXPECT_TRUE(is_valid_header_value("a\tb c"));
  EXPECT_FALSE(is_valid_header_value("a\r\nX-Evil: 1"));
  EXPECT_FALSE(is_valid_header_value("caf\xc3\xa9"));
}

TEST(RelayClose, ReadableCloseFrames) {
  // With no code the text is "None", and an empty reason leaves the reason part out. A reason is
  // quoted, with a newline shown as the two characters \n.
  EXPECT_EQ(describe_close(std::nullopt, ""), "None");
  EXPECT_EQ(describe_close(1000, ""), "code 1000");
  EXPECT_EQ(describe_close(4004, "the computer left"), "code 4004, reason \"the computer left\"");
  EXPECT_EQ(describe_close(1001, "a\nb"), "code 1001, reason \"a\\nb\"");
}

}  // namespace
}  // namespace qb
