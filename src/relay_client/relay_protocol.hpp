// The relay client's pure pieces: the registration reply and how it is
// judged, the request targets, the relay host's parts and the back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The JSON reply of GET /newChannel.
struct NewChannel {
  std::string channel;
  std::int64_t dailyDurationQuota = 0;
  std::int64_t dailyDataUsageQuota = 0;
  std::int64_t dailyImageDataUsageQuota = 0;
  std::int64_t errorCode = 0;
  std::string reason;

  bool operator==(const NewChannel&) const = default;
};

// Reads the reply: an object (missing keys take their defaults, unknown keys
// are skipped) or an array of up to six values in field order. A key given
// twice, null or another JSON type, a fraction or a number outside the signed
// 64-bit range makes the whole reply unreadable; the error text says why and
// where.
std::expected<NewChannel, std::string> parse_new_channel(std::string_view body);

// The registered channel, or the session's error text for the reply.
std::expected<std::string, std::string> judge_new_channel(const NewChannel& reply,
                                                          std::string_view relay_host);

// The registration's request target:
// "/newChannel?id={encoded id}&ver={version}&token={token}". The token goes in
// as stored, except for the bytes that would end the request line, start a
// fragment or add a parameter (controls, space, DEL, non-ASCII, "#", "&"),
// which are percent-encoded. A `previous` token other than `token` follows as
// "&prev={encoded}": the relay then tells a phone on that token's channel that
// the pairing is gone.
std::string registration_target(std::string_view app_id, std::string_view token,
                                std::string_view previous = {});

// The channel socket's request target: "/channel?id={encoded}&token={encoded}".
std::string channel_target(std::string_view channel, std::string_view token);

// A relay host text taken apart for connecting.
struct RelayEndpoint {
  std::string host;         // name or IP literal, without brackets or port
  std::string port;         // "443" when the text names none
  std::string host_header;  // the text as given (host[:port]), for Host
  bool ip_literal = false;  // no SNI and an address check instead of a name check
};
std::expected<RelayEndpoint, std::string> parse_relay_endpoint(std::string_view relay_host);

// The wait after `current`: twice as long, at most `max`.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current,
                                       std::chrono::milliseconds max);

// True when `value` can be sent as an HTTP header value as it is: visible
// ASCII, spaces and tabs inside, nothing else.
bool is_valid_header_value(std::string_view value);

// The close frame of "relay closed the socket: {}": code and reason, or
// "None" when the relay sent none.
std::string describe_close(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace qb
