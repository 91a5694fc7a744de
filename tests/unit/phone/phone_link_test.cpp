// The phone op dispatcher against a real App: malformed frames, the
// handshake, and what each op does to the App and sends back.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/version.hpp"

#include "phone_link_fixture.hpp"

namespace qb::test {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Takes `a` by value, so the caller's buffer is untouched, and appends `b` after it; for example,
// {0x00, 0x13} followed by the bytes of a URL gives a control frame with its op byte and body.
ps::Bytes concat(ps::Bytes a, const ps::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Malformed frames: each gives its error, and the session survives it.

struct BadFrame {
  // Passed to SCOPED_TRACE, so a failing case reports which one it was.
  const char* name;
  // When true, the loop runs connect() before feeding the frame, then checks that the same session
  // still answers an echo.
  bool with_session;
  // Builds the frame; `keys` is the phone's when a session is up.
  std::function<ps::Bytes(const ps::PhoneKeys* keys)> frame;
  // Compared word for word with FrameResult::error().
  std::string error;
};

// Returns n bytes of 0x5a with the first byte set to `first`. With first = 0x01 the frame carries
// the secure class byte that the "41 bytes" case relies on. The remaining bytes were sealed by no
// key.
ps::Bytes filler(std::size_t n, std::uint8_t first) {
  ps::Bytes b(n, 0x5a);
  // Without this guard, filler(0, x) would write to b[0] of an empty vector.
  if (n > 0) b[0] = first;
  return b;
}

// Each case builds a fresh App and link, so nothing a refused frame leaves behind can reach the
// next case. The config folder set up in SetUp is shared by all cases.
TEST_F(PhoneLinkTest, MalformedFramesAreRefusedWithTheirTexts) {
  // The first eight cases fail before any key is needed. The rest need a live session to get as
  // far as their error.
  const std::vector<BadFrame> cases = {
      {"empty", false, [](auto) { return ps::Bytes{}; }, "empty frame: no class byte"},
      {"control without op", false, [](auto) { return ps::Bytes{0x00}; },
       "control frame carries no op byte"},
      {"unknown control op", false,
       [](auto) {
         // Class byte 0x00 with op 0x04, which the dispatcher reports as unknown; the error prints
         // the op as two lowercase hex digits.
         return ps::Bytes{0x00, 0x04};
       },
       "unknown control op 0x04"},
      {"unknown control op above the table", false,
       [](auto) {
         // Per the case name, this op value lies above every op in the table, so the lookup must
         // not index past its end.
         return ps::Bytes{0x00, 0xfe};
       },
       "unknown control op 0xfe"},
      {"secure of 41 bytes", false, [](auto) { return filler(41, 0x01); },
       "secure frame is 41 bytes, minimum is 42"},
      {"secure without a session", false, [](auto) { return filler(60, 0x01); },
       "a SECURE frame arrived with no session to open it"},
      {"unknown class", false,
       [](auto) {
         // 0x02 is neither the control class 0x00 nor the secure class 0x01 used above.
         return ps::Bytes{0x02, 0x00};
       },
       "unknown frame class 0x02"},
      {"HELLO without a handshake", false, [](auto) { return ps::PhoneHandshake().hello_frame(); },
       "unexpected HELLO: no handshake is in progress"},
      {"secure that does not authenticate", true, [](auto) { return filler(60, 0x01); },
       "frame failed authentication"},
      {"hint changed in transit", true,
       [](const ps::PhoneKeys* k) {
         // The frame is sealed correctly first. Only the hint byte is changed afterwards.
         auto f = ps::seal(*k, ps::kHintMeta, ps::op::kEcho, ps::view("x"));
         // Rewriting the hint after sealing must make authentication fail. That shows the hint is
         // covered by the seal, so it cannot be changed unnoticed in transit.
         f[1] = ps::kHintText;
         return f;
       },
       "frame failed authentication"},
      {"empty plaintext", true,
       [](const ps::PhoneKeys* k) { return ps::seal_plaintext(*k, ps::kHintMeta, {}); },
       "decrypted payload carries no op byte"},
      {"unknown secure op", true,
       [](const ps::PhoneKeys* k) { return ps::seal(*k, ps::kHintMeta, 0x07, {}); },
       "unknown secure op 0x07"},
      {"text not utf-8", true,
       [](const ps::PhoneKeys* k) {
         // "ab" is valid and 0xff can never appear in UTF-8, so the error points at index 2.
         return ps::seal(*k, ps::kHintText, ps::op::kText, ps::view("ab\xff"));
       },
       "TEXT payload is not utf-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"text with a cut-off character", true,
       [](const ps::PhoneKeys* k) {
         // A three-byte character is cut off after its first two bytes, so the error says
         // "incomplete" rather than "invalid", again from index 2.
         return ps::seal(*k, ps::kHintText, ps::op::kText, ps::view("ok\xe2\x82"));
       },
       "TEXT payload is not utf-8: incomplete utf-8 byte sequence from index 2"},
      {"history edit not a list", true,
       [](const ps::PhoneKeys* k) {
         return ps::seal(*k, ps::kHintMeta, ps::op::kSetHistoryList, ps::view(R"({"a":1})"));
       },
       "SET_HISTORY_LIST is not a list of strings: invalid type: map, expected a sequence at "
       "line 1 column 0"},
      {"history edit with a number", true,
       [](const ps::PhoneKeys* k) {
         // The array parses, but its second element is a number; the position in the error is
         // column 6.
         return ps::seal(*k, ps::kHintMeta, ps::op::kSetHistoryList, ps::view(R"(["a",2])"));
       },
       "SET_HISTORY_LIST is not a list of strings: invalid type: integer `2`, expected a string "
       "at line 1 column 6"},
      {"clip deletion not utf-8", true,
       [](const ps::PhoneKeys* k) {
         // 0xc0 0xaf is an overlong encoding, which UTF-8 forbids. The check fails at index 0,
         // before any clip is looked up.
         return ps::seal(*k, ps::kHintText, ps::op::kDelPcClip, ps::view("\xc0\xaf"));
       },
       "DEL_PC_CLIP is not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"phone settings not utf-8", true,
       [](const ps::PhoneKeys* k) {
         // The quoted bytes encode a UTF-16 surrogate, which UTF-8 forbids. The opening quote puts
         // the bad byte at index 1.
         return ps::seal(*k, ps::kHintMeta, ps::op::kSetPhoneSettings,
                         ps::view("\"\xed\xa0\x80\""));
       },
       "phone settings are not utf-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"phone settings not JSON", true,
       [](const ps::PhoneKeys* k) {
         // The text is valid UTF-8 but not JSON. Unlike the list errors, this message carries no
         // position.
         return ps::seal(*k, ps::kHintMeta, ps::op::kSetPhoneSettings, ps::view("{oops"));
       },
       "phone settings are not valid JSON"},
      {"SEQ echo of 7 bytes", true,
       [](const ps::PhoneKeys* k) {
         // A SEQ body needs 8 bytes; seven zero bytes is one too few.
         return ps::seal(*k, ps::kHintMeta, ps::op::kSeq, ps::Bytes(7, 0));
       },
       "SEQ reply is shorter than 8 bytes"},
      {"HELLO after the handshake", true, [](auto) { return ps::PhoneHandshake().hello_frame(); },
       "unexpected HELLO: no handshake is in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding per case gives a new link with no session and empty frame, paste and status
    // queues.
    make_app();
    std::optional<ps::PhoneKeys> keys;
    // Only session cases hand `frame` a non-null key pointer.
    if (c.with_session) keys = connect();
    const auto result = feed(c.frame(keys ? &*keys : nullptr));
    // ASSERT rather than EXPECT, so result.error() is never read on a success value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // next_frame settles pending saves first, so a reply sent later from the saver's thread would
    // also be caught here.
    EXPECT_FALSE(next_frame().has_value()) << "nothing is sent for a refused frame";
    if (keys) {
      // Same keys, same session: the next frame is handled normally.
      ASSERT_TRUE(send_secure(*keys, ps::op::kEcho, "still here"));
      auto reply = next_secure(*keys);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->op, ps::op::kEchoReply);
      EXPECT_EQ(reply->text(), "still here");
    }
  }
}

// Malformed or mismatched HELLOs are refused while the handshake stays pending. The reflected
// HELLO is the exception, as the next comment notes.
TEST_F(PhoneLinkTest, HelloVariantsKeepThePendingHandshake) {
  make_app();
  ASSERT_TRUE(handle_control_op(*host_, *link_, ControlOp::PhoneConnected, {}));
  // The PC's own HELLO is kept so it can be fed back as a reflection further down.
  const auto pc_hello = *next_frame();
  ps::PhoneHandshake phone;
  auto hello = phone.hello_frame();

  auto short_hello = hello;
  // One byte short of the exact HELLO length.
  short_hello.pop_back();
  EXPECT_EQ(feed(short_hello).error(), "malformed HELLO body");
  auto long_hello = hello;
  // One byte too long gives the same error, so the body length must match exactly.
  long_hello.push_back(0);
  EXPECT_EQ(feed(long_hello).error(), "malformed HELLO body");
  auto v2 = hello;
  // The expected message shows that byte 2 is read as the protocol version: 1 is ours, 2 is the
  // peer's.
  v2[2] = 2;
  EXPECT_EQ(feed(v2).error(), "protocol version mismatch: ours 1, theirs 2");
  // Fed back unchanged, the PC's HELLO carries the PC's own public key, and the dispatcher
  // recognises it.
  EXPECT_EQ(feed(pc_hello).error(), "peer public key is our own (reflected HELLO)");
  // The reflected key consumed the handshake: the real HELLO finds none.
  EXPECT_EQ(feed(hello).error(), "unexpected HELLO: no handshake is in progress");
  // No session was ever established, so the link never left relay.
  EXPECT_EQ(app_->link(), LinkState::relay());
}

// Once the frame queue's receiving end is gone, every op that must send returns the closed-socket
// error from the call itself.
TEST_F(PhoneLinkTest, WriterGoneMakesSendsFail) {
  make_app();
  frames_.reset();  // the writer has gone
  // This is the control Ping. Its Pong reply is what fails to send.
  const auto pong = feed(ps::Bytes{0x00, 0x02});
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error(), "the socket is closed");
  // PhoneConnected has to send the PC's HELLO, so it fails in the same way.
  EXPECT_EQ(handle_control_op(*host_, *link_, ControlOp::PhoneConnected, {}).error(),
            "the socket is closed");
}

// ---------------------------------------------------------------------------
// Handshake and control ops

TEST_F(PhoneLinkTest, HandshakeSetsPhoneAndSendsTheSendSwitchFirst) {
  // With sending switched off, the single 0 byte in the first secure frame shows that the current
  // switch value is sent, not a fixed value.
  make_app([](Config& c) { c.send_enable = false; });
  ASSERT_TRUE(handle_control_op(*host_, *link_, ControlOp::PhoneConnected, {}));
  // The link stays relay until the phone's HELLO arrives.
  EXPECT_EQ(app_->link(), LinkState::relay());
  auto pc_hello = next_frame();
  ASSERT_TRUE(pc_hello);
  // Pins the length of the PC's HELLO, so any change to its layout shows up here.
  ASSERT_EQ(pc_hello->size(), 35u);
  ps::PhoneHandshake phone;
  // The phone derives its keys from the PC's HELLO and the shared token. The token-mismatch test
  // below shows that both sides need the same token.
  auto keys = phone.complete(*pc_hello, kTestToken);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(feed(phone.hello_frame()));
  // Only after the phone's HELLO has been fed does the link become phone.
  EXPECT_EQ(app_->link(), LinkState::phone());
  EXPECT_TRUE(log_.has("E2E session established with the phone"));
  auto first = next_secure(*keys);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->op, ps::op::kSetSendEnable);
  EXPECT_EQ(first->hint, ps::kHintMeta);
  // The single byte 0 mirrors the send_enable = false set above.
  EXPECT_EQ(first->payload, ps::Bytes{0});
}

