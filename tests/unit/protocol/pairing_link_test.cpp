/*
 * Checks the parts of the phone's pairing link. It covers percent-encoding of query values, the
 * two check values against digests computed elsewhere, the relay and LAN link forms with their
 * query keys in order, how the time enters the link, and how the relay host is picked from its
 * list. query_of takes a built link apart again, so tests compare decoded values rather than
 * encoded text.
 */
#include "protocol/pairing_link.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/relay_hosts.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // Only ASCII letters, digits and - . _ ~ pass through. Every other byte, NUL and non-ASCII
  // included, becomes % and two uppercase hex digits, one escape per byte, so é's two UTF-8 bytes
  // give two escapes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"zh-Hant", "zh-Hant"},
      {" ", "%20"},
      {"a+b", "a%2Bb"},
      {"\xc3\xa9", "%C3%A9"},  // é
      {"wss://h:1/p?q=1&r", "wss%3A%2F%2Fh%3A1%2Fp%3Fq%3D1%26r"},
      {"100%", "100%25"},
      {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode(text), encoded) << text;
}

// Values computed independently: printf ... | openssl dgst -sha256 -binary | base64,
// and Python's hashlib for the shortener's hex check.
TEST(CheckValues, MatchIndependentDigests) {
  // The literal is split after \xa9 because a hex escape swallows every following hex digit:
  // written together, \xa99 would be read as one escape rather than é followed by 9.
  EXPECT_EQ(pairing_check_value("ch-42",
                                "tok en/\xc3\xa9"
                                "9",
                                "wss://relay.example.org/channelByPhone", "1700000000000"),
            "+SGh");
  EXPECT_EQ(shortener_check_value("machine-123", "https://quillboard.invalid/x"), "c44c");
}

// The query of a link as (key, raw value) pairs in their order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& link) {
  // Turns %XX back into its byte. A '+' is left as it is, and a % with fewer than two characters
  // after it is copied literally.
  auto decode = [](std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  // Without a '?', find returns npos and npos + 1 wraps to 0, so the whole link is read as the
  // query. Only values are decoded, not keys.
  std::string_view rest = std::string_view(link).substr(link.find('?') + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const auto eq = item.find('=');
    out.emplace_back(std::string(item.substr(0, eq)), decode(item.substr(eq + 1)));
    // Each item runs to the next '&'. An item without '=' gets its whole text as both key and
    // value, since eq + 1 wraps to 0 there too.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// 1700000000123 ms after the epoch, so the t value in links built at kAt is "1700000000123".
const Clock::time_point kAt = Clock::time_point(1700000000123ms);

TEST(PairingLink, RelayFormCarriesTheQueryInOrderWithItsCheckValue) {
  const std::string token = "a b&c/\xc3\xa9";
  const std::string link = pairing_link_at(kAt, "https://web.example/quillBOARD/phone",
                                           "phone.html", "ch 1", token, "zh-Hant", std::nullopt);
  ASSERT_TRUE(
      link.starts_with("https://web.example/quillBOARD/phone/phone.html?id=ch%201&token="
                       "a%20b%26c%2F%C3%A9&ws=wss%3A%2F%2F"))
      << link;
  EXPECT_NE(link.find("&lang=zh-Hant&h="), std::string::npos) << link;

  const auto query = query_of(link);
  const std::string ws = "wss://" + relay_host() + "/channelByPhone";
  // The query order is id, token, ws, t, lang, h. ws points at channelByPhone on the first relay
  // host, and h is computed over the raw, unencoded id, token, ws and t.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"id", "ch 1"},      {"token", token},
      {"ws", ws},          {"t", "1700000000123"},
      {"lang", "zh-Hant"}, {"h", pairing_check_value("ch 1", token, ws, "1700000000123")},
  };
  EXPECT_EQ(query, expected);
}

TEST(PairingLink, RelayAndLanFormsAgreeOnTheCheckValue) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string relay =
      pairing_link_at(kAt, phone_web_base(), "phone.html", "chan", token, "en", std::nullopt);
  const std::string lan = lan_pairing_link_at(kAt, {192, 168, 1, 20}, 28899, "chan", token, "en");

  EXPECT_TRUE(lan.starts_with("http://192.168.1.20:28899/phone?id=chan&token=")) << lan;
  EXPECT_NE(lan.find("&lang=en&lan=ws%3A%2F%2F192.168.1.20%3A28899%2FchannelByPhone&h="),
            std::string::npos)
      << lan;
  // h is the same in both links even though the LAN link has the extra lan key, so the lan value
  // does not enter the check value.
  EXPECT_EQ(query_of(relay).back(), query_of(lan).back());
  EXPECT_EQ(query_of(lan).size(), query_of(relay).size() + 1);
}

TEST(PairingLink, TimeEntersAsWholeMillisecondsAndZeroBefore1970) {
  auto t_of = [](Clock::time_point at) {
    return query_of(pairing_link_at(at, "b", "p", "id", "tok", "en", std::nullopt))[3].second;
  };
  // Sub-millisecond time is truncated, not rounded: 999 µs more still gives ...123. A time before
  // the epoch gives 0 rather than a negative number.
  EXPECT_EQ(t_of(kAt + 999us), "1700000000123");
  EXPECT_EQ(t_of(Clock::time_point(-5s)), "0");

  const std::string one = pairing_link_at(kAt, "b", "p", "id", "tok", "en", std::nullopt);
  const std::string two = pairing_link_at(kAt + 1ms, "b", "p", "id", "tok", "en", std::nullopt);
  // In the query order, index 2 is ws and index 3 is t.
  EXPECT_EQ(query_of(one)[2], query_of(two)[2]);  // ws unchanged
  EXPECT_NE(query_of(one)[3], query_of(two)[3]);  // t moved on
}

TEST(PairingLink, EmptyValuesKeepTheirKeys) {
  const std::string link = pairing_link_at(kAt, "b", "p", "", "tok", "", std::nullopt);
  // Empty id and lang still appear as id= and lang=, and the base and page are joined with a
  // slash.
  EXPECT_TRUE(link.starts_with("b/p?id=&token=tok&")) << link;
  EXPECT_NE(link.find("&lang=&h="), std::string::npos) << link;
}

TEST(RelayHosts, FirstEntryTrimmedOrTheWholeText) {
  // The host is the first comma-separated entry with spaces and tabs trimmed. If that entry is
  // empty after trimming, the text is returned untouched, and an empty text stays empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"relay.example.org", "relay.example.org"},
      {" relay.example.org\t, second.example", "relay.example.org"},
      {"127.0.0.1:8443,b", "127.0.0.1:8443"},
      {" , second.example", " , second.example"},
      {"", ""},
  };
  for (const auto& [hosts, host] : cases) EXPECT_EQ(relay_host_of(hosts), host) << hosts;
  EXPECT_EQ(relay_host(), relay_host_of(relay_hosts()));
  // The built-in list has to yield a host, because relay pairing links build their ws value from
  // it.
  EXPECT_FALSE(relay_host().empty());
}

}  // namespace
}  // namespace qb
