// quillboard-relay as a whole process on loopback TLS: registration, the
// channel rules between a computer and its phone, limits, the link
// shortener, the phone page files and the certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/version.hpp"
#include "protocol/pairing_link.hpp"
#include "protocol/ws_limits.hpp"
#include "relay_harness.hpp"
#include "support/temp_env.hpp"

namespace qb::relay::test {
namespace {

using Kind = WsClient::Event::Kind;

// These are two-byte control messages compared byte for byte. The relay sends kPhoneConnected and
// kPhoneDisconnected to the computer. The computer sends kPing, which passes on to the phone, and
// kDisconnectPhone, which the relay takes for itself.
const std::string kPhoneConnected = bytes({0x00, 0x10});
const std::string kPhoneDisconnected = bytes({0x00, 0x11});
const std::string kPing = bytes({0x00, 0x02});
const std::string kDisconnectPhone = bytes({0x00, 0x12});

// A Secure-looking frame that carries its number, so order shows.
std::string frame(std::uint32_t n, std::size_t size = 200) {
  // The frame is never shorter than 6 bytes, so the two leading bytes and the four-byte number
  // always fit. A requested size below 6 still gives exactly 6.
  std::string f(std::max<std::size_t>(size, 6), '\0');
  f[0] = 0x01;
  f[1] = 0x02;
  // Stores n little-endian in bytes 2 to 5. For example, n = 258 gives the bytes 02 01 00 00.
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  // The filler depends on both n and the position, so two frames of equal size differ past the
  // header too. For n = 1, byte 6 is (31 + 6) & 0xff = 37.
  for (std::size_t i = 6; i < f.size(); ++i) f[i] = static_cast<char>((n * 31 + i) & 0xff);
  return f;
}

// Each test starts its own relay with start() and talks to it through loop_. relay_ stays empty
// until start() is called, so every helper that reads relay_->port() must run after it.
class RelayTest : public ::testing::Test {
 protected:
  // The default device token for registration and sockets. TearDown checks that it never appears
  // in the relay's log.
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

  // emplace launches the relay process with these extra arguments. Calling start again would
  // destroy the running relay first.
  void start(const std::vector<std::string>& args = {}) { relay_.emplace(args); }

  // Parses with exceptions turned off, so a body that is not JSON gives a discarded value instead
  // of throwing. The two EXPECTs record a failed request or a wrong content type without stopping
  // the test.
  nlohmann::json get_json(const std::string& target) {
    const HttpReply reply = https_request(loop_, relay_->port(), target);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.content_type, "application/json");
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // Registers machine-1 with the given token and returns the channel name, or an empty string when
  // the reply has none. A nonzero errorCode fails the test and prints the whole document.
  std::string register_channel(const std::string& token = kToken) {
    const nlohmann::json doc =
        get_json("/newChannel?id=machine-1&ver=" + std::string(kVersion) + "&token=" + token);
    EXPECT_EQ(doc.value("errorCode", -1), 0) << doc.dump();
    return doc.value("channel", "");
  }

  // Builds the socket target with id and token percent-encoded. Only the phone path gets a urlTime
  // parameter; the computer path never does.
  WsClient::OpenResult open(const std::string& path, const std::string& id,
                            const std::string& token) {
    return WsClient::open(loop_, relay_->port(),
                          path + "?id=" + percent_encode(id) + "&token=" + percent_encode(token) +
                              (path == "/channelByPhone" ? "&urlTime=1700000000000" : ""));
  }

  // Opens the computer's socket. On refusal the expectation fails with the error text, and the
  // returned pointer is null.
  std::unique_ptr<WsClient> computer(const std::string& id, const std::string& token = kToken) {
    auto r = open("/channel", id, token);
    EXPECT_TRUE(r.client) << r.error;
    return std::move(r.client);
  }

  // Opens the phone's socket the same way. On refusal it reports the error and returns a null
  // pointer.
  std::unique_ptr<WsClient> phone(const std::string& id, const std::string& token = kToken) {
    auto r = open("/channelByPhone", id, token);
    EXPECT_TRUE(r.client) << r.error;
    return std::move(r.client);
  }

  // The next event must be this message.
  static void expect_message(WsClient& c, const std::string& data, const char* what) {
    // Takes the next event with next()'s default wait. An ASSERT here returns only from this
    // helper, so the calling test carries on after a failure.
    const auto e = c.next();
    ASSERT_TRUE(e) << "nothing arrived, expected " << what;
    ASSERT_EQ(e->kind, Kind::Message) << what << ": " << e->error << " close " << e->code;
    // The bytes are compared as hex strings so that a failure prints exactly which bytes differ.
    EXPECT_EQ(hex_of(e->data), hex_of(data)) << what;
  }

  // The next event must be the relay's close with this code.
  static void expect_close(WsClient& c, std::uint16_t code) {
    // The wait is 60 seconds because some closes, such as the idle timeout, come only after the
    // relay's own timer fires.
    const auto e = c.next(std::chrono::seconds(60));
    ASSERT_TRUE(e) << "no close " << code;
    ASSERT_EQ(e->kind, Kind::Closed) << "got " << hex_of(e->data) << e->error;
    EXPECT_EQ(e->code, code);
  }

  // The phone's opening target for a raw client.
  static std::string raw_phone_target(const std::string& id) {
    // The raw TLS tests write their own upgrade request and use this target. The id and kToken go
    // in without percent-encoding, and urlTime is fixed at 1.
    return "/channelByPhone?id=" + id + "&token=" + kToken + "&urlTime=1";
  }

  // Reads until the server's close frame; its code in hex ("" when none came).
  static std::string close_code_of(RawTlsClient& raw, std::chrono::milliseconds timeout = 5s) {
    // Returns true once the last parsed server frame is a close (opcode 0x8), so reading stops at
    // the close frame.
    const auto closed = [](const std::string& r) {
      const auto f = server_frames(r);
      return !f.empty() && f.back().opcode == 0x8;
    };
    // An empty result means no close arrived before the timeout. Otherwise the first two payload
    // bytes are the big-endian close code; for example, 1002 comes back as "03ea".
    if (!raw.read_until(closed, timeout)) return "";
    return hex_of(server_frames(raw.received()).back().payload.substr(0, 2));
  }

  // Nothing arrives for a while.
  static void expect_quiet(WsClient& c, std::chrono::milliseconds wait = 300ms) {
    // Passes only when no event at all arrives within the wait. The streamed text is built only on
    // failure, when e holds an event.
    const auto e = c.next(wait);
    EXPECT_FALSE(e) << "unexpected event: " << hex_of(e->data) << " close " << e->code;
  }