// A new PhoneConnected during a session throws away the old keys at once, before the new handshake
// has finished.
TEST_F(PhoneLinkTest, PhoneConnectedMidSessionDropsTheOldKeys) {
  make_app();
  const auto old_keys = connect();
  ASSERT_TRUE(handle_control_op(*host_, *link_, ControlOp::PhoneConnected, {}));
  EXPECT_EQ(app_->link(), LinkState::relay());
  const auto pc_hello = *next_frame();
  // Between the new PhoneConnected and the phone's reply there is no session at all, so even a
  // frame sealed with the old keys finds nothing to open it.
  EXPECT_EQ(send_secure(old_keys, ps::op::kEcho, "old").error(),
            "a SECURE frame arrived with no session to open it");
  ps::PhoneHandshake phone;
  auto new_keys = phone.complete(pc_hello, kTestToken);
  ASSERT_TRUE(new_keys);
  ASSERT_TRUE(feed(phone.hello_frame()));
  EXPECT_EQ(next_secure(*new_keys)->op, ps::op::kSetSendEnable);
  // Now a session exists, but with new keys, so the same old-key frame fails authentication
  // instead.
  EXPECT_EQ(send_secure(old_keys, ps::op::kEcho, "old").error(), "frame failed authentication");
  ASSERT_TRUE(send_secure(*new_keys, ps::op::kEcho, "new"));
  EXPECT_EQ(next_secure(*new_keys)->text(), "new");
}

