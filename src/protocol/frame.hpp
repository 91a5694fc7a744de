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
#include "protocol/ops.hpp"  // generated from protocol/ops.json

namespace qb {

inline constexpr std::uint8_t kProtocolVersion = 1;

enum class FrameClass : std::uint8_t {
  Control = 0x00,
  Secure = 0x01,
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

namespace detail {

// The row of `code` in an op list, or null.
template <class Op, std::size_t N>
constexpr const OpName<Op>* find_op(const std::array<OpName<Op>, N>& ops, std::uint8_t code) {
  for (const auto& row : ops) {
    if (static_cast<std::uint8_t>(row.op) == code) return &row;
  }
  return nullptr;
}

// No code and no name twice in one list.
template <class Op, std::size_t N>
constexpr bool ops_are_distinct(const std::array<OpName<Op>, N>& ops) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (ops[i].op == ops[j].op || ops[i].name == ops[j].name) return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(detail::ops_are_distinct(kControlOps), "protocol/ops.json: a control op repeats");
static_assert(detail::ops_are_distinct(kSecureOps), "protocol/ops.json: a secure op repeats");

// Only the listed codes are valid; anything else is an unknown op.
constexpr std::optional<ControlOp> control_op_from_byte(std::uint8_t code) {
  if (const auto* row = detail::find_op(kControlOps, code)) return row->op;
  return std::nullopt;
}
constexpr std::optional<SecureOp> secure_op_from_byte(std::uint8_t code) {
  if (const auto* row = detail::find_op(kSecureOps, code)) return row->op;
  return std::nullopt;
}

// The variant names ("Hello", "SetHistoryList"), as the log lines use them.
constexpr std::string_view op_name(ControlOp op) {
  const auto* row = detail::find_op(kControlOps, static_cast<std::uint8_t>(op));
  return row ? row->name : "unknown";
}
constexpr std::string_view op_name(SecureOp op) {
  const auto* row = detail::find_op(kSecureOps, static_cast<std::uint8_t>(op));
  return row ? row->name : "unknown";
}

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
