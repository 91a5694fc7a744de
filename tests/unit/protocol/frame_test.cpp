/*
 * Checks the frame layer of the phone protocol. It tests which op bytes map to which named control
 * and secure ops, and how a raw hint byte is normalised and placed into the three-byte associated
 * data. It also checks the exact bytes of the fixed control frames and of the HELLO. Finally it
 * checks how decode_frame classifies a message by its first byte into a ControlFrame, a
 * SecureFrame or an error with a fixed display text. secure_of_length builds secure frames of a
 * chosen size, so the 42-byte minimum can be probed from both sides.
 */
#include "protocol/frame.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace qb {
namespace {

// The codes and variant names of the phone protocol; every other byte value
// must be refused.
TEST(OpCodes, OnlyTheListedCodesAreValid) {
  // The same byte names different ops in the two classes (1 is Hello here and Text below), so each
  // class has its own table and its own lookup.
  const std::map<std::uint8_t, std::string_view> control = {
      {1, "Hello"},
      {2, "Ping"},
      {3, "Pong"},
      {16, "PhoneConnected"},
      {17, "PhoneDisconnected"},
      {18, "DisconnectPhone"},
      {19, "Redirect"},
      {32, "LanProbeResult"},
      {48, "GetDailyUsage"},
      {49, "DailyUsage"},
      {50, "QuotaExcess"},
  };
  const std::map<std::uint8_t, std::string_view> secure = {
      {1, "Text"},           {2, "Image"},      {16, "ChiTradSimp"},      {17, "ChiSimpTrad"},
      {18, "AiRewrite"},     {19, "AiError"},   {32, "GetHistoryList"},   {33, "SetHistoryList"},
      {34, "SetPcClips"},    {35, "DelPcClip"}, {48, "GetPhoneSettings"}, {49, "SetPhoneSettings"},
      {50, "SetSendEnable"}, {51, "SetValue"},  {64, "GetPhoneInfo"},     {65, "ReplyPhoneInfo"},
      {80, "Seq"},           {81, "Echo"},      {82, "EchoReply"},
  };
  // The counter is unsigned rather than uint8_t, because a uint8_t would wrap from 255 back to 0
  // and the loop would never end. All 256 byte values are tried, so an extra code accepted by
  // either lookup fails the ASSERT.
  for (unsigned code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const auto byte = static_cast<std::uint8_t>(code);
    const auto c = control_op_from_byte(byte);
    ASSERT_EQ(c.has_value(), control.contains(byte));
    if (c) {
      EXPECT_EQ(op_name(*c), control.at(byte));
    }
    const auto s = secure_op_from_byte(byte);
    ASSERT_EQ(s.has_value(), secure.contains(byte));
    if (s) {
      EXPECT_EQ(op_name(*s), secure.at(byte));
    }
  }
}

TEST(Hint, NormalisesEveryOtherByteToMetaInTheAssociatedData) {
  // Bytes 0 and 1 keep their own hints, while 2, 3, 7 and 255 all become Meta.
  const std::pair<std::uint8_t, Hint> cases[] = {{0, Hint::Text}, {1, Hint::Image},
                                                 {2, Hint::Meta}, {3, Hint::Meta},
                                                 {7, Hint::Meta}, {255, Hint::Meta}};
  for (auto [byte, hint] : cases) {
    SCOPED_TRACE(int{byte});
    EXPECT_EQ(normalise_hint(byte), hint);
    // The raw byte is cast straight to Hint, so associated_data receives out-of-range enum values
    // such as 7 or 255 and has to normalise them itself. In each case the third byte is the
    // normalised hint, after two 0x01 bytes.
    const std::array<std::uint8_t, 3> ad = {0x01, 0x01, static_cast<std::uint8_t>(hint)};
    EXPECT_EQ(associated_data(static_cast<Hint>(byte)), ad);
  }
}

TEST(ControlFrames, AreBuiltByteForByte) {
  // Fixed control frames are the class byte 0 followed by the op: Ping 2, Pong 3 and
  // DisconnectPhone 0x12 (18).
  EXPECT_EQ(ping_frame(), (Bytes{0x00, 0x02}));
  EXPECT_EQ(pong_frame(), (Bytes{0x00, 0x03}));
  EXPECT_EQ(disconnect_phone_frame(), (Bytes{0x00, 0x12}));

  PublicKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  const Bytes hello = hello_frame(key);
  // 35 bytes: class, the Hello op, the protocol version, then the key from offset 3. The key is
  // filled with 0xa0, 0xa1 and so on, so any shift or reordering of its bytes breaks the
  // comparison.
  ASSERT_EQ(hello.size(), 35u);
  EXPECT_EQ(hello[0], 0x00);
  EXPECT_EQ(hello[1], 0x01);
  EXPECT_EQ(hello[2], kProtocolVersion);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), hello.begin() + 3));
}