// The handshake itself does not reveal a wrong token. It only shows when a sealed frame fails to
// open, in either direction.
TEST_F(PhoneLinkTest, ATokenMismatchFailsAtTheFirstSecureFrame) {
  make_app();
  ASSERT_TRUE(handle_control_op(*host_, *link_, ControlOp::PhoneConnected, {}));
  ps::PhoneHandshake phone;
  // complete() still returns keys with the wrong token; the next lines dereference them.
  auto keys = phone.complete(*next_frame(), "an older token from an older QR");
  ASSERT_TRUE(feed(phone.hello_frame()));
  // This is the SetSendEnable the PC sends right after the handshake; the phone's mismatched keys
  // cannot open it.
  EXPECT_FALSE(ps::open(*keys, *next_frame())) << "the phone cannot open the PC's frames";
  EXPECT_EQ(send_secure(*keys, ps::op::kEcho, "x").error(), "frame failed authentication");
}

// Control frames keep working during a session. PhoneDisconnected clears the link, the session's
// measurements and the keys.
TEST_F(PhoneLinkTest, ControlOpsWithoutTheHandshake) {
  make_app();
  const auto keys = connect();
  // Seeded so that PhoneDisconnected can be seen clearing them further down.
  app_->set_round_trip_ms(9);
  app_->set_lan_in_use(true);

  ASSERT_TRUE(feed({0x00, 0x02}));  // Ping
  // Ping is the only control op in this test that sends anything back.
  EXPECT_EQ(next_frame(), (ps::Bytes{0x00, 0x03}));
  ASSERT_TRUE(feed({0x00, 0x03}));  // Pong: nothing
  ASSERT_TRUE(feed({0x00, 0x12}));  // DisconnectPhone from the relay: logged only
  // The URL ends in 0xff. The expected log line shows it replaced by U+FFFD, so a bad byte in a
  // Redirect is replaced rather than refused.
  ASSERT_TRUE(feed(concat({0x00, 0x13}, ps::bytes_of("wss://x\xff"))));  // Redirect
  ASSERT_TRUE(feed({0x00, 0x20}));                                       // no result byte
  ASSERT_TRUE(feed({0x00, 0x20, 0x00}));
  EXPECT_EQ(app_->session().lan_probe_ok, false);
  // 0x07 reads as reachable, so the result byte is not limited to 0 and 1.
  ASSERT_TRUE(feed({0x00, 0x20, 0x07}));
  EXPECT_EQ(app_->session().lan_probe_ok, true);
  // These three ops are only logged as ignored; each gets a one-byte body.
  for (std::uint8_t op : {0x30, 0x31, 0x32}) ASSERT_TRUE(feed({0x00, op, 0x01}));
  // Nothing has been sent since the Pong was read.
  EXPECT_FALSE(next_frame());
  EXPECT_EQ(app_->link(), LinkState::phone());

  ASSERT_TRUE(feed({0x00, 0x11}));  // PhoneDisconnected
  EXPECT_EQ(app_->link(), LinkState::relay());
  EXPECT_FALSE(app_->session().round_trip_ms);
  EXPECT_FALSE(app_->session().lan_in_use);
  EXPECT_EQ(send_secure(keys, ps::op::kEcho, "x").error(),
            "a SECURE frame arrived with no session to open it");
  // After PhoneDisconnected no handshake is pending either.
  EXPECT_EQ(feed(ps::PhoneHandshake().hello_frame()).error(),
            "unexpected HELLO: no handshake is in progress");

  // log_.has checks each line's presence, not the order in which the lines were written.
  const Strings expected = {
      "relay sent DISCONNECT_PHONE to the host; ignoring",
      "relay asked us to move to wss://x\xef\xbf\xbd (not implemented; staying put)",
      "LAN_PROBE_RESULT arrived with no result byte",
      "phone reports the LAN-direct path is blocked",
      "phone reports the LAN-direct path is reachable",
      "ignoring GetDailyUsage: quotas are deferred in this milestone",
      "ignoring DailyUsage: quotas are deferred in this milestone",
      "ignoring QuotaExcess: quotas are deferred in this milestone",
      "the phone disconnected",
  };
  for (const auto& line : expected) EXPECT_TRUE(log_.has(line)) << line;
}

// ---------------------------------------------------------------------------
// Texts and images

struct TextCase {
  const char* name;
  // Judging by the cases, bit value 1 pastes and bit value 2 broadcasts to local clients.
  std::uint8_t output_mode;
  bool send_enable;
  Strings history;
  // Becomes history_limit: the number of entries kept after the new text is added.
  std::uint64_t limit;
  std::string text;
  bool pasted;
  bool broadcast;
  // Checked against the App's memory and, when sending is on, against the saved file.
  Strings history_after;
};