  // Runs after every test. Tests that never start a relay skip the log check.
  void TearDown() override {
    if (relay_) {
      // No device token ever reaches the log.
      EXPECT_EQ(relay_->log().find(kToken), std::string::npos) << relay_->log();
    }
  }

  // This is the client-side loop that every helper uses. relay_ is declared after it, so the relay
  // process is torn down before the loop.
  ClientLoop loop_;
  std::optional<RelayProcess> relay_;
};

// ---------------------------------------------------------------------------
// Registration

TEST_F(RelayTest, RegistrationGivesEachTokenItsOwnStableChannel) {
  start();
  const HttpReply reply = https_request(
      loop_, relay_->port(), "/newChannel?id=m&ver=" + std::string(kVersion) + "&token=" + kToken);
  // A plain GET with a token succeeds with status 200 and a JSON body.
  ASSERT_EQ(reply.status, 200u) << reply.error;
  // The reply is the NewChannel document and never echoes a token.
  EXPECT_EQ(reply.body.find(kToken), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(reply.body);
  const std::string channel = doc.at("channel");
  // Channel names are 24 characters long. The flood test later builds a well-formed but
  // unregistered name of that same length.
  EXPECT_EQ(channel.size(), 24u);
  EXPECT_EQ(doc.at("errorCode"), 0);
  EXPECT_EQ(doc.at("dailyDurationQuota"), 0);
  EXPECT_EQ(doc.at("dailyDataUsageQuota"), 0);
  EXPECT_EQ(doc.at("dailyImageDataUsageQuota"), 0);

  // The same token gives back the same channel, and another token gets a different one, so a
  // channel follows its token.
  EXPECT_EQ(register_channel(), channel) << "same token, same channel";
  EXPECT_NE(register_channel("fedcba9876543210fedcba9876543210"), channel);

  // Without a token the relay still answers with JSON, but with a nonzero errorCode, a reason and
  // no channel.
  const nlohmann::json refused = get_json("/newChannel?id=m&ver=" + std::string(kVersion));
  EXPECT_NE(refused.value("errorCode", 0), 0);
  EXPECT_FALSE(refused.value("reason", "").empty());
  EXPECT_EQ(refused.value("channel", ""), "");
}

// ---------------------------------------------------------------------------
// Channel rules

TEST_F(RelayTest, PhoneConnectedReachesTheComputerBeforeThePhonesMessages) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto ph = phone(id);
  // A message shaped like a HELLO: three header bytes followed by 32 bytes of 0x07. The test
  // checks only that it arrives intact and after PhoneConnected.
  const std::string hello = bytes({0x00, 0x01, 0x01}) + std::string(32, '\x07');
  ph->send(hello);
  ph->send(frame(1));
  // The phone sent both messages before the test read anything, so the relay must have queued
  // PhoneConnected ahead of them.
  expect_message(*pc, kPhoneConnected, "PhoneConnected");
  expect_message(*pc, hello, "the phone's HELLO");
  expect_message(*pc, frame(1), "the phone's frame");

  // The computer's frames, its keepalive Ping included, reach the phone
  // unchanged.
  pc->send(kPing);
  // This frame is 1000 bytes, larger than the default 200, and must still arrive unchanged.
  pc->send(frame(2, 1000));
  expect_message(*ph, kPing, "the computer's Ping");
  expect_message(*ph, frame(2, 1000), "the computer's frame");

  // Destroying the client ends the phone's socket, and the relay reports this to the computer.
  ph.reset();
  expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected");
}

TEST_F(RelayTest, ReplacedPhoneIsClosedWith4003AndItsGoodbyeComesFirst) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto first = phone(id);
  expect_message(*pc, kPhoneConnected, "first PhoneConnected");

  // The second phone sends at once, so the ordering checks below cover a message that races with
  // the replacement.
  auto second = phone(id);
  second->send(frame(7));
  // The first phone hears 4003. The computer then sees the first phone leave, then the second one
  // arrive, and only after that the second phone's frame.
  expect_close(*first, 4003);
  expect_message(*pc, kPhoneDisconnected, "the first phone's PhoneDisconnected");
  expect_message(*pc, kPhoneConnected, "the second phone's PhoneConnected");
  expect_message(*pc, frame(7), "the second phone's frame");

  // From now on the computer's traffic goes only to the replacement phone.
  pc->send(frame(8));
  expect_message(*second, frame(8), "frame to the second phone");
}

TEST_F(RelayTest, ComputerLeavingClosesThePhoneWith4004) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto ph = phone(id);
  expect_message(*pc, kPhoneConnected, "PhoneConnected");
  // The computer's socket ends through drop(), and the phone's close with 4004 follows.
  pc->drop();
  expect_close(*ph, 4004);
}

TEST_F(RelayTest, NewComputerReplacesTheOldOneAndItsPhone) {
  start();
  const std::string id = register_channel();
  auto old_pc = computer(id);
  auto ph = phone(id);
  expect_message(*old_pc, kPhoneConnected, "PhoneConnected");

  // A second computer on the same channel closes the old computer with 4003 and its phone with
  // 4004. A fresh phone then attaches to the new computer.
  auto new_pc = computer(id);
  expect_close(*old_pc, 4003);
  expect_close(*ph, 4004);
  auto again = phone(id);
  expect_message(*new_pc, kPhoneConnected, "PhoneConnected on the new computer");
}

TEST_F(RelayTest, PhoneWithoutComputerIsClosedWith4002) {
  start();
  const std::string id = register_channel();
  // Registered, but no computer socket yet.
  auto early = phone(id);
  // A registered channel with no computer socket closes a phone with 4002.
  expect_close(*early, 4002);

  // After the computer has come and gone.
  auto pc = computer(id);
  // The Ping and flush make sure the computer's socket was fully taken up before it goes. The late
  // phone then meets a channel whose computer has left, not one still opening.
  pc->send(kPing);
  ASSERT_TRUE(pc->flush());
  pc.reset();
  auto late = phone(id);
  expect_close(*late, 4002);
}

