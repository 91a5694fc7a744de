#include "protocol/pairing_link.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "protocol/bytes.hpp"
#include "protocol/crypto.hpp"
#include "protocol/relay_hosts.hpp"

namespace qb {

namespace {

// These are the RFC 3986 unreserved characters; every other byte is escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The parts are hashed back to back with no separator or length between them, so the digest
// depends only on their concatenated bytes.
Sha256Digest sha256_of(std::initializer_list<std::string_view> parts) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (std::string_view part : parts) {
    const ByteView bytes = as_bytes(part);
    crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
  }
  Sha256Digest digest;
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Working on an unsigned char keeps the shifts and masks in 0 to 15 for bytes above 0x7f: a
    // space becomes %20 and a byte 0xC3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string pairing_check_value(std::string_view id, std::string_view token, std::string_view ws,
                                std::string_view t) {
  const Sha256Digest digest = sha256_of({id, token, ws, t});
  // The Base64 of the first 3 bytes is exactly the first 4 characters of the
  // whole digest's Base64, and never holds padding.
  char b64[sodium_base64_ENCODED_LEN(3, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest.data(), 3, sodium_base64_VARIANT_ORIGINAL);
  // Keeps the four characters and drops the NUL.
  return std::string(b64, 4);
}

std::string shortener_check_value(std::string_view machine_id, std::string_view url) {
  const Sha256Digest digest = sha256_of({machine_id, url});
  // Two digest bytes give four lower-case hex digits, over machine_id and url hashed back to back.
  return to_hex(ByteView(digest).first(2));
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Instants before the epoch give a negative count, which is clamped to 0 rather than wrapping in
  // the unsigned cast.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string pairing_link(std::string_view base, std::string_view page, std::string_view id,
                         std::string_view token, std::string_view lang,
                         std::optional<std::string_view> lan) {
  return pairing_link_at(std::chrono::system_clock::now(), base, page, id, token, lang, lan);
}

std::string pairing_link_at(std::chrono::system_clock::time_point now, std::string_view base,
                            std::string_view page, std::string_view id, std::string_view token,
                            std::string_view lang, std::optional<std::string_view> lan) {
  // ws is always the relay endpoint, even when lan is given; a LAN socket address travels
  // separately in the lan parameter.
  const std::string ws = fmt::format("wss://{}/channelByPhone", relay_host());
  const std::string t = std::to_string(unix_millis(now));
  // h covers id, token, ws and t as unencoded text; lang and lan are not part of it.
  const std::string h = pairing_check_value(id, token, ws, t);
  // Without lan the parameter is left out entirely rather than sent empty.
  const std::string lan_part = lan ? "&lan=" + percent_encode(*lan) : std::string();
  // base and page are inserted as given and only query values are encoded; h may hold '+' or '/',
  // which become %2B and %2F.
  return fmt::format("{}/{}?id={}&token={}&ws={}&t={}&lang={}{}&h={}", base, page,
                     percent_encode(id), percent_encode(token), percent_encode(ws),
                     percent_encode(t), percent_encode(lang), lan_part, percent_encode(h));
}

std::string lan_pairing_link(const Ipv4Octets& address, std::uint16_t port, std::string_view id,
                             std::string_view token, std::string_view lang) {
  return lan_pairing_link_at(std::chrono::system_clock::now(), address, port, id, token, lang);
}

std::string lan_pairing_link_at(std::chrono::system_clock::time_point now,
                                const Ipv4Octets& address, std::uint16_t port, std::string_view id,
                                std::string_view token, std::string_view lang) {
  const std::string host_port =
      fmt::format("{}.{}.{}.{}:{}", unsigned{address[0]}, unsigned{address[1]},
                  unsigned{address[2]}, unsigned{address[3]}, unsigned{port});
  const std::string base = "http://" + host_port;
  const std::string lan = fmt::format("ws://{}/channelByPhone", host_port);
  // The LAN link always uses page "phone", and one host:port serves both the http page base and
  // the ws socket.
  return pairing_link_at(now, base, "phone", id, token, lang, lan);
}

}  // namespace qb