TEST_F(PhoneLinkTest, TextsByOutputModeAndHistoryRule) {
  // Worked example: with history {a,b,c} and limit 3, text "d" gives {d,a,b}, newest first,
  // dropping the oldest "c". Re-sending "b" moves it to the front instead of duplicating it. The
  // history changes whatever the output mode, but not when sending is off or the text is empty.
  const std::vector<TextCase> cases = {
      {"paste only", 1, true, {}, 50, "héllo", true, false, {"héllo"}},
      {"local clients only", 2, true, {"a"}, 50, "b", false, true, {"b", "a"}},
      {"both", 3, true, {}, 50, "c", true, true, {"c"}},
      {"neither bit", 0, true, {}, 50, "d", false, false, {"d"}},
      {"sending off", 3, false, {"a"}, 50, "e", false, false, {"a"}},
      {"equal entry moves to the front",
       1,
       true,
       {"a", "b", "c"},
       50,
       "b",
       true,
       false,
       {"b", "a", "c"}},
      {"limit drops the oldest", 1, true, {"a", "b", "c"}, 3, "d", true, false, {"d", "a", "b"}},
      {"limit 0 keeps nothing", 1, true, {"a"}, 0, "z", true, false, {}},
      {"empty text leaves the history", 3, true, {"a", "b"}, 50, "", true, true, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit runs before App::create, so the App starts with these settings.
    make_app([&](Config& cfg) {
      cfg.output_mode = c.output_mode;
      cfg.send_enable = c.send_enable;
      cfg.history = c.history;
      cfg.history_limit = c.limit;
    });
    const auto keys = connect();
    // Drains the snapshots caused by connect, so the later count covers only this text.
    published();
    ASSERT_TRUE(send_secure(keys, ps::op::kText, c.text, ps::kHintText));

    const auto jobs = pastes();
    if (c.pasted) {
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(std::get<PasteText>(jobs[0]).text, c.text);
    } else {
      EXPECT_TRUE(jobs.empty());
    }
    EXPECT_EQ(broadcast_texts(), c.broadcast ? Strings{c.text} : Strings{});
    EXPECT_EQ(app_->config().history, c.history_after);
    if (c.send_enable) {
      // At least one, since more than one snapshot may be published.
      EXPECT_GE(published(), 1u) << "a snapshot follows every text";
      // stored_config settles first, so this reads the history file as saved.
      EXPECT_EQ(stored_config().history, c.history_after) << "the history was saved";
    } else {
      // With sending off nothing is saved, so nothing is published either.
      EXPECT_EQ(published(), 0u);
      EXPECT_TRUE(log_.has("ignoring Text: sending is switched off"));
    }
    EXPECT_FALSE(next_frame()) << "a text is not answered";
  }
}

TEST_F(PhoneLinkTest, ImagesArePastedOnlyWithSystemPaste) {
  // Only the PNG signature plus two bytes, not a whole image; the test checks that these bytes
  // reach the paste job unchanged.
  const ps::Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff};
  struct Case {
    std::uint8_t mode;
    bool send_enable;
    bool pasted;
    const char* log;
  };
  // An image is pasted only when the paste bit (value 1) is set and sending is on. Mode 2 lacks
  // that bit.
  const Case cases[] = {
      {1, true, true, nullptr},
      {3, true, true, nullptr},
      {2, true, false, "ignoring an image: system paste is switched off"},
      {1, false, false, "ignoring Image: sending is switched off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    make_app([&](Config& cfg) {
      cfg.output_mode = c.mode;
      cfg.send_enable = c.send_enable;
    });
    const auto keys = connect();
    ASSERT_TRUE(feed(ps::seal(keys, ps::kHintImage, ps::op::kImage, png)));
    const auto jobs = pastes();
    if (c.pasted) {
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(std::get<PasteImage>(jobs[0]).png, png);
    } else {
      EXPECT_TRUE(jobs.empty());
      EXPECT_TRUE(log_.has(c.log));
    }
    // Whatever the mode, images are never broadcast to local clients and never enter the history.
    EXPECT_TRUE(broadcast_texts().empty());
    EXPECT_TRUE(app_->config().history.empty());
  }
}

// A failed history save is only logged. Paste, broadcast and the in-memory history go ahead
// anyway.
TEST_F(PhoneLinkTest, HistorySaveFailureIsLoggedAndTheTextStillGoesOut) {
  make_app([](Config& c) { c.output_mode = 3; });
  const auto keys = connect();
  // A plain file with the folder's name is put in its place, so writing the history beneath it
  // must fail.
  std::filesystem::remove_all(dir_.path() / "quillBOARD");
  std::ofstream(dir_.path() / "quillBOARD") << "a file where the folder belongs";
  ASSERT_TRUE(send_secure(keys, ps::op::kText, "kept", ps::kHintText));
  EXPECT_EQ(pastes().size(), 1u);
  EXPECT_EQ(broadcast_texts(), Strings{"kept"});
  EXPECT_EQ(app_->config().history, Strings{"kept"});
  // The failure is logged from the save, so the test waits for it before checking the log.
  settle();
  EXPECT_TRUE(log_.any_starts_with("cannot persist history: "));
}

// ---------------------------------------------------------------------------
// History and PC clips

std::optional<Strings> as_list(const ps::Opened& o) {
  // With exceptions off, bad text parses to a discarded value, which is not an array, so as_list
  // returns nullopt instead of throwing.
  auto j = json::parse(o.text(), nullptr, false);
  if (!j.is_array()) return std::nullopt;
  return j.get<Strings>();
}

// The answer comes as two frames in a fixed order: the history with the meta hint, then the PC
// clips with the text hint.
TEST_F(PhoneLinkTest, GetHistoryListAnswersHistoryThenClips) {
  make_app([](Config& c) {
    c.history = {"one", "two"};
    // The non-ASCII clip checks that UTF-8 passes through the JSON unchanged.
    c.pc_clips = {"clip ✓"};
  });
  const auto keys = connect();
  ASSERT_TRUE(send_secure(keys, ps::op::kGetHistoryList, ""));
  const auto frames = all_secure(keys);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].op, ps::op::kSetHistoryList);
  EXPECT_EQ(frames[0].hint, ps::kHintMeta);
  // Exact text: compact JSON with no spaces.
  EXPECT_EQ(frames[0].text(), R"(["one","two"])");
  EXPECT_EQ(frames[1].op, ps::op::kSetPcClips);
  EXPECT_EQ(frames[1].hint, ps::kHintText);
  EXPECT_EQ(as_list(frames[1]), Strings{"clip ✓"});
}

