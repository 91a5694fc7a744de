/*
 * Builds outgoing Control frames and classifies incoming messages. A Control frame is the class
 * byte, the op byte and then the fields copied in as they are; HELLO's fields are the version byte
 * and the 32-byte public key. decode_frame checks only the class, the length and the control op
 * code. A Secure frame is passed on whole, with its hint normalised, for SessionKeys::open to
 * authenticate.
 */
#include "protocol/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qb {

Bytes control_frame(ControlOp op, ByteView fields) {
  Bytes frame;
  // The exact size is reserved up front, so building the frame needs a single allocation.
  frame.reserve(2 + fields.size());
  frame.push_back(static_cast<std::uint8_t>(FrameClass::Control));
  frame.push_back(static_cast<std::uint8_t>(op));
  frame.insert(frame.end(), fields.begin(), fields.end());
  return frame;
}

Bytes hello_frame(const PublicKey& public_key) {
  // Version first, then the key: the 33-byte layout that parse_hello expects.
  std::array<std::uint8_t, kHelloFieldBytes> fields;
  fields[0] = kProtocolVersion;
  std::copy(public_key.begin(), public_key.end(), fields.begin() + 1);
  return control_frame(ControlOp::Hello, fields);
}

Bytes ping_frame() {
  return control_frame(ControlOp::Ping);
}
Bytes pong_frame() {
  return control_frame(ControlOp::Pong);
}
Bytes disconnect_phone_frame() {
  return control_frame(ControlOp::DisconnectPhone);
}

std::string FrameError::display() const {
  switch (kind) {
    case FrameErrorKind::Empty:
      return "empty frame: no class byte";
    case FrameErrorKind::NoControlOp:
      return "control frame carries no op byte";
    case FrameErrorKind::UnknownControlOp:
      return fmt::format("unknown control op 0x{:02x}", unsigned{code});
    case FrameErrorKind::SecureTooShort:
      return fmt::format("secure frame is {} bytes, minimum is {}", length, kSecureFrameMinBytes);
    case FrameErrorKind::UnknownClass:
      return fmt::format("unknown frame class 0x{:02x}", unsigned{code});
  }
  // Reached only for a kind outside the listed enumerators.
  return "unknown frame error";
}

std::expected<DecodedFrame, FrameError> decode_frame(ByteView message) {
  if (message.empty()) return std::unexpected(FrameError{FrameErrorKind::Empty});
  switch (message[0]) {
    case static_cast<std::uint8_t>(FrameClass::Control): {
      // A lone 0x00 byte carries no op, and message[1] is read only after this check.
      if (message.size() < 2) return std::unexpected(FrameError{FrameErrorKind::NoControlOp});
      const auto op = control_op_from_byte(message[1]);
      if (!op) return std::unexpected(FrameError{FrameErrorKind::UnknownControlOp, message[1]});
      // The fields are a view into message, so the caller's buffer must outlive the returned
      // frame.
      return ControlFrame{*op, message.subspan(2)};
    }
    case static_cast<std::uint8_t>(FrameClass::Secure):
      // Example: a 41-byte Secure message fails, reporting length 41; one of 42 bytes passes here
      // and later opens to an empty plaintext.
      if (message.size() < kSecureFrameMinBytes) {
        return std::unexpected(FrameError{FrameErrorKind::SecureTooShort, 0, message.size()});
      }
      // The secure op byte is not checked here because it sits inside the ciphertext.
      return SecureFrame{normalise_hint(message[1]), message};
    default:
      return std::unexpected(FrameError{FrameErrorKind::UnknownClass, message[0]});
  }
}

}  // namespace qb
