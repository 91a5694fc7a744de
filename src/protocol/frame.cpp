#include "protocol/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qb {

std::optional<ControlOp> control_op_from_byte(std::uint8_t code) {
  switch (static_cast<ControlOp>(code)) {
    case ControlOp::Hello:
    case ControlOp::Ping:
    case ControlOp::Pong:
    case ControlOp::PhoneConnected:
    case ControlOp::PhoneDisconnected:
    case ControlOp::DisconnectPhone:
    case ControlOp::Redirect:
    case ControlOp::LanProbeResult:
    case ControlOp::GetDailyUsage:
    case ControlOp::DailyUsage:
    case ControlOp::QuotaExcess:
      return static_cast<ControlOp>(code);
  }
  return std::nullopt;
}

std::optional<SecureOp> secure_op_from_byte(std::uint8_t code) {
  switch (static_cast<SecureOp>(code)) {
    case SecureOp::Text:
    case SecureOp::Image:
    case SecureOp::ChiTradSimp:
    case SecureOp::ChiSimpTrad:
    case SecureOp::AiRewrite:
    case SecureOp::AiError:
    case SecureOp::GetHistoryList:
    case SecureOp::SetHistoryList:
    case SecureOp::SetPcClips:
    case SecureOp::DelPcClip:
    case SecureOp::GetPhoneSettings:
    case SecureOp::SetPhoneSettings:
    case SecureOp::SetSendEnable:
    case SecureOp::SetValue:
    case SecureOp::GetPhoneInfo:
    case SecureOp::ReplyPhoneInfo:
    case SecureOp::Seq:
    case SecureOp::Echo:
    case SecureOp::EchoReply:
      return static_cast<SecureOp>(code);
  }
  return std::nullopt;
}

std::string_view op_name(ControlOp op) {
  switch (op) {
    case ControlOp::Hello:
      return "Hello";
    case ControlOp::Ping:
      return "Ping";
    case ControlOp::Pong:
      return "Pong";
    case ControlOp::PhoneConnected:
      return "PhoneConnected";
    case ControlOp::PhoneDisconnected:
      return "PhoneDisconnected";
    case ControlOp::DisconnectPhone:
      return "DisconnectPhone";
    case ControlOp::Redirect:
      return "Redirect";
    case ControlOp::LanProbeResult:
      return "LanProbeResult";
    case ControlOp::GetDailyUsage:
      return "GetDailyUsage";
    case ControlOp::DailyUsage:
      return "DailyUsage";
    case ControlOp::QuotaExcess:
      return "QuotaExcess";
  }
  return "unknown";
}

std::string_view op_name(SecureOp op) {
  switch (op) {
    case SecureOp::Text:
      return "Text";
    case SecureOp::Image:
      return "Image";
    case SecureOp::ChiTradSimp:
      return "ChiTradSimp";
    case SecureOp::ChiSimpTrad:
      return "ChiSimpTrad";
    case SecureOp::AiRewrite:
      return "AiRewrite";
    case SecureOp::AiError:
      return "AiError";
    case SecureOp::GetHistoryList:
      return "GetHistoryList";
    case SecureOp::SetHistoryList:
      return "SetHistoryList";
    case SecureOp::SetPcClips:
      return "SetPcClips";
    case SecureOp::DelPcClip:
      return "DelPcClip";
    case SecureOp::GetPhoneSettings:
      return "GetPhoneSettings";
    case SecureOp::SetPhoneSettings:
      return "SetPhoneSettings";
    case SecureOp::SetSendEnable:
      return "SetSendEnable";
    case SecureOp::SetValue:
      return "SetValue";
    case SecureOp::GetPhoneInfo:
      return "GetPhoneInfo";
    case SecureOp::ReplyPhoneInfo:
      return "ReplyPhoneInfo";
    case SecureOp::Seq:
      return "Seq";
    case SecureOp::Echo:
      return "Echo";
    case SecureOp::EchoReply:
      return "EchoReply";
  }
  return "unknown";
}

Bytes control_frame(ControlOp op, ByteView fields) {
  Bytes frame;
  frame.reserve(2 + fields.size());
  frame.push_back(static_cast<std::uint8_t>(FrameClass::Control));
  frame.push_back(static_cast<std::uint8_t>(op));
  frame.insert(frame.end(), fields.begin(), fields.end());
  return frame;
}

Bytes hello_frame(const PublicKey& public_key) {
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
  return "unknown frame error";
}

std::expected<DecodedFrame, FrameError> decode_frame(ByteView message) {
  if (message.empty()) return std::unexpected(FrameError{FrameErrorKind::Empty});
  switch (message[0]) {
    case static_cast<std::uint8_t>(FrameClass::Control): {
      if (message.size() < 2) return std::unexpected(FrameError{FrameErrorKind::NoControlOp});
      const auto op = control_op_from_byte(message[1]);
      if (!op) return std::unexpected(FrameError{FrameErrorKind::UnknownControlOp, message[1]});
      return ControlFrame{*op, message.subspan(2)};
    }
    case static_cast<std::uint8_t>(FrameClass::Secure):
      if (message.size() < kSecureFrameMinBytes) {
        return std::unexpected(FrameError{FrameErrorKind::SecureTooShort, 0, message.size()});
      }
      return SecureFrame{normalise_hint(message[1]), message};
    default:
      return std::unexpected(FrameError{FrameErrorKind::UnknownClass, message[0]});
  }
}

}  // namespace qb