TEST_F(PhoneLinkTest, HistoryEditsAndTheListThatComesBack) {
  struct Case {
    const char* name;
    std::string edit;
    Strings after;
    bool refused;
  };
  // Only the stored list with exactly one entry removed is accepted; for example, {a,b,c,d}
  // without "b" gives {a,c,d}. Removing two entries, sending the same list or reordering is
  // refused, and the stored history stays as it was.
  const Case cases[] = {
      {"one entry removed", R"(["a","c","d"])", {"a", "c", "d"}, false},
      {"first entry removed", R"(["b","c","d"])", {"b", "c", "d"}, false},
      {"two entries removed", R"(["a","d"])", {"a", "b", "c", "d"}, true},
      {"the same list", R"(["a","b","c","d"])", {"a", "b", "c", "d"}, true},
      {"reordered", R"(["b","a","c"])", {"a", "b", "c", "d"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_app([](Config& cfg) {
      cfg.history = {"a", "b", "c", "d"};
      cfg.pc_clips = {"p"};
    });
    const auto keys = connect();
    ASSERT_TRUE(send_secure(keys, ps::op::kSetHistoryList, c.edit));
    EXPECT_EQ(app_->config().history, c.after);
    // The log line appears exactly in the refused cases.
    EXPECT_EQ(log_.has("ignoring SET_HISTORY_LIST: not the stored history minus one entry"),
              c.refused);
    const auto frames = all_secure(keys);
    ASSERT_EQ(frames.size(), 1u) << "the phone gets the PC's list either way";
    EXPECT_EQ(frames[0].op, ps::op::kSetHistoryList);
    EXPECT_EQ(as_list(frames[0]), c.after);
  }
}

// An empty edit clears the history and the PC clips, and queues a paste clear.
TEST_F(PhoneLinkTest, EmptyHistoryEditClearsHistoryClipsAndWaitingPastes) {
  make_app([](Config& c) {
    c.history = {"a", "b"};
    c.pc_clips = {"p", "q"};
  });
  const auto keys = connect();
  // Subscribing after connect means only the change made by this edit can set the flag.
  const ChangeReceiver clips = app_->pc_clips_changed.subscribe();
  ASSERT_FALSE(clips.has_changed());
  // The payload is empty, not the JSON "[]".
  ASSERT_TRUE(send_secure(keys, ps::op::kSetHistoryList, ""));
  EXPECT_TRUE(app_->config().history.empty());
  EXPECT_TRUE(app_->config().pc_clips.empty());
  const auto jobs = pastes();
  ASSERT_EQ(jobs.size(), 1u);
  // Waiting pastes are dropped through a PasteClear job on the paste queue.
  EXPECT_TRUE(std::holds_alternative<PasteClear>(jobs[0]));
  // The clear sends no relay command.
  EXPECT_FALSE(commands_->try_recv().has_value());
  EXPECT_TRUE(clips.has_changed()) << "both transports push the emptied PC clips";
  const auto frames = all_secure(keys);
  ASSERT_EQ(frames.size(), 1u);
  // The reply is the emptied history, serialised as "[]".
  EXPECT_EQ(frames[0].text(), "[]");
}

TEST_F(PhoneLinkTest, ClipDeletionAlwaysAnswersWithTheClips) {
  // "x" appears twice. Deleting "x" removes every entry with that text, which leaves {"y"}.
  make_app([](Config& c) { c.pc_clips = {"x", "y", "x"}; });
  const auto keys = connect();
  ASSERT_TRUE(send_secure(keys, ps::op::kDelPcClip, "x", ps::kHintText));
  EXPECT_EQ(app_->config().pc_clips, Strings{"y"});
  auto frames = all_secure(keys);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].op, ps::op::kSetPcClips);
  EXPECT_EQ(as_list(frames[0]), Strings{"y"});

  // Deleting a text that no entry holds is logged, and the phone still gets the current clips
  // back.
  ASSERT_TRUE(send_secure(keys, ps::op::kDelPcClip, "missing", ps::kHintText));
  EXPECT_TRUE(log_.has("ignoring DEL_PC_CLIP: no entry has that text"));
  frames = all_secure(keys);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(as_list(frames[0]), Strings{"y"});
}

// ---------------------------------------------------------------------------
// Settings, send switch, info, probes, echoes, AI

