/*
 * Parses and judges the relay's registration reply, builds the registration and channel request
 * targets, splits a relay host text into host, port and an IP-literal flag, and supplies the
 * back-off step, the header-value check and the close-frame text. parse_new_channel reads a strict
 * JSON document and fills NewChannel through read_field, which picks the member by the field's
 * position. judge_new_channel then turns the parsed reply into a channel id or an error text. The
 * functions keep no state between calls.
 */
#include "relay_client/relay_protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "app/types.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "protocol/pairing_link.hpp"

namespace qb {
namespace {

using Json = nlohmann::ordered_json;

// This order is the field order for both reply forms: an object key's index and an array element's
// position both select the NewChannel member in read_field, so reordering the list changes what
// array replies mean.
constexpr std::array<std::string_view, 6> kNewChannelFields = {
    "channel", "dailyDurationQuota", "dailyDataUsageQuota", "dailyImageDataUsageQuota", "errorCode",
    "reason"};

// Reads one integer at `pointer`; any other type, such as a string, null or a fraction, fails with
// an error that names the place. For example, 9223372036854775807 passes, but 9223372036854775808
// is refused instead of wrapping.
std::expected<std::int64_t, std::string> read_i64(const JsonDocument& doc,
                                                  const std::string& pointer) {
  const Json& v = doc.value.at(Json::json_pointer(pointer));
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // get<int64_t> would wrap values above the signed maximum.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::unexpected(
        doc.error_at(pointer, fmt::format("invalid value: integer `{}`, expected i64", u))
            .to_string());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(
      doc.error_at(pointer, fmt::format("invalid type: {}, expected i64", describe_json_value(v)))
          .to_string());
}

std::expected<void, std::string> read_field(const JsonDocument& doc, const std::string& pointer,
                                            std::size_t index, NewChannel& out) {
  // Indices 0 and 5 are the two string fields, channel and reason. Every other index is one of the
  // four integer fields, mapped through `slots`, whose entry 0 is never used because index 0 has
  // already returned.
  if (index == 0 || index == 5) {
    auto s = read_json_string(doc, pointer);
    if (!s) return std::unexpected(s.error().to_string());
    (index == 0 ? out.channel : out.reason) = std::move(*s);
    return {};
  }
  auto n = read_i64(doc, pointer);
  if (!n) return std::unexpected(std::move(n.error()));
  std::int64_t* slots[] = {nullptr, &out.dailyDurationQuota, &out.dailyDataUsageQuota,
                           &out.dailyImageDataUsageQuota, &out.errorCode};
  *slots[index] = *n;
  return {};
}

// Keeps printable ASCII apart from space, '#' and '&'. '%' is kept, so escapes already in a stored
// token pass through unchanged. For example, "a b#" becomes "a%20b%23".
bool keeps_in_registration(unsigned char b) {
  return b > 0x20 && b < 0x7f && b != '#' && b != '&';
}

}  // namespace

