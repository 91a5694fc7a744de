// The pairing link: the phone page's address with the channel, the device
// token, the relay socket address, the time, the language and a short check
// value in its query.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Query-value encoding: RFC 3986 unreserved bytes are kept, every other byte
// of the UTF-8 form becomes %XX (upper-case hex). A space is %20, never "+".
std::string percent_encode(std::string_view text);

// The check value `h`: the first 4 characters of the standard Base64 of
// SHA-256(id || token || ws || t), over the raw (unencoded) values.
std::string pairing_check_value(std::string_view id, std::string_view token, std::string_view ws,
                                std::string_view t);

// The link shortener's check: the first 4 lower-case hex digits of
// SHA-256(machine_id || url).
std::string shortener_check_value(std::string_view machine_id, std::string_view url);

// Whole milliseconds since 1970-01-01 UTC; 0 for a time before that.
std::uint64_t unix_millis(std::chrono::system_clock::time_point when);

// "{base}/{page}?id=&token=&ws=&t=&lang=[&lan=]&h=" with ws the relay
// host's "wss://{}/channelByPhone" and t the current time.
std::string pairing_link(std::string_view base, std::string_view page, std::string_view id,
                         std::string_view token, std::string_view lang,
                         std::optional<std::string_view> lan = std::nullopt);
// The same at a given time (tests; two forms built for the same instant).
std::string pairing_link_at(std::chrono::system_clock::time_point now, std::string_view base,
                            std::string_view page, std::string_view id, std::string_view token,
                            std::string_view lang, std::optional<std::string_view> lan);

using Ipv4Octets = std::array<std::uint8_t, 4>;

// The LAN-direct form: base "http://{ip}:{port}", page "phone" and the LAN
// socket "ws://{ip}:{port}/channelByPhone" as `lan`.
std::string lan_pairing_link(const Ipv4Octets& address, std::uint16_t port, std::string_view id,
                             std::string_view token, std::string_view lang);
std::string lan_pairing_link_at(std::chrono::system_clock::time_point now,
                                const Ipv4Octets& address, std::uint16_t port, std::string_view id,
                                std::string_view token, std::string_view lang);

}  // namespace qb