// Builds an n-byte message of 0x5a whose first byte is the secure class 1 and whose second is the
// hint. For n of 0 or 1, only the bytes that exist are set.
Bytes secure_of_length(std::size_t n, std::uint8_t hint = 0) {
  Bytes frame(n, 0x5a);
  if (n > 0) frame[0] = 0x01;
  if (n > 1) frame[1] = hint;
  return frame;
}

TEST(DecodeFrame, RefusesMalformedMessagesWithTheirTexts) {
  struct Case {
    const char* name;
    Bytes message;
    const char* text;
  };
  // Op 51 is a secure op but is still unknown as a control op, and a trailing byte does not change
  // that. A lone 0x01 is measured against the 42-byte minimum rather than refused for lacking a
  // hint. Class 0xff is refused on its first byte alone. Op and class values print as two
  // lowercase hex digits.
  const Case cases[] = {
      {"empty", {}, "empty frame: no class byte"},
      {"control without op", {0x00}, "control frame carries no op byte"},
      {"control op 4", {0x00, 0x04}, "unknown control op 0x04"},
      {"control op 51", {0x00, 0x33, 0x01}, "unknown control op 0x33"},
      {"control op 0", {0x00, 0x00}, "unknown control op 0x00"},
      {"secure of 1 byte", {0x01}, "secure frame is 1 bytes, minimum is 42"},
      {"secure of 41 bytes", secure_of_length(41), "secure frame is 41 bytes, minimum is 42"},
      {"class 2", {0x02, 0x01}, "unknown frame class 0x02"},
      {"class 0xff", {0xff}, "unknown frame class 0xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_frame(c.message);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), c.text);
  }
}

TEST(DecodeFrame, SplitsControlFramesIntoOpAndFields) {
  const Bytes connected = {0x00, 0x10};
  auto decoded = decode_frame(connected);
  ASSERT_TRUE(decoded.has_value());
  // Everything after the op byte is kept as fields: PhoneConnected carries none, and Redirect
  // carries the text "host".
  auto* control = std::get_if<ControlFrame>(&*decoded);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->op, ControlOp::PhoneConnected);
  EXPECT_TRUE(control->fields.empty());

  const Bytes redirect = {0x00, 0x13, 'h', 'o', 's', 't'};
  decoded = decode_frame(redirect);
  control = std::get_if<ControlFrame>(&*decoded);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->op, ControlOp::Redirect);
  EXPECT_EQ(std::string(control->fields.begin(), control->fields.end()), "host");
}

TEST(DecodeFrame, AcceptsSecureFramesFromFortyTwoBytesWithTheHintNormalised) {
  // 42 bytes is the smallest accepted size. Hint 7 comes out as Meta, while the frame keeps all 42
  // bytes, header included.
  const Bytes frame = secure_of_length(42, 7);
  const auto decoded = decode_frame(frame);
  ASSERT_TRUE(decoded.has_value());
  const auto* secure = std::get_if<SecureFrame>(&*decoded);
  ASSERT_NE(secure, nullptr);
  EXPECT_EQ(secure->hint, Hint::Meta);
  EXPECT_EQ(secure->frame.size(), 42u);
}

}  // namespace
}  // namespace qb