TEST_F(PhoneLinkTest, PhoneSettingsRoundTripKeepsThePhoneKeysAndOverwritesOurs) {
  // Non-default values, so the reply shows the PC's values replacing whatever the phone sent.
  make_app([](Config& c) {
    c.lang = "zh-Hant";
    c.history_limit = 7;
    c.show_chinese_convert = false;
  });
  const auto keys = connect();
  // The phone sends three PC-owned keys along with its own two. Only "a" and "b" are stored,
  // re-serialised compactly with sorted keys.
  ASSERT_TRUE(
      send_secure(keys, ps::op::kSetPhoneSettings,
                  R"({"Lang":"xx","PcName":"evil","LanUrl":"http://evil","b":1,"a":[true]})"));
  EXPECT_EQ(app_->config().phone_settings, R"({"a":[true],"b":1})");
  EXPECT_FALSE(next_frame()) << "no reply to SetPhoneSettings";

  // The reply to GetPhoneSettings uses the op kSetPhoneSettings.
  ASSERT_TRUE(send_secure(keys, ps::op::kGetPhoneSettings, ""));
  auto reply = next_secure(keys);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->op, ps::op::kSetPhoneSettings);
  EXPECT_EQ(reply->hint, ps::kHintMeta);
  const auto j = json::parse(reply->text());
  EXPECT_EQ(j["a"], json::array({true}));
  EXPECT_EQ(j["b"], 1);
  EXPECT_EQ(j["Lang"], "zh-Hant");
  EXPECT_EQ(j["HistoryLimit"], 7);
  EXPECT_EQ(j["ShowChineseConvert"], false);
  // False because this App's config has no AI settings; AiEnabledNeedsAllThreeSettings shows what
  // turns it on.
  EXPECT_EQ(j["AiEnabled"], false);
  // The phone's LanUrl was stripped when stored, and this App adds none of its own.
  EXPECT_FALSE(j.contains("LanUrl"));
  // PcName may come from the node name, but never from what the phone sent.
  EXPECT_NE(j.value("PcName", std::string()), "evil");

  // JSON that is not an object is stored as it came.
  ASSERT_TRUE(send_secure(keys, ps::op::kSetPhoneSettings, "[1,2]"));
  EXPECT_EQ(app_->config().phone_settings, "[1,2]");
}

// {"a":[[[…]]]} nested 100,000 deep (about 200 KB): writing such a value
// back out recurses once per level and overflows the stack.
std::string deeply_nested_settings() {
  // Brackets open and close in equal numbers, so the text is well-formed JSON. Only its depth gets
  // it refused.
  constexpr std::size_t kDepth = 100'000;
  return R"({"a":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
}

TEST_F(PhoneLinkTest, DeeplyNestedPhoneSettingsAreRefusedAndNeverWrittenOut) {
  const std::string deep = deeply_nested_settings();
  make_app([&](Config& c) { c.phone_settings = R"({"b":1})"; });
  const auto keys = connect();
  // Refused at parse time with the same message as malformed JSON, so the deep value never reaches
  // storage.
  const auto refused = send_secure(keys, ps::op::kSetPhoneSettings, deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "phone settings are not valid JSON");
  EXPECT_EQ(app_->config().phone_settings, R"({"b":1})") << "the stored settings stay";

  // A config file may already hold such a text: it is sent as no settings.
  make_app([&](Config& c) { c.phone_settings = deep; });
  const auto keys2 = connect();
  ASSERT_TRUE(send_secure(keys2, ps::op::kGetPhoneSettings, ""));
  auto reply = next_secure(keys2);
  ASSERT_TRUE(reply);
  const auto j = json::parse(reply->text());
  // The deep value counts as no stored settings: "a" is missing, but the PC-owned keys such as
  // Lang are still sent.
  EXPECT_FALSE(j.contains("a"));
  EXPECT_TRUE(j.contains("Lang"));
  // strip_pc_owned_settings cannot parse the text, so it returns it unchanged, just as it does for
  // "{bad" in the last test.
  EXPECT_EQ(strip_pc_owned_settings(deep), deep) << "kept as it came, like any non-object";
}

TEST_F(PhoneLinkTest, SendSwitchFromThePhone) {
  make_app();
  const auto keys = connect();
  // Subscribing after connect means only this switch change can set the flag.
  const ChangeReceiver pushes = app_->settings_changed.subscribe();
  ASSERT_FALSE(pushes.has_changed());
  // An empty payload reads as false.
  ASSERT_TRUE(send_secure(keys, ps::op::kSetSendEnable, ""));
  EXPECT_FALSE(app_->config().send_enable) << "in place before the save";
  // stored_config waits for the save before reading the file.
  EXPECT_FALSE(stored_config().send_enable) << "saved";
  EXPECT_TRUE(log_.has("phone set sending to false"));
  EXPECT_TRUE(pushes.has_changed()) << "the new switch goes to the phone";
  ASSERT_TRUE(send_secure(keys, ps::op::kSetSendEnable, std::string("\x00\x01", 2)));
  EXPECT_FALSE(app_->config().send_enable) << "only the first byte counts";
  // 0x02 reads as true, so any nonzero first byte switches sending on.
  ASSERT_TRUE(send_secure(keys, ps::op::kSetSendEnable, "\x02"));
  EXPECT_TRUE(app_->config().send_enable);
  // The "true" log line is written only after its save has finished.
  settle();
  EXPECT_TRUE(log_.has("phone set sending to true"));
  EXPECT_TRUE(late_errors().empty());
}

TEST_F(PhoneLinkTest, SendSwitchWhoseSaveFailsReportsThroughTheLink) {
  make_app();
  const auto keys = connect();
  // Drains a pending relay command, if there is one, so the final check sees only what follows the
  // failed save.
  commands_->try_recv();
  std::filesystem::remove_all(dir_.path() / "quillBOARD");
  std::ofstream(dir_.path() / "quillBOARD") << "a file where the folder belongs";
  // The call returns success before the save runs; the failure arrives later through the link's
  // error callback.
  ASSERT_TRUE(send_secure(keys, ps::op::kSetSendEnable, ""))
      << "the reader does not wait for the save";
  settle();
  const auto errors = late_errors();
  ASSERT_EQ(errors.size(), 1u);
  // Only the prefix is checked; the rest of the message depends on the operating system's error.
  EXPECT_TRUE(errors[0].starts_with("cannot ")) << errors[0];
  EXPECT_FALSE(app_->config().send_enable) << "the new value stays in memory";
  // The log line is written only after a successful save, so its absence shows the save failed.
  EXPECT_FALSE(log_.has("phone set sending to false"));
  EXPECT_FALSE(commands_->try_recv()) << "no push after a failed save";
}

TEST_F(PhoneLinkTest, PhoneInfoEchoAndIgnoredOps) {
  make_app([](Config& c) {
    c.output_mode = 3;
    c.lan_enabled = true;
  });
  // Appears as lanPort in the info reply.
  app_->set_dashboard_port(28901);
  const auto keys = connect();

  ASSERT_TRUE(send_secure(keys, ps::op::kGetPhoneInfo, "phone page 1.0"));
  auto info = next_secure(keys);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->op, ps::op::kReplyPhoneInfo);
  EXPECT_EQ(info->hint, ps::kHintMeta);
  // Keys are sorted and the JSON is compact. "os" is fixed as linux, so this expectation holds
  // only on Linux.
  EXPECT_EQ(info->text(), R"({"app":"quillBOARD","lanEnabled":true,"lanPort":28901,"os":"linux",)"
                          R"("outputMode":3,"sendEnable":true,"version":")" +
                              std::string(kVersion) + R"("})");

  // Nine bytes including a NUL, so the length constructor is needed; the echo must return the
  // binary unchanged.
  const std::string blob("\x00\x01\xff bytes", 9);
  // An unusual hint value; the reply still comes back with kHintMeta.
  ASSERT_TRUE(send_secure(keys, ps::op::kEcho, blob, 9));
  auto echo = next_secure(keys);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->op, ps::op::kEchoReply);
  EXPECT_EQ(echo->hint, ps::kHintMeta);
  EXPECT_EQ(echo->text(), blob);

  // The PC logs and drops each of these ops. The first two are the Chinese conversions. The other
  // five are ops the PC itself sends elsewhere in this file.
  const std::pair<std::uint8_t, const char*> ignored[] = {
      {16,
       "ignoring ChiTradSimp: this phone page is old enough to expect the PC to convert "
       "繁/简; current pages do it themselves"},
      {17,
       "ignoring ChiSimpTrad: this phone page is old enough to expect the PC to convert "
       "繁/简; current pages do it themselves"},
      {ps::op::kAiError, "ignoring AiError: nothing on this side asks for it"},
      {ps::op::kSetPcClips, "ignoring SetPcClips: nothing on this side asks for it"},
      {ps::op::kSetValue, "ignoring SetValue: nothing on this side asks for it"},
      {ps::op::kReplyPhoneInfo, "ignoring ReplyPhoneInfo: nothing on this side asks for it"},
      {ps::op::kEchoReply, "ignoring EchoReply: nothing on this side asks for it"},
  };
  for (const auto& [op, line] : ignored) {
    ASSERT_TRUE(send_secure(keys, op, "x"));
    EXPECT_TRUE(log_.has(line)) << line;
  }
  // None of the ignored ops sends a reply.
  EXPECT_FALSE(next_frame());
}