// A computer that starts with a new device token names the old one when it
// registers; a phone that still holds the old pairing is told so at once
// (4006) instead of waiting for a computer that will not come back there.
// Only the old token can do that: naming any other token, or none, leaves
// a channel as it was.
TEST_F(RelayTest, APhoneOfAPairingTheComputerGaveUpIsClosedWith4006) {
  start();
  const std::string new_token = "11111111111111111111111111111111";
  const std::string other_token = "22222222222222222222222222222222";
  const std::string old_channel = register_channel(kToken);
  auto pc = computer(old_channel);
  pc->send(kPing);
  ASSERT_TRUE(pc->flush());
  pc.reset();

  // Someone without the old token cannot give its channel up.
  const nlohmann::json stranger =
      get_json("/newChannel?id=machine-1&ver=" + std::string(kVersion) + "&token=" + other_token +
               "&prev=33333333333333333333333333333333");
  // The stranger's own registration succeeds. Its prev has no effect, so a phone on the old
  // channel still gets 4002, not 4006.
  EXPECT_EQ(stranger.value("errorCode", -1), 0);
  auto waiting = phone(old_channel);
  expect_close(*waiting, 4002);

  // Registering the new token with prev set to the old token marks the old channel. The reply is a
  // different channel, because the token differs.
  const nlohmann::json doc = get_json("/newChannel?id=machine-1&ver=" + std::string(kVersion) +
                                      "&token=" + new_token + "&prev=" + kToken);
  ASSERT_EQ(doc.value("errorCode", -1), 0) << doc.dump();
  const std::string new_channel = doc.value("channel", "");
  EXPECT_NE(new_channel, old_channel);
  auto new_pc = computer(new_channel, new_token);

  // While the new computer is online, a phone on the old channel is closed with 4006.
  auto told = phone(old_channel);
  expect_close(*told, 4006);
  // The new pairing is untouched.
  auto ph = phone(new_channel, new_token);
  expect_message(*new_pc, kPhoneConnected, "PhoneConnected on the new channel");

  // A computer back on the old channel (it holds that token) ends the mark.
  auto back = computer(old_channel);
  auto again = phone(old_channel);
  expect_message(*back, kPhoneConnected, "PhoneConnected on the old channel");
  back.reset();
  expect_close(*again, 4004);
  auto later = phone(old_channel);
  expect_close(*later, 4002);

  // TearDown looks only for kToken, so the new token's absence from the log is checked here.
  EXPECT_EQ(relay_->log().find(new_token), std::string::npos) << relay_->log();
}

TEST_F(RelayTest, SilentSocketsAreClosedWith4005) {
  // With --idle-timeout set to 1, the relay closes sockets that stay silent. expect_close waits up
  // to 60 seconds for that.
  start({"--idle-timeout", "1"});
  const std::string id = register_channel();
  auto pc = computer(id);
  auto ph = phone(id);
  expect_message(*pc, kPhoneConnected, "PhoneConnected");

  // The computer keeps talking; the phone only listens.
  std::optional<WsClient::Event> phone_end;
  // The computer sends a Ping on every pass, so it stays active while the phone, which only
  // receives, goes silent. The loop gives up after 60 seconds.
  const auto started = std::chrono::steady_clock::now();
  while (!phone_end && std::chrono::steady_clock::now() - started < 60s) {
    pc->send(kPing);
    // Drains every event queued for the phone: the first wait is 200ms and later ones 1ms. Any
    // event that is not a message is kept as the phone's end.
    for (auto e = ph->next(200ms); e; e = ph->next(1ms)) {
      if (e->kind != Kind::Message) phone_end = e;
    }
  }
  ASSERT_TRUE(phone_end);
  EXPECT_EQ(phone_end->kind, Kind::Closed);
  EXPECT_EQ(phone_end->code, 4005);
  // Only after the phone is gone does the loop stop sending Pings, so the computer then falls
  // silent and gets the same 4005.
  expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected after the idle phone");

  // Then the computer falls silent too.
  expect_close(*pc, 4005);
}

TEST_F(RelayTest, DisconnectPhoneClosesThePhoneWith1000AndIsNotPassedOn) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto ph = phone(id);
  expect_message(*pc, kPhoneConnected, "PhoneConnected");

  // The relay takes kDisconnectPhone for itself. The computer then hears PhoneDisconnected and
  // keeps its socket.
  pc->send(kDisconnectPhone);
  expect_close(*ph, 1000);  // the first event: the frame itself never arrived
  expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected");

  // The computer's socket stays open for the next phone.
  auto next = phone(id);
  expect_message(*pc, kPhoneConnected, "PhoneConnected of the next phone");
  pc->send(frame(3));
  expect_message(*next, frame(3), "frame to the next phone");
}

TEST_F(RelayTest, WrongChannelOrTokenIsRefusedBeforeTheSocketOpens) {
  start();
  const std::string id = register_channel();
  // A second registered channel, so the test can try a valid token on the wrong channel.
  const std::string other = register_channel("fedcba9876543210fedcba9876543210");
  auto pc = computer(id);

  struct Case {
    const char* path;
    std::string id;
    std::string token;
    unsigned status;
  };
  // A token that differs from kToken only in its last character gets 403, as does kToken on
  // another token's channel or an unknown channel. An empty token gets 400 and an unknown path
  // gets 404.
  const std::vector<Case> cases = {
      {"/channelByPhone", id, "0123456789abcdef0123456789abcdee", 403},
      {"/channelByPhone", other, kToken, 403},
      {"/channelByPhone", id, "", 400},
      {"/channel", id, "0123456789abcdef0123456789abcdee", 403},
      {"/channel", "not-a-channel", kToken, 403},
      {"/nowhere", id, kToken, 404},
  };
  // Each attempt must fail at the HTTP stage with the listed status, leaving r.client null.
  for (const Case& c : cases) {
    const auto r = open(c.path, c.id, c.token);
    EXPECT_FALSE(r.client) << c.path << " " << c.id;
    EXPECT_EQ(r.http_status, c.status) << c.path << " " << c.id << " " << c.token;
  }
  // None of them disturbed the channel.
  expect_quiet(*pc);
  auto ph = phone(id);
  expect_message(*pc, kPhoneConnected, "PhoneConnected of the right phone");
}

