// The phone's side of the end-to-end session, written from the protocol's
// description with libsodium alone: the crypto_kx client, HKDF-SHA-256 over
// libsodium's HMAC, and XChaCha20-Poly1305-IETF frames. It shares nothing
// with the program's session code but the generated HKDF labels, so a
// mistake on one side shows up as a failed handshake or a failed open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::phone_sim {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// Op codes and hints as the phone page names them.
namespace op {
inline constexpr std::uint8_t kHello = 1, kPing = 2, kPong = 3, kPhoneConnected = 16,
                              kPhoneDisconnected = 17, kDisconnectPhone = 18;
inline constexpr std::uint8_t kText = 1, kImage = 2, kAiRewrite = 18, kAiError = 19,
                              kGetHistoryList = 32, kSetHistoryList = 33, kSetPcClips = 34,
                              kDelPcClip = 35, kGetPhoneSettings = 48, kSetPhoneSettings = 49,
                              kSetSendEnable = 50, kSetValue = 51, kGetPhoneInfo = 64,
                              kReplyPhoneInfo = 65, kSeq = 80, kEcho = 81, kEchoReply = 82;
}  // namespace op
inline constexpr std::uint8_t kHintText = 0, kHintImage = 1, kHintMeta = 2;

struct PhoneKeys {
  Key32 seal_key;  // phone to PC
  Key32 open_key;  // PC to phone
};

struct Opened {
  std::uint8_t hint = 0;
  std::uint8_t op = 0;
  Bytes payload;

  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// One handshake from the phone's side: a fresh key pair, its HELLO frame, and
// the session keys once the PC's HELLO is known.
class PhoneHandshake {
 public:
  PhoneHandshake();
  ~PhoneHandshake();
  PhoneHandshake(const PhoneHandshake&) = delete;
  PhoneHandshake& operator=(const PhoneHandshake&) = delete;

  // [0x00, 0x01, 0x01, public key]
  Bytes hello_frame() const;
  // `pc_hello` is the PC's whole HELLO frame. Empty on any failure (wrong
  // size or version, reflected key, unusable key).
  std::optional<PhoneKeys> complete(View pc_hello, std::string_view token) const;

  const Key32& public_key() const { return pk_; }

 private:
  Key32 pk_{};
  Key32 sk_{};
};

// RFC 5869 HKDF-SHA-256 with one output block, from libsodium's HMAC.
Key32 hkdf32(View salt, View ikm, std::string_view info);

// A complete Secure frame sealed with the phone's key.
Bytes seal(const PhoneKeys& keys, std::uint8_t hint, std::uint8_t op, View payload);
// The same for a plaintext given whole (it may even lack the op byte).
Bytes seal_plaintext(const PhoneKeys& keys, std::uint8_t hint, View plaintext);
// Opens a Secure frame of the PC; empty when it does not authenticate or is
// not a Secure frame.
std::optional<Opened> open(const PhoneKeys& keys, View frame);

inline View view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace qb::phone_sim