TEST_F(PhoneLinkTest, SeqEchoMatchesOnlyThePendingProbe) {
  make_app();
  const auto keys = connect();
  // Encodes n in 8 big-endian bytes: seq(5) is seven zero bytes followed by 0x05.
  const auto seq = [](std::uint64_t n) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(n >> (56 - 8 * i));
    return s;
  };
  // With no probe pending, a SEQ is dropped without measuring anything.
  ASSERT_TRUE(send_secure(keys, ps::op::kSeq, seq(5))) << "no probe pending: ignored";
  EXPECT_FALSE(app_->session().round_trip_ms);

  // A probe numbered 5, started 1500 ms ago, is set directly on the link's session, so a matching
  // echo must measure at least 1500 ms.
  link_->e2e->pending_probe =
      PendingProbe{5, std::chrono::steady_clock::now() - std::chrono::milliseconds(1500)};
  // 4 does not match the pending 5, so the echo is ignored.
  ASSERT_TRUE(send_secure(keys, ps::op::kSeq, seq(4)));
  EXPECT_FALSE(app_->session().round_trip_ms);
  EXPECT_TRUE(link_->e2e->pending_probe) << "a stale echo leaves the probe pending";

  // Bytes after the first eight are ignored; the number matches, so the round trip is recorded.
  ASSERT_TRUE(send_secure(keys, ps::op::kSeq, seq(5) + "trailing"));
  ASSERT_TRUE(app_->session().round_trip_ms);
  // A range rather than an exact value, since real time passes during the test.
  EXPECT_GE(*app_->session().round_trip_ms, 1500u);
  EXPECT_LT(*app_->session().round_trip_ms, 60'000u);
  // A match clears the probe, so a second echo of 5 would be ignored.
  EXPECT_FALSE(link_->e2e->pending_probe);
}

// With ai_rewrite_ left as constructed, the PC answers at once with AiError and logs the failure.
TEST_F(PhoneLinkTest, AiRewriteIsAnsweredAsNotSetUp) {
  make_app();
  const auto keys = connect();
  ASSERT_TRUE(send_secure(keys, ps::op::kAiRewrite, R"({"text":"hi","preset":"formal"})"));
  auto answer = next_secure(keys);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->op, ps::op::kAiError);
  EXPECT_EQ(answer->hint, ps::kHintMeta);
  EXPECT_EQ(answer->text(), "AI is not set up on this PC");
  EXPECT_TRUE(log_.has("AI rewrite failed: AI is not set up on this PC"));
}

TEST_F(PhoneLinkTest, AiRewriteGoesToTheHostsStarter) {
  std::optional<AiRewriteJob> taken;
  // Must be set before make_app, because the host built there takes ai_rewrite_.
  ai_rewrite_ = [&](AiRewriteJob job) { taken.emplace(std::move(job)); };
  make_app();
  const auto keys = connect();
  ASSERT_TRUE(send_secure(keys, ps::op::kAiRewrite, "{}"));
  ASSERT_TRUE(taken);
  // The starter receives the raw payload bytes, not parsed JSON.
  EXPECT_EQ(taken->payload, ps::bytes_of("{}"));
  EXPECT_FALSE(next_frame()) << "the answer comes later";

  // The answer goes out with the job's own keys and sender, as SetValue with the text hint.
  deliver_ai_answer(taken->keys, taken->sender, std::string("Rewritten."));
  auto answer = next_secure(keys);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->op, ps::op::kSetValue);
  EXPECT_EQ(answer->hint, ps::kHintText);
  EXPECT_EQ(answer->text(), "Rewritten.");

  // A new handshake replaced the keys: the late answer is dropped.
  std::weak_ptr<const SessionKeys> old_keys = taken->keys;
  auto sender = taken->sender;
  taken.reset();
  connect();
  deliver_ai_answer(old_keys, sender, std::string("late"));
  EXPECT_FALSE(next_frame());
  EXPECT_TRUE(log_.has("dropping an AI answer: the phone it was for has gone"));
}

// ---------------------------------------------------------------------------
// The phone settings object, rule by rule

PhoneSettingsInputs lan_ready_inputs() {
  // Every condition that LanUrlOnlyWhenEveryConditionHolds checks is set to pass here, so each
  // case breaks exactly one of them.
  PhoneSettingsInputs in;
  in.config = Config::defaults();
  in.config.token = std::string(kTestToken);
  in.config.lang = "en";
  in.config.lan_enabled = true;
  in.config.lan_auto_switch = true;
  in.session.lan_listening = true;
  in.session.channel = "chan-1";
  // The address and port given here are the ones that appear in the expected URL.
  in.preflight = LanPreflight::ready({192, 168, 1, 20}, 28899, "ufw");
  in.node_name = "desk";
  return in;
}