TEST_F(RelayTest, TenThousandFramesKeepTheirOrderBothWays) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto ph = phone(id);
  expect_message(*pc, kPhoneConnected, "PhoneConnected");

  // Both sides send all 10000 frames before anything is read, so the relay has to buffer and
  // interleave both directions.
  constexpr std::uint32_t kFrames = 10000;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    // Sizes cycle through 6 to 405 bytes. For example, i = 11 gives 6 + 407 % 400 = 13. Phone
    // frames are numbered from kFrames up, so the two streams never share a number.
    pc->send(frame(i, 6 + (i * 37) % 400));
    ph->send(frame(kFrames + i, 6 + (i * 53) % 400));
  }
  std::uint32_t at_phone = 0;
  std::uint32_t at_pc = 0;
  bool in_order = true;
  // Drains whatever has arrived without waiting and compares each event with the frame expected at
  // that position. It ends the run early once any frame is out of order.
  const auto done = [&] {
    while (auto e = ph->next(0ms)) {
      in_order = in_order && e->kind == Kind::Message &&
                 e->data == frame(at_phone, 6 + (at_phone * 37) % 400);
      ++at_phone;
    }
    while (auto e = pc->next(0ms)) {
      in_order = in_order && e->kind == Kind::Message &&
                 e->data == frame(kFrames + at_pc, 6 + (at_pc * 53) % 400);
      ++at_pc;
    }
    return !in_order || (at_phone >= kFrames && at_pc >= kFrames);
  };
  ClientLoop& loop = loop_;
  // run_until keeps the client loop turning until done() returns true or 60 seconds pass.
  ASSERT_TRUE(loop.run_until(done, std::chrono::seconds(60)));
  EXPECT_TRUE(in_order) << "phone got " << at_phone << ", computer got " << at_pc;
  EXPECT_EQ(at_phone, kFrames);
  EXPECT_EQ(at_pc, kFrames);
}

TEST_F(RelayTest, MessagesUpToTheLimitPassAndLargerOnesEndTheSocket) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto ph = phone(id);
  expect_message(*pc, kPhoneConnected, "PhoneConnected");

  // A message of exactly kMaxMessageBytes with a two-byte header. Scattered bytes are set so that
  // a truncated or shifted copy would not compare equal.
  std::string image(kMaxMessageBytes, '\0');
  image[0] = 0x01;
  image[1] = 0x01;
  for (std::size_t i = 2; i < image.size(); i += 4093) image[i] = static_cast<char>(i & 0xff);
  ph->send(image);
  // 64 MiB through TLS twice: generous on a loaded machine.
  const auto e = pc->next(std::chrono::seconds(120));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->kind, Kind::Message);
  // Compared with == rather than hex_of, so a failure does not print the whole message.
  EXPECT_TRUE(e->data == image) << "the largest message arrives unchanged";

  // One byte over the limit: the phone's socket closes with 1009, and the computer hears that the
  // phone left.
  image.push_back('\x01');
  ph->send(std::move(image));
  expect_close(*ph, 1009);
  expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected after the oversized message");
}

// A client's bytes as the WebSocket protocol lets it send them: the first
// frames in the same write as its opening request (they must survive the
// socket's move to its channel's loop), a message in fragments with a ping
// between them, a text message (not part of the protocol: dropped), and the
// closing handshake.
TEST_F(RelayTest, RawClientFramesAreTakenAsTheWebSocketProtocolSays) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto raw = RawTlsClient::open(loop_, relay_->port());
  ASSERT_TRUE(raw);
  const std::string target = raw_phone_target(id);
  // All of this goes in the same write as the upgrade request. The sequence is binary with FIN, a
  // binary start without FIN, a ping, the continuation with FIN, a text message, and a binary
  // frame of 70000 bytes. That last frame needs the 64-bit length form.
  ASSERT_TRUE(raw->send(upgrade_request(target) + client_frame(0x82, frame(1)) +
                        client_frame(0x02, "hello, ") + client_frame(0x89, "are you there") +
                        client_frame(0x80, "world") + client_frame(0x81, "not a frame") +
                        client_frame(0x82, frame(2, 70000))));
  expect_message(*pc, kPhoneConnected, "PhoneConnected");
  expect_message(*pc, frame(1), "the frame that came with the opening request");
  // The two fragments arrive as one message. The ping between them is not passed on, and the text
  // message is skipped.
  expect_message(*pc, "hello, world", "the message in two fragments");
  expect_message(*pc, frame(2, 70000), "the frame after the text message");

  // Each call parses every server frame from the start of what has been received so far.
  const auto frames_of = [](const std::string& r) { return server_frames(r); };
  // Waits for the first server frame; the bytes before it are the 101 upgrade reply.
  ASSERT_TRUE(raw->read_until([&](const std::string& r) { return !frames_of(r).empty(); }));
  EXPECT_TRUE(raw->received().starts_with("HTTP/1.1 101 ")) << raw->received().substr(0, 40);
  // The ping's payload comes back in a pong (opcode 0xA).
  EXPECT_EQ(frames_of(raw->received())[0].opcode, 0xA);
  EXPECT_EQ(frames_of(raw->received())[0].payload, "are you there") << "the pong";

  // The client's close code comes back, and the computer hears the phone
  // left.
  ASSERT_TRUE(raw->send(client_frame(0x88, bytes({0x03, 0xe8}))));
  ASSERT_TRUE(raw->read_until([&](const std::string& r) { return frames_of(r).size() >= 2; }));
  EXPECT_EQ(frames_of(raw->received())[1].opcode, 0x8);
  EXPECT_EQ(hex_of(frames_of(raw->received())[1].payload), "03e8");
  expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected");
}

// A text message is no frame of the protocol and is dropped unread, but it
// counts against the message limit like any other: its fragments add up.
TEST_F(RelayTest, AnEndlessTextMessageEndsThePhoneSocketWith1009) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  auto raw = RawTlsClient::open(loop_, relay_->port());
  ASSERT_TRUE(raw);
  // The first fragment within the limit, then the head of one that goes
  // past it: its payload need not follow.
  std::string next_head = bytes({0x00, 0xff});
  // There are two fragments. The first holds kMaxMessageBytes / 2 + 1 bytes of text and is within
  // the limit. The next head announces kMaxMessageBytes / 2 more, one byte too many in total, so
  // the relay can decide from the head alone.
  const std::uint64_t length = kMaxMessageBytes / 2;
  // 0x00 is a continuation without FIN, and 0xff is the mask bit plus 127, meaning an eight-byte
  // big-endian length follows. The four mask bytes come after it.
  for (int i = 7; i >= 0; --i) next_head.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  next_head += "mask";
  ASSERT_TRUE(raw->send(upgrade_request(raw_phone_target(id)) +
                        client_frame(0x01, std::string(kMaxMessageBytes / 2 + 1, 't')) +
                        next_head));
  // "03f1" is 1009, the same close as for an oversized binary message.
  EXPECT_EQ(close_code_of(*raw, 60s), "03f1");
  expect_message(*pc, kPhoneConnected, "PhoneConnected");
  expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected");
}

