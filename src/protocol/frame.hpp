// Byte layout of the phone protocol: every WebSocket message is one frame,
// either a Control frame [0x00, op, fields...] in the clear or a Secure frame
// [0x01, hint, nonce(24), ciphertext+tag] sealed with the session keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/bytes.hpp"

namespace qb {

inline constexpr std::uint8_t kProtocolVersion = 1;

enum class FrameClass : std::uint8_t {
  Control = 0x00,
  Secure = 0x01,
};

enum class ControlOp : std::uint8_t {
  Hello = 1,
  Ping = 2,
  Pong = 3,
  PhoneConnected = 16,
  PhoneDisconnected = 17,
  DisconnectPhone = 18,
  Redirect = 19,
  LanProbeResult = 32,
  GetDailyUsage = 48,
  DailyUsage = 49,
  QuotaExcess = 50,
};

enum class SecureOp : std::uint8_t {
  Text = 1,
  Image = 2,
  ChiTradSimp = 16,
  ChiSimpTrad = 17,
  AiRewrite = 18,
  AiError = 19,
  GetHistoryList = 32,
  SetHistoryList = 33,
  SetPcClips = 34,
  DelPcClip = 35,
  GetPhoneSettings = 48,
  SetPhoneSettings = 49,
  SetSendEnable = 50,
  SetValue = 51,
  GetPhoneInfo = 64,
  ReplyPhoneInfo = 65,
  Seq = 80,
  Echo = 81,
  EchoReply = 82,
};

// The clear-text second byte of a Secure frame.
enum class Hint : std::uint8_t {
  Text = 0,
  Image = 1,
  Meta = 2,
};

// Secure frame: class, hint, nonce, then at least the tag.
inline constexpr std::size_t kSecureHeaderBytes = 2 + kNonceBytes;
inline constexpr std::size_t kSecureFrameMinBytes = kSecureHeaderBytes + kTagBytes;  // 42
// A sealed frame is the payload plus this many bytes (header, op byte, tag).
inline constexpr std::size_t kSealOverheadBytes = kSecureFrameMinBytes + 1;  // 43
inline constexpr std::size_t kHelloFieldBytes = 1 + kKeyBytes;               // 33

// Only the listed codes are valid; anything else is an unknown op.
std::optional<ControlOp> control_op_from_byte(std::uint8_t code);
std::optional<SecureOp> secure_op_from_byte(std::uint8_t code);

// The variant names ("Hello", "SetHistoryList"), as the log lines use them.
std::string_view op_name(ControlOp op);
std::string_view op_name(SecureOp op);

// 0 stays Text, 1 stays Image, every other byte becomes Meta.
constexpr Hint normalise_hint(std::uint8_t hint) {
  return hint == 0 ? Hint::Text : hint == 1 ? Hint::Image : Hint::Meta;
}

// Associated data bound into every Secure frame: [0x01, 0x01, hint].
constexpr std::array<std::uint8_t, 3> associated_data(Hint hint) {
  return {0x01, 0x01, static_cast<std::uint8_t>(normalise_hint(static_cast<std::uint8_t>(hint)))};
}

// Control frames are built in place.
Bytes control_frame(ControlOp op, ByteView fields = {});
Bytes hello_frame(const PublicKey& public_key);  // [0x00, 0x01, 0x01, key]: 35 bytes
Bytes ping_frame();                              // [0x00, 0x02]
Bytes pong_frame();                              // [0x00, 0x03]
Bytes disconnect_phone_frame();                  // [0x00, 0x12]

// A decoded message. The views point into the bytes handed to decode_frame.
struct ControlFrame {
  ControlOp op;
  ByteView fields;
};
struct SecureFrame {
  Hint hint;       // normalised
  ByteView frame;  // the whole frame, as SessionKeys::open takes it
};
using DecodedFrame = std::variant<ControlFrame, SecureFrame>;

enum class FrameErrorKind : std::uint8_t {
  Empty,
  NoControlOp,
  UnknownControlOp,
  SecureTooShort,
  UnknownClass,
};

struct FrameError {
  FrameErrorKind kind;
  std::uint8_t code = 0;   // UnknownControlOp, UnknownClass
  std::size_t length = 0;  // SecureTooShort

  std::string display() const;
  bool operator==(const FrameError&) const = default;
};

// Class and length checks of a received message, in the order the dispatcher
// reports them; opening and the op check of Secure frames come after.
std::expected<DecodedFrame, FrameError> decode_frame(ByteView message);

}  // namespace qb