std::expected<NewChannel, std::string> parse_new_channel(std::string_view body) {
  auto doc = parse_strict_document(body);
  if (!doc) return std::unexpected(doc.error().to_string());
  NewChannel out;
  const Json& root = doc->value;
  // Keys are looked up in field order; a missing key leaves that member at its default, and keys
  // not in the list are never read.
  if (root.is_object()) {
    for (std::size_t i = 0; i < kNewChannelFields.size(); ++i) {
      const std::string key(kNewChannelFields[i]);
      if (!root.contains(key)) continue;
      // The key is escaped as a JSON pointer token, so an error text points at the exact member.
      if (auto r = read_field(*doc, "/" + json_pointer_token(key), i, out); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return out;
  }
  if (root.is_array()) {
    // A shorter array fills only the leading fields. For example, ["abc", 10] sets channel and
    // dailyDurationQuota and leaves the rest at their defaults.
    if (root.size() > kNewChannelFields.size()) {
      return std::unexpected(
          doc->error_at("", fmt::format("invalid length {}, expected at most {} elements",
                                        root.size(), kNewChannelFields.size()))
              .to_string());
    }
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (auto r = read_field(*doc, "/" + std::to_string(i), i, out); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return out;
  }
  return std::unexpected(
      doc->error_at("", fmt::format("invalid type: {}, expected struct NewChannel",
                                    describe_json_value(root)))
          .to_string());
}

std::expected<std::string, std::string> judge_new_channel(const NewChannel& reply,
                                                          std::string_view relay_host) {
  // Error codes are checked before the channel, so a refusal reports its reason even when a
  // channel is present. For example, errorCode 3 with reason "x" gives "relay refused the channel
  // (error 3): x"; negative codes also take the generic branch.
  if (reply.errorCode == 2) {
    return std::unexpected(fmt::format("daily quota exceeded: {}", reply.reason));
  }
  if (reply.errorCode == 1) {
    return std::unexpected(fmt::format("this build is out of date: {}", reply.reason));
  }
  if (reply.errorCode != 0) {
    return std::unexpected(
        fmt::format("relay refused the channel (error {}): {}", reply.errorCode, reply.reason));
  }
  // With errorCode 0, an absent or empty channel is still an error, reported with the relay host's
  // name.
  if (reply.channel.empty()) {
    return std::unexpected(fmt::format("{} returned an empty channel id", relay_host));
  }
  return reply.channel;
}

std::string registration_target(std::string_view app_id, std::string_view token,
                                std::string_view previous) {
  // The app id is percent-encoded, while the version goes in as it is.
  std::string target =
      fmt::format("/newChannel?id={}&ver={}&token=", percent_encode(app_id), kVersion);
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (keeps_in_registration(b)) {
      target.push_back(c);
    } else {
      target += fmt::format("%{:02X}", unsigned{b});
    }
  }
  // "&prev=" is added only for a non-empty previous token that differs from the current one.
  if (!previous.empty() && previous != token) target += "&prev=" + percent_encode(previous);
  return target;
}

std::string channel_target(std::string_view channel, std::string_view token) {
  return fmt::format("/channel?id={}&token={}", percent_encode(channel), percent_encode(token));
}

// host_header keeps the text as given. For example, "[::1]:8443" gives host "::1" and port "8443",
// and "example.org" gets port "443". A bare "::1" fails because it has more than one colon.
std::expected<RelayEndpoint, std::string> parse_relay_endpoint(std::string_view text) {
  RelayEndpoint ep;
  ep.host_header = std::string(text);
  std::string_view host = text;
  std::string_view port = "443";
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed '[' in the relay host");
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::unexpected("unexpected text after ']'");
      port = rest.substr(1);
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The first colon differs from the last only when the text holds two or more colons.
    if (host.find(':') != colon) return std::unexpected("an IPv6 address needs brackets");
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::unexpected("the relay host is empty");
  // The port must be one to five digits with a value from 1 to 65535. The digit check runs first,
  // so stoul only ever sees digits that fit. "host:" and "host:0" both fail.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
    return std::unexpected("the relay host has a bad port");
  }
  ep.host = std::string(host);
  ep.port = std::string(port);
  // The buffer is sized for an IPv6 address and its contents are discarded; only whether either
  // parse succeeds matters.
  unsigned char addr[16];
  ep.ip_literal = ::inet_pton(AF_INET, ep.host.c_str(), addr) == 1 ||
                  ::inet_pton(AF_INET6, ep.host.c_str(), addr) == 1;
  return ep;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       std::chrono::milliseconds max) {
  // With the defaults of 1 s and 60 s, the waits run 1, 2, 4, 8, 16, 32 and then 60 s, because 64
  // is capped.
  return std::min(current * 2, max);
}

// An empty value passes; any byte at or above 0x80 fails.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7f) || b == '\t';
  });
}

std::string describe_close(std::optional<std::uint16_t> code, std::string_view reason) {
  // For example, code 1000 with an empty reason gives "code 1000". A reason is first made valid
  // UTF-8, replacing bad bytes, and then quoted.
  if (!code) return "None";
  if (reason.empty()) return fmt::format("code {}", *code);
  // The reason is the relay's text: quoted and escaped so it stays on one line.
  return fmt::format("code {}, reason {}", *code, debug_quote(to_utf8_lossy(reason)));
}

}  // namespace qb