TEST_F(RelayTest, BrokenFramesEndThePhoneSocketWith1002) {
  struct Case {
    const char* what;
    std::string frame;
  };
  // Each case breaks a WebSocket rule. The cases are: no mask, a reserved bit, a continuation with
  // nothing to continue, a new message in the middle of a fragmented one, a reserved opcode, a
  // ping without FIN, a ping over 125 bytes, and a close payload of one byte.
  const Case cases[] = {
      {"an unmasked frame", client_frame(0x82, frame(1), false)},
      {"a reserved bit", client_frame(0xC2, frame(1))},
      {"a continuation without a message", client_frame(0x80, frame(1))},
      {"a new message inside a fragmented one", client_frame(0x02, "a") + client_frame(0x82, "b")},
      {"a reserved opcode", client_frame(0x83, frame(1))},
      {"a fragmented ping", client_frame(0x09, "p")},
      {"a ping longer than 125 bytes", client_frame(0x89, std::string(126, 'p'))},
      {"a close frame of one byte", client_frame(0x88, "x")},
  };
  start();
  const std::string id = register_channel();
  auto pc = computer(id);
  // Each case gets a fresh raw connection. The computer must see that phone connect and leave
  // before the next case starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = RawTlsClient::open(loop_, relay_->port());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->send(upgrade_request(raw_phone_target(id)) + c.frame));
    // "03ea" is 1002.
    EXPECT_EQ(close_code_of(*raw), "03ea") << hex_of(raw->received());
    expect_message(*pc, kPhoneConnected, "PhoneConnected");
    expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected");
  }
  // No stray events may be left after the last case.
  expect_quiet(*pc);
}

// Every ping earns a pong that waits for the client. One that pings and never
// reads must stop being read from once its pongs pile up, or the relay would
// keep them all in memory until the write stall ends the socket.
TEST_F(RelayTest, APhoneThatPingsAndNeverReadsIsNoLongerRead) {
  start();
  const std::string id = register_channel();
  auto pc = computer(id);

  // A plain socket with OpenSSL on top, instead of RawTlsClient, so the test can shrink the
  // receive buffer and use blocking calls with a 3-second timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A 64 KiB receive buffer that this client never drains, so the relay's pongs fill it quickly.
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval wait{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(relay_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // The relay's certificate is checked against the test CA, and localhost is sent as the server
  // name.
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), TestPki::get().ca_file.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  ASSERT_EQ(SSL_connect(ssl.get()), 1);

  const std::string target = raw_phone_target(id);
  std::string burst = upgrade_request(target);
  // Each ping has a 125-byte payload, the most a control frame may carry, so each one asks the
  // relay for a pong of that size.
  const std::string ping = client_frame(0x89, std::string(125, 'p'));
  std::size_t sent = 0;
  // 256 MiB: the bound on how much this client writes before the test gives up waiting for the
  // relay to stop reading.
  constexpr std::size_t kUnbounded = 256u << 20;
  bool blocked = false;
  while (sent < kUnbounded) {
    while (burst.size() < 64 * 1024) burst += ping;
    // On this blocking socket, SSL_write returns 0 or less once the 3-second send timeout expires.
    // That happens when the relay has stopped reading and the buffers are full.
    const int n = SSL_write(ssl.get(), burst.data(), static_cast<int>(burst.size()));
    if (n <= 0) {
      blocked = true;  // the send timed out: the relay stopped reading
      break;
    }
    sent += static_cast<std::size_t>(n);
    burst.clear();
  }
  EXPECT_TRUE(blocked) << "the relay read " << (sent >> 20)
                       << " MiB of pings from a client that reads nothing";
  ::close(fd);
  expect_message(*pc, kPhoneConnected, "PhoneConnected");
  expect_message(*pc, kPhoneDisconnected, "PhoneDisconnected");
}

// ---------------------------------------------------------------------------
// Link shortener

// The pairing link of `channel` as the program builds it.
std::string phone_link(const std::string& channel, const std::string& token, int t = 1) {
  // The link holds the origin, the page path, the channel, the percent-encoded token, the relay's
  // socket address and t. Different values of t give distinct links for one channel.
  return std::string(RelayProcess::kOrigin) + "/quillBOARD/phone/phone.html?id=" + channel +
         "&token=" + percent_encode(token) +
         "&ws=wss%3A%2F%2Flocalhost%2FchannelByPhone&t=" + std::to_string(t) + "&lang=en&h=AbCd";
}

// Builds the shortener request for url, carrying the check value that shortener_check_value
// computes from the machine key and the url.
std::string shorten_target(const std::string& machine, const std::string& url) {
  return "/s/new?key=" + percent_encode(machine) + "&url=" + percent_encode(url) +
         "&h=" + percent_encode(shortener_check_value(machine, url));
}

TEST_F(RelayTest, ShortenerChecksTheLinkAndRedirectsToIt) {
  start();
  const std::string machine = "machine-id-1";
  const std::string channel = register_channel();
  auto pc = computer(channel);
  ASSERT_TRUE(pc);
  const std::string link = phone_link(channel, kToken);
  // Like shorten_target, but with any key, url and check value, so refusals can carry wrong ones.
  const auto request = [&](const std::string& key, const std::string& url, const std::string& h) {
    return get_json("/s/new?key=" + percent_encode(key) + "&url=" + percent_encode(url) +
                    "&h=" + percent_encode(h));
  };

  struct Refusal {
    const char* why;
    std::string url;
    std::string h;
  };
  // The page path on another host, refused even with a matching check value.
  const std::string foreign = "https://phish.example/quillBOARD/phone/phone.html?x=1";
  const std::string other_token = "fedcba9876543210fedcba9876543210";
  const std::string idle_channel = register_channel(other_token);
  // Links with a matching check value that must still be refused: the channel has no computer, the
  // token does not match the live channel, or no channel is named.
  const std::vector<std::pair<const char*, std::string>> unlinked = {
      {"a channel with no computer on it", phone_link(idle_channel, other_token)},
      {"the live channel with another token", phone_link(channel, other_token)},
      {"no channel named", std::string(RelayProcess::kOrigin) +
                               "/quillBOARD/phone/phone.html?token=" + kToken + "&t=1"},
  };
  // Links refused for their check value (wrong, for another link, or missing) or for their host.
  std::vector<Refusal> refusals = {
      {"wrong check value", link, "0000"},
      {"check value of another link", link + "x", shortener_check_value(machine, link)},
      {"link outside the phone page", foreign, shortener_check_value(machine, foreign)},
      {"no check value", link, ""},
  };
  for (const auto& [why, url] : unlinked)
    refusals.push_back({why, url, shortener_check_value(machine, url)});
  // Every refusal answers with a status other than ok and a nonempty reason.
  for (const Refusal& r : refusals) {
    const nlohmann::json doc = request(machine, r.url, r.h);
    EXPECT_NE(doc.value("status", ""), "ok") << r.why;
    EXPECT_FALSE(doc.value("reason", "").empty()) << r.why;
  }

  // The real link with its proper check value is accepted and comes back as a path under /s/.
  const nlohmann::json made = request(machine, link, shortener_check_value(machine, link));
  ASSERT_EQ(made.value("status", ""), "ok") << made.dump();
  const std::string path = made.value("url", "");
  ASSERT_TRUE(path.starts_with("/s/")) << path;

  // The short path redirects with 302 to exactly the original link. An unknown id and an encoded
  // ".." both give 404.
  const HttpReply redirect = https_request(loop_, relay_->port(), path);
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(redirect.location, link);
  EXPECT_EQ(https_request(loop_, relay_->port(), "/s/AAAAAAAAAA").status, 404u);
  EXPECT_EQ(https_request(loop_, relay_->port(), "/s/%2e%2e").status, 404u);

  // The channel keeps its newest few links; the oldest makes room.
  std::vector<std::string> paths = {path};
  // Three more links for the same channel, made distinct by t = 2 to 4. After them the first path
  // must be gone and the other three must still redirect.
  for (int t = 2; t <= 4; ++t) {
    const nlohmann::json more = get_json(shorten_target(machine, phone_link(channel, kToken, t)));
    ASSERT_EQ(more.value("status", ""), "ok") << more.dump();
    paths.push_back(more.value("url", ""));
  }
  EXPECT_EQ(https_request(loop_, relay_->port(), paths[0]).status, 404u);
  for (std::size_t i = 1; i < paths.size(); ++i)
    EXPECT_EQ(https_request(loop_, relay_->port(), paths[i]).status, 302u) << i;

  // The links go with the computer.
  pc.reset();
  // The links go some time after the computer leaves. The test polls the newest one for up to 500
  // × 10ms = 5 seconds before checking all of them.
  for (int tries = 0; tries < 500; ++tries) {
    if (https_request(loop_, relay_->port(), paths.back()).status == 404u) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const std::string& p : paths)
    EXPECT_EQ(https_request(loop_, relay_->port(), p).status, 404u);
}

// A client at each of 101 addresses asks for as many short links as it
// can: for channels it holds and for channels it does not. A store that
// made room with the oldest links of all would lose the victim's.
TEST_F(RelayTest, AFloodFromManyAddressesLeavesALiveChannelsLinkWorking) {
  // --max-links 20 sets a cap far below the 2626 requests of the flood: 101 addresses × 26
  // targets.
  start({"--max-links", "20"});
  const std::string machine = "victim-machine";
  const std::string victim = register_channel();
  auto victim_pc = computer(victim);
  ASSERT_TRUE(victim_pc);
  const nlohmann::json made = get_json(shorten_target(machine, phone_link(victim, kToken)));
  ASSERT_EQ(made.value("status", ""), "ok") << made.dump();
  const std::string victim_path = made.value("url", "");

  // The attacker's own live channels, and links for them and for others.
  std::vector<std::unique_ptr<WsClient>> attacker_pcs;
  std::vector<std::string> targets;
  // Eight other live channels, each asked for three links. Two more targets follow: a 24-character
  // channel that was never registered, and a bare page link.
  for (int i = 0; i < 8; ++i) {
    const std::string token = fmt::format("attacker-token-{:02}-0123456789abcdef", i);
    const std::string channel = register_channel(token);
    attacker_pcs.push_back(computer(channel, token));
    for (int t = 0; t < 3; ++t)
      targets.push_back(shorten_target("x", phone_link(channel, token, t)));
  }
  targets.push_back(shorten_target("x", phone_link(std::string(24, 'a'), kToken)));
  targets.push_back(
      shorten_target("x", std::string(RelayProcess::kOrigin) + "/quillBOARD/phone/phone.html"));

  // A curl config file in which each url line is followed by output = /dev/null, so one curl run
  // sends every target and discards the replies.
  qb::test::TempDir dir;
  const std::string list = (dir.path() / "urls").string();
  {
    std::ofstream out(list);
    for (const std::string& t : targets)
      out << "url = \"https://127.0.0.1:" << relay_->port() << t << "\"\noutput = /dev/null\n";
  }
  for (int n = 2; n <= 102; ++n) {
    const std::string from = "127.0.0." + std::to_string(n);
    const auto out = run_process({"curl", "-sS", "--interface", from, "--cacert",
                                  TestPki::get().ca_file.string(), "--noproxy", "*", "-K", list},
                                 60s);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->exit_code, 0) << from << ": " << out->err;
  }

  // After the flood, the victim's link, made before it, must still redirect to the same link.
  const HttpReply redirect = https_request(loop_, relay_->port(), victim_path);
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(redirect.location, phone_link(victim, kToken));
}