TEST(PhoneSettingsJson, LanUrlOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* name;
    std::function<void(PhoneSettingsInputs&)> change;
    bool offered;
  };
  // An unknown probe result still offers the URL; only an explicit false withholds it.
  const std::vector<Case> cases = {
      {"all hold", [](auto&) {}, true},
      {"probe result unknown still offers", [](auto& in) { in.session.lan_probe_ok.reset(); },
       true},
      {"probe ok", [](auto& in) { in.session.lan_probe_ok = true; }, true},
      {"LAN mode off", [](auto& in) { in.config.lan_enabled = false; }, false},
      {"automatic switch off", [](auto& in) { in.config.lan_auto_switch = false; }, false},
      {"listener closed", [](auto& in) { in.session.lan_listening = false; }, false},
      {"phone already on the LAN", [](auto& in) { in.session.lan_in_use = true; }, false},
      {"phone reports the LAN blocked", [](auto& in) { in.session.lan_probe_ok = false; }, false},
      {"needs a grant",
       [](auto& in) {
         in.preflight = LanPreflight::needs_grant({192, 168, 1, 20}, 28899, "r");
       },
       false},
      {"no LAN address", [](auto& in) { in.preflight = LanPreflight::no_lan_ip(); }, false},
      {"no relay channel", [](auto& in) { in.session.channel.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = lan_ready_inputs();
    // A stale LanUrl in the stored settings must never survive: it is either replaced or dropped.
    in.config.phone_settings = R"({"LanUrl":"http://stale"})";
    c.change(in);
    const auto j = json::parse(phone_settings_json(in));
    if (c.offered) {
      const std::string url = j.at("LanUrl");
      EXPECT_TRUE(url.starts_with("http://192.168.1.20:28899/phone?id=chan-1&token=" +
                                  std::string(kTestToken) + "&ws=wss%3A%2F%2F"))
          << url;
      // The lang parameter comes from config.lang, and the LAN socket address is percent-encoded
      // inside the URL.
      EXPECT_NE(url.find("&lang=en&lan=ws%3A%2F%2F192.168.1.20%3A28899%2FchannelByPhone&h="),
                std::string::npos)
          << url;
    } else {
      EXPECT_FALSE(j.contains("LanUrl")) << j.dump();
    }
  }
}

TEST(PhoneSettingsJson, AiLangsAndPcNameRules) {
  struct Case {
    const char* name;
    std::vector<std::string> langs;
    std::vector<std::string> offered;
  };
  // Known codes are kept in order with duplicates dropped, up to three. Matching is
  // case-sensitive, so "ZH-HANT" is skipped. With no known code, the three defaults are offered.
  const Case cases[] = {
      {"five known codes: the first three distinct",
       {"ja", "ja", "en", "ko", "fr", "de"},
       {"ja", "en", "ko"}},
      {"unknown codes skipped", {"xx", "ko", "ZH-HANT"}, {"ko"}},
      {"only unknown codes: the defaults", {"xx", "yy"}, {"en", "zh-Hant", "zh-Hans"}},
      {"none: the defaults", {}, {"en", "zh-Hant", "zh-Hans"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = lan_ready_inputs();
    in.config.ai_translate_langs = c.langs;
    const auto j = json::parse(phone_settings_json(in));
    std::vector<std::string> codes;
    for (const auto& lang : j.at("AiLangs")) {
      codes.push_back(lang.at("code"));
      EXPECT_FALSE(lang.at("label").get<std::string>().empty());
      // Each entry holds exactly two members: code and label.
      EXPECT_EQ(lang.size(), 2u);
    }
    EXPECT_EQ(codes, c.offered);
  }

  // The name is cut at the first dot. A leading dot or an empty name gives no PcName, and a bad
  // byte becomes U+FFFD.
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {"desk", "desk"},   {"desk.example.org", "desk"},   {".hidden", std::nullopt},
      {"", std::nullopt}, {"b\xff.lan", "b\xef\xbf\xbd"},
  };
  for (const auto& [node, expected] : names) {
    SCOPED_TRACE(node);
    EXPECT_EQ(pc_name_from_node_name(node), expected);
    auto in = lan_ready_inputs();
    // A stored PcName is always replaced by the node-derived name or dropped.
    in.config.phone_settings = R"({"PcName":"old"})";
    in.node_name = node;
    const auto j = json::parse(phone_settings_json(in));
    if (expected) {
      EXPECT_EQ(j.at("PcName"), *expected);
    } else {
      EXPECT_FALSE(j.contains("PcName"));
    }
  }
}

// The AI base URL, key and model must all be set. A model made only of spaces and tabs counts as
// unset.
TEST(PhoneSettingsJson, AiEnabledNeedsAllThreeSettings) {
  auto in = lan_ready_inputs();
  in.config.ai_base_url = "https://ai.example";
  in.config.ai_api_key = "key";
  in.config.ai_model = " \t";
  EXPECT_EQ(json::parse(phone_settings_json(in)).at("AiEnabled"), false);
  in.config.ai_model = "m";
  EXPECT_EQ(json::parse(phone_settings_json(in)).at("AiEnabled"), true);
}

TEST(PhoneSettingsJson, StartsFromThePhoneObjectOnlyWhenItIsOne) {
  auto in = lan_ready_inputs();
  in.config.lan_enabled = false;
  // Empty, non-object, plain string or invalid text: in each case the PC-owned keys are built from
  // nothing.
  for (const char* stored : {"", "[1,2]", "\"text\"", "not json"}) {
    in.config.phone_settings = stored;
    const auto j = json::parse(phone_settings_json(in));
    EXPECT_EQ(j.size(), 6u) << stored;  // the PC-owned keys but LanUrl
  }
  in.config.phone_settings = R"({"z":1,"IsTrimKeyStroke":true})";
  const std::string text = phone_settings_json(in);
  // Members come out sorted by key bytes. Uppercase sorts before lowercase, so AiEnabled comes
  // first and "z" last.
  EXPECT_TRUE(text.starts_with(R"({"AiEnabled":false,"AiLangs":[)")) << text;
  EXPECT_NE(text.find(R"("IsTrimKeyStroke":true)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("z":1})")) << "members in byte order of their keys";
}

TEST(StripPcOwnedSettings, RemovesTheSevenKeysFromObjectsOnly) {
  // Only top-level keys are removed: the "Lang" nested inside "keep" stays. The result is
  // re-serialised compactly with sorted keys.
  EXPECT_EQ(strip_pc_owned_settings(
                R"({"ShowChineseConvert":1,"Lang":1,"HistoryLimit":1,"AiEnabled":1,"PcName":1,)"
                R"("AiLangs":1,"LanUrl":1,"keep":{"Lang":2}, "b" : 3})"),
            R"({"b":3,"keep":{"Lang":2}})");
  // Non-objects and unparsable text come back byte for byte, including surrounding spaces.
  EXPECT_EQ(strip_pc_owned_settings("[1,2]"), "[1,2]");
  EXPECT_EQ(strip_pc_owned_settings(" 7 "), " 7 ");
  EXPECT_EQ(strip_pc_owned_settings("{bad"), "{bad");
}

}  // namespace
}  // namespace qb::test