// ---------------------------------------------------------------------------
// Phone page files

TEST_F(RelayTest, PhonePageIsServedFromItsFolderAndNothingOutsideIt) {
  qb::test::TempDir site;
  const auto put = [&](const std::filesystem::path& rel, const std::string& text) {
    std::filesystem::create_directories((site.path() / rel).parent_path());
    std::ofstream(site.path() / rel, std::ios::binary) << text;
  };
  // The folder holds the page, two scripts, a dot-file and a symbolic link. secret.txt sits beside
  // the folder, outside it.
  put("phone/phone.html", "<!doctype html><title>phone</title>");
  put("phone/js/vendor/libsodium.js", "var sodium;");
  put("phone/js/vendor/libsodium-wrappers.js", "var wrappers;");
  put("phone/.hidden", "hidden");
  put("secret.txt", "SECRET-OUTSIDE");
  // escape.html is a symbolic link to a file outside the folder, and the relay must answer it with
  // 404.
  std::filesystem::create_symlink(site.path() / "secret.txt", site.path() / "phone/escape.html");
  start({"--phone-dir", (site.path() / "phone").string()});

  struct Case {
    std::string target;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // Served files carry their type with charset, while a missing file or a directory gives 404. Any
  // "..", plain or percent-encoded, gives 400. So do an encoded slash, a dot-file, an encoded NUL
  // and a bad escape.
  const std::vector<Case> cases = {
      {"/quillBOARD/phone/phone.html?id=x&token=y", 200, "text/html; charset=utf-8",
       "<!doctype html><title>phone</title>"},
      {"/quillBOARD/phone/js/vendor/libsodium.js", 200, "text/javascript; charset=utf-8",
       "var sodium;"},
      {"/quillBOARD/phone/js/vendor/libsodium-wrappers.js", 200, "text/javascript; charset=utf-8",
       "var wrappers;"},
      {"/quillBOARD/phone/missing.js", 404, "", ""},
      {"/quillBOARD/phone/js", 404, "", ""},
      {"/quillBOARD/phone/../secret.txt", 400, "", ""},
      {"/quillBOARD/phone/%2e%2e/secret.txt", 400, "", ""},
      {"/quillBOARD/phone/js/%2E%2E/%2E%2E/secret.txt", 400, "", ""},
      {"/quillBOARD/phone/..%2fsecret.txt", 400, "", ""},
      {"/quillBOARD/phone/%2fetc%2fpasswd", 400, "", ""},
      {"/quillBOARD/phone/.hidden", 400, "", ""},
      {"/quillBOARD/phone/escape.html", 404, "", ""},
      {"/quillBOARD/phone/phone.html%00.js", 400, "", ""},
      {"/quillBOARD/phone/%zz", 400, "", ""},
  };
  for (const Case& c : cases) {
    const HttpReply reply = https_request(loop_, relay_->port(), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.error;
    // No reply may contain the outside file's text, whatever its status.
    EXPECT_EQ(reply.body.find("SECRET-OUTSIDE"), std::string::npos) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.content_type, c.content_type) << c.target;
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
  // The folder itself sends the browser on to the page, query and all.
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"/quillBOARD/phone/", "/quillBOARD/phone/phone.html"},
      {"/quillBOARD/phone", "/quillBOARD/phone/phone.html"},
      {"/quillBOARD/phone/?id=x&token=y", "/quillBOARD/phone/phone.html?id=x&token=y"},
  };
  for (const auto& [target, location] : folders) {
    const HttpReply reply = https_request(loop_, relay_->port(), target);
    EXPECT_EQ(reply.status, 302u) << target << " " << reply.error;
    EXPECT_EQ(reply.location, location) << target;
  }
  // POST is refused with 405, while HEAD is answered with 200 like GET.
  EXPECT_EQ(https_request(loop_, relay_->port(), "/quillBOARD/phone/phone.html", "POST").status,
            405u);
  EXPECT_EQ(https_request(loop_, relay_->port(), "/quillBOARD/phone/phone.html", "HEAD").status,
            200u);
}

// A page of the folder runs under the policy the page build wrote beside it,
// with this relay's socket added; a page without a usable one runs no inline
// code. No file of the folder may be shown in another site's frame, and the
// other files (the service worker among them) reach only this origin.
TEST_F(RelayTest, PhonePagesGoWithTheirPolicyAndNoFileInAFrame) {
  qb::test::TempDir site;
  const auto put = [&](const std::string& rel, const std::string& text) {
    std::ofstream(site.path() / rel, std::ios::binary) << text;
  };
  const std::string built =
      "default-src 'self'; script-src 'self' 'sha256-AAAA'; frame-ancestors 'none'; "
      "connect-src 'self' wss://relay.build.example";
  put("phone.html", "<!doctype html><title>phone</title>");
  put("phone.html.csp", built + "\n");
  // The build's relay is this one: its socket is named once.
  put("same.html", "<!doctype html><title>same</title>");
  put("same.html.csp", "default-src 'self'; connect-src 'self' wss://localhost");
  // An operator's file may widen the page's sources, never its framing.
  put("framed.html", "<!doctype html><title>framed</title>");
  // Both frame-ancestors directives, in any letter case, give way to a single frame-ancestors
  // 'none' in the first one's place. The missing connect-src is added with 'self' and this relay's
  // socket.
  put("framed.html.csp", "default-src 'self'; frame-ancestors *; Frame-Ancestors https://x");
  put("bare.html", "<!doctype html><title>bare</title>");
  put("large.html", "<!doctype html><title>large</title>");
  // A policy over 16 KiB and one with a control character are not used. Those pages get the
  // fallback, like bare.html, which has no policy file.
  put("large.html.csp",
      "default-src 'self'; script-src 'sha256-" + std::string(16 * 1024, 'A') + "'");
  put("broken.html", "<!doctype html><title>broken</title>");
  put("broken.html.csp", "default-src *;\x01 script-src 'unsafe-inline'");
  put("sw.js", "self.addEventListener('fetch', () => {});");
  put("manifest.json", "{}");
  start({"--phone-dir", site.path().string()});

  // The fallback allows no inline code and no framing, and connects only to this origin and this
  // relay's socket.
  const std::string fallback =
      "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'; connect-src 'self' wss://localhost";
  const struct {
    std::string target;
    std::string method;
    HeaderList headers;
    std::string policy;
  } cases[] = {
      {"/quillBOARD/phone/phone.html?id=x&token=y", "GET", {}, built + " wss://localhost"},
      {"/quillBOARD/phone/phone.html", "HEAD", {}, built + " wss://localhost"},
      {"/quillBOARD/phone/same.html",
       "GET",
       {},
       "default-src 'self'; connect-src 'self' wss://localhost; frame-ancestors 'none'"},
      {"/quillBOARD/phone/framed.html",
       "GET",
       {},
       "default-src 'self'; frame-ancestors 'none'; connect-src 'self' wss://localhost"},
      {"/quillBOARD/phone/bare.html", "GET", {}, fallback},
      {"/quillBOARD/phone/large.html", "GET", {}, fallback},
      {"/quillBOARD/phone/broken.html", "GET", {}, fallback},
      {"/quillBOARD/phone/sw.js", "GET", {}, "default-src 'self'"},
      {"/quillBOARD/phone/manifest.json", "GET", {}, "default-src 'self'"},
  };
  // Every reply, for GET and for HEAD, carries the expected policy along with DENY framing and
  // nosniff.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.method);
    const HttpReply reply = https_request(loop_, relay_->port(), c.target, c.method);
    ASSERT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.header("Content-Security-Policy"), c.policy);
    EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    // A revalidated copy keeps the same headers.
    const HttpReply again = https_request(loop_, relay_->port(), c.target, c.method, Trust::TestCa,
                                          {{"If-None-Match", reply.etag}});
    // A 304 for the ETag just received must still carry the same policy.
    EXPECT_EQ(again.status, 304u);
    EXPECT_EQ(again.header("Content-Security-Policy"), c.policy);
  }
  // Even a 404 from the folder carries nosniff.
  EXPECT_EQ(https_request(loop_, relay_->port(), "/quillBOARD/phone/missing.html")
                .header("X-Content-Type-Options"),
            "nosniff");
}

// A phone fetches the page and its megabyte of scripts compressed when the
// folder holds ".gz" siblings, and revalidates them by ETag afterwards.
TEST_F(RelayTest, PhonePageGoesCompressedAndRevalidatesByEtag) {
  qb::test::TempDir site;
  const auto put = [&](const std::string& rel, const std::string& bytes) {
    std::ofstream(site.path() / rel, std::ios::binary) << bytes;
  };
  put("phone.html", "<!doctype html>plain");
  put("phone.html.gz", "GZIP-BYTES");
  put("other.js", "var other;");
  start({"--phone-dir", site.path().string()});
  const std::string page = "/quillBOARD/phone/phone.html";

  struct Case {
    std::string target;
    std::string accept_encoding;
    std::string body;
    std::string content_encoding;
  };
  // gzip is matched in any letter case, with spaces around parameters and in any place in the
  // list. "gzipped" and "x-gzip" do not count, and a q of zero, however written, refuses it. A .gz
  // file asked for by name is sent as it is, with no Content-Encoding.
  const Case cases[] = {
      {page, "", "<!doctype html>plain", ""},
      {page, "gzip, deflate, br", "GZIP-BYTES", "gzip"},
      {page, "br;q=1.0, GZip ; q=0.5", "GZIP-BYTES", "gzip"},
      {page, "gzipped, x-gzip", "<!doctype html>plain", ""},
      {page, "deflate, gzip;q=0.8", "GZIP-BYTES", "gzip"},
      {page, "gzip;q=0", "<!doctype html>plain", ""},
      {page, "gzip; q=0.000", "<!doctype html>plain", ""},
      {"/quillBOARD/phone/other.js", "gzip", "var other;", ""},  // no sibling: as it is
      {"/quillBOARD/phone/phone.html.gz", "", "GZIP-BYTES", ""},
  };
  for (const Case& c : cases) {
    const HeaderList headers = c.accept_encoding.empty()
                                   ? HeaderList{}
                                   : HeaderList{{"Accept-Encoding", c.accept_encoding}};
    const HttpReply reply =
        https_request(loop_, relay_->port(), c.target, "GET", Trust::TestCa, headers);
    SCOPED_TRACE(c.target + " / " + c.accept_encoding);
    EXPECT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.content_encoding, c.content_encoding);
    EXPECT_FALSE(reply.etag.empty());
  }

  const HttpReply plain = https_request(loop_, relay_->port(), page);
  const HttpReply packed = https_request(loop_, relay_->port(), page, "GET", Trust::TestCa,
                                         {{"Accept-Encoding", "gzip"}});
  // The plain and gzip replies carry different ETags. The plain tag gives a 304 with an empty
  // body, while an unknown tag gives a full 200.
  EXPECT_NE(plain.etag, packed.etag) << "each representation has its own tag";
  const HttpReply again = https_request(loop_, relay_->port(), page, "GET", Trust::TestCa,
                                        {{"If-None-Match", plain.etag}});
  EXPECT_EQ(again.status, 304u);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(https_request(loop_, relay_->port(), page, "GET", Trust::TestCa,
                          {{"If-None-Match", "\"stale\""}})
                .status,
            200u);
}

// ---------------------------------------------------------------------------
// Certificate

TEST_F(RelayTest, ClientThatDoesNotTrustTheCertificateRefusesToTalk) {
  // Trust::OtherCa makes the client check the relay against a different CA. Both the HTTPS request
  // and the socket then fail in the TLS handshake, and the request's status stays 0.
  start();
  const HttpReply reply =
      https_request(loop_, relay_->port(), std::string("/newChannel?id=m&token=") + kToken, "GET",
                    Trust::OtherCa);
  EXPECT_EQ(reply.status, 0u);
  EXPECT_NE(reply.error.find("TLS handshake"), std::string::npos) << reply.error;

  const auto socket =
      WsClient::open(loop_, relay_->port(), "/channel?id=x&token=y", Trust::OtherCa);
  EXPECT_FALSE(socket.client);
  EXPECT_NE(socket.error.find("TLS handshake"), std::string::npos) << socket.error;
}

// ---------------------------------------------------------------------------
// Command line

TEST(RelayCommandLine, BadInputEndsWithCode2AndOneLine) {
  const TestPki& pki = TestPki::get();
  const std::string cert = pki.chain_file.string();
  const std::string key = pki.key_file.string();
  const std::string origin = "https://relay.example.org";
  // Each case has one flaw: a missing --cert, an http origin, a --listen of localhost:80 or a port
  // above 65535, a zero idle timeout, or a thread count written as 0x4. The others are an unknown
  // option, a missing cert file, the CA file given as the key, and a phone folder that does not
  // exist.
  const std::vector<std::vector<std::string>> cases = {
      {"--key", key, "--public-origin", origin},
      {"--cert", cert, "--key", key, "--public-origin", "http://relay.example.org"},
      {"--cert", cert, "--key", key, "--public-origin", origin, "--listen", "localhost:80"},
      {"--cert", cert, "--key", key, "--public-origin", origin, "--listen", "127.0.0.1:70000"},
      {"--cert", cert, "--key", key, "--public-origin", origin, "--idle-timeout", "0"},
      {"--cert", cert, "--key", key, "--public-origin", origin, "--threads", "0x4"},
      {"--cert", cert, "--key", key, "--public-origin", origin, "--no-such-option"},
      {"--cert", cert + ".missing", "--key", key, "--public-origin", origin},
      {"--cert", cert, "--key", pki.ca_file.string(), "--public-origin", origin},
      {"--cert", cert, "--key", key, "--public-origin", origin, "--phone-dir", "/nonexistent/x"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{QB_RELAY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Never the default port, should a case be accepted after all.
    if (std::ranges::find(args, "--listen") == args.end()) {
      argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    }
    const auto out = qb::run_process(argv, std::chrono::seconds(20));
    ASSERT_TRUE(out) << out.error();
    std::string line;
    for (const auto& a : args) line += a + " ";
    // Each case must end with exit code 2 and exactly one line on stderr, starting with the
    // program name.
    EXPECT_EQ(out->exit_code, 2) << line << "\n" << out->out << out->err;
    EXPECT_TRUE(out->err.starts_with("quillboard-relay: ")) << line << "\n" << out->err;
    EXPECT_EQ(std::ranges::count(out->err, '\n'), 1) << line << "\n" << out->err;
  }
}

TEST(RelayCommandLine, HelpExplainsHowToRunAndPointABuildAtIt) {
  // --help must exit 0 and name every option, the two build defines and the word firewall.
  const auto out = qb::run_process({QB_RELAY_BIN, "--help"}, std::chrono::seconds(20));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  for (const char* needle :
       {"--cert", "--key", "--listen", "--idle-timeout", "--phone-dir", "--public-origin",
        "--threads", "-DQB_RELAY_HOSTS=", "-DQB_RELAY_WEB_ORIGIN=", "firewall"}) {
    EXPECT_NE(out->out.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace qb::relay::test
