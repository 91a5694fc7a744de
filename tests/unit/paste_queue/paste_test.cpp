// The paste sequence against the test backends: order of clipboard, bell and
// key events, the sleeps, and the error texts.
#include "paste_queue/paste.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"
#include "unit/x11/fake_desktop.hpp"

namespace qb {
namespace {

using test::EventLog;
using Events = std::vector<std::string>;

// The error the fake clipboard returns for a planned failure; five of them in a row use up every
// attempt, as the "gave up after 5 attempts" cases show.
const ClipboardError kOccupied{ClipboardErrorKind::ClipboardOccupied};
// The display text of kOccupied, which the paster's error text ends with after its own "clipboard:
// gave up after 5 attempts: " prefix.
const std::string kOccupiedText =
    "The native clipboard is not accessible due to being held by another party.";
// One complete Ctrl+V as the fakes record it: the key session opens, Ctrl goes down, a 30 ms
// pause, v goes down and up, another pause, Ctrl comes up and the session closes; every case whose
// keystroke succeeds contains it unchanged.
const Events kKeystroke{"open keys", "down Ctrl", "sleep 30", "down v",
                        "up v",      "sleep 30",  "up Ctrl",  "close keys"};

// Joins event lists in order, so an expected log can be written as prefix, kKeystroke, suffix.
Events concat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every fake writes into the one EventLog, so log_.events holds clipboard, key, bell and sleep
// calls interleaved in the order they happened. log_ is declared first because the fakes take it
// when they are built, and clip_ comes before shared_, whose connector wraps it.
class PasteFixture : public ::testing::Test {
 protected:
  // Builds a fresh Paster from the fixture's current fields, so a test sets wayland_, limits_ or
  // the fakes first; the Wayland check reads wayland_ through `this` each time it is asked.
  Paster paster() {
    return Paster(PasteDesktop{shared_, keys_, bell_, sleeper_, [this] { return wayland_; },
                               limits_, PasteTimings{}});
  }

  EventLog log_;
  test::FakeClipboardState clip_{log_};
  SharedClipboard shared_{std::make_shared<test::FakeConnector>(clip_)};
  test::FakeKeys keys_{log_};
  test::FakeBell bell_{log_};
  test::FakeSleeper sleeper_{log_};
  bool wayland_ = false;
  ImageLimits limits_{};
  // Captures the program's log lines; tagged() gives them with their level in front, such as "INFO
  // pasted 3 characters".
  test::LogCapture logged_;
};

struct TextCase {
  const char* name;
  std::optional<std::string> before;  // the clipboard's text before the paste
  bool copy_to_clipboard;
  bool beep;
  // Maps a clipboard operation ("read" or "write") to the errors its successive calls return;
  // calls past the end of the list succeed.
  test::FailurePlan clipboard_fail;
  // Maps a recorded key event such as "down v" or "open" to the message that event fails with.
  std::map<std::string, std::string> key_fail;
  std::string error;  // display text; empty = success
  Events events;
  std::optional<std::string> after;  // the clipboard's text at the end
};

class PasteText : public PasteFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(PasteText, Sequence) {
  const TextCase& c = GetParam();
  clip_.text = c.before;
  clip_.fail = c.clipboard_fail;
  keys_.fail = c.key_fail;
  // A non-ASCII text, so the "write héllo" entries show the text reaches the clipboard as given.
  auto r = paster().paste_text("héllo", c.copy_to_clipboard, c.beep);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    // ASSERT rather than EXPECT, so r.error() is never read from a successful result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(log_.events, c.events);
  EXPECT_EQ(clip_.text, c.after);
}

// The expected logs encode the sequence: read and save the clipboard, write the text, optionally
// ring the bell, send the keystroke, wait 400 ms, then write the saved text back, or clear when
// nothing was saved. copy_to_clipboard skips both the read and the restore. Failed attempts are
// followed by sleeps of 20, 40, 60, 80 and 100 ms. A key failure skips the 400 ms wait and
// restores at once. Ctrl is released whenever it went down, and a v error is reported over a later
// Ctrl-up error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasteText,
    ::testing::Values(
        TextCase{"RestoresThePreviousText",
                 "old",
                 false,
                 false,
                 {},
                 {},
                 "",
                 concat({{"read", "write héllo"}, kKeystroke, {"sleep 400", "write old"}}),
                 "old"},
        TextCase{"BeepsBeforeTheKeystroke",
                 "old",
                 false,
                 true,
                 {},
                 {},
                 "",
                 concat({{"read", "write héllo", "bell"}, kKeystroke, {"sleep 400", "write old"}}),
                 "old"},
        TextCase{"KeepsThePastedTextWhenAsked",
                 "old",
                 true,
                 false,
                 {},
                 {},
                 "",
                 concat({{"write héllo"}, kKeystroke, {"sleep 400"}}),
                 "héllo"},
        TextCase{"ClearsAnEmptyClipboardAgain",
                 std::nullopt,
                 false,
                 false,
                 {},
                 {},
                 "",
                 concat({{"read", "write héllo"}, kKeystroke, {"sleep 400", "clear"}}),
                 std::nullopt},
        TextCase{"UnreadableClipboardCountsAsEmpty",
                 "old",
                 false,
                 false,
                 {{"read", {kOccupied, kOccupied, kOccupied, kOccupied, kOccupied}}},
                 {},
                 "",
                 concat({{"read", "sleep 20", "read", "sleep 40", "read", "sleep 60", "read",
                          "sleep 80", "read", "sleep 100", "write héllo"},
                         kKeystroke,
                         {"sleep 400", "clear"}}),
                 std::nullopt},
        TextCase{"WriteGivesUpAndTheSavedTextIsLost",
                 "old",
                 false,
                 false,
                 {{"write", {kOccupied, kOccupied, kOccupied, kOccupied, kOccupied}}},
                 {},
                 "clipboard: gave up after 5 attempts: " + kOccupiedText,
                 {"read", "write héllo", "sleep 20", "write héllo", "sleep 40", "write héllo",
                  "sleep 60", "write héllo", "sleep 80", "write héllo", "sleep 100"},
                 "old"},
        TextCase{"NoInputDeviceRestoresAtOnce",
                 "old",
                 false,
                 false,
                 {},
                 {{"open", "DISPLAY is not set"}},
                 "keyboard: cannot open an input device: DISPLAY is not set",
                 {"read", "write héllo", "open keys", "write old"},
                 "old"},
        TextCase{"ModifierDownFailsAndNothingElseIsSent",
                 "old",
                 false,
                 false,
                 {},
                 {{"down Ctrl", "X error 17"}},
                 "keyboard: modifier down: X error 17",
                 {"read", "write héllo", "open keys", "down Ctrl", "close keys", "write old"},
                 "old"},
        TextCase{"VFailsControlIsStillReleasedAndRestoredAtOnce",
                 "old",
                 false,
                 false,
                 {},
                 {{"down v", "no key of the keyboard map types v"}},
                 "keyboard: v: no key of the keyboard map types v",
                 {"read", "write héllo", "open keys", "down Ctrl", "sleep 30", "down v", "sleep 30",
                  "up Ctrl", "close keys", "write old"},
                 "old"},
        TextCase{"ModifierUpFails",
                 "old",
                 false,
                 false,
                 {},
                 {{"up Ctrl", "X error 2"}},
                 "keyboard: modifier up: X error 2",
                 concat({{"read", "write héllo"}, kKeystroke, {"write old"}}),
                 "old"},
        TextCase{"VErrorWinsOverModifierUpError",
                 "old",
                 false,
                 false,
                 {},
                 {{"up v", "lost"}, {"up Ctrl", "lost too"}},
                 "keyboard: v: lost",
                 concat({{"read", "write héllo"}, kKeystroke, {"write old"}}),
                 "old"}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty text succeeds without touching the clipboard, the keys or the log, even with the bell
// asked for.
TEST_F(PasteFixture, EmptyTextDoesNothing) {
  EXPECT_TRUE(paster().paste_text("", false, true));
  EXPECT_TRUE(log_.events.empty());
  EXPECT_TRUE(logged_.tagged().empty());
}

// The image is checked before the session type: a valid PNG gets the Wayland refusal, while bytes
// that are not a PNG get the image error. In neither case does any fake record an event.
TEST_F(PasteFixture, WaylandRefusesTextsAndImagesButBadImagesFirst) {
  wayland_ = true;
  const std::string refusal =
      "pasting is not available in a Wayland session yet; log in with an X11 (Xorg) session";
  EXPECT_EQ(paster().paste_text("x", false, false).error().display(), refusal);
  auto png = encode_png(RgbaImage{1, 1, {1, 2, 3, 4}}).value();
  EXPECT_EQ(paster().paste_image(png, false, false).error().display(), refusal);
  auto bad = paster().paste_image({1, 2, 3}, false, false);
  EXPECT_EQ(bad.error().kind, PasteError::Kind::Image);
  EXPECT_TRUE(bad.error().display().starts_with("image: not a decodable PNG: "))
      << bad.error().display();
  EXPECT_TRUE(log_.events.empty());
}

// The text line counts characters, not bytes. The image line gives the PNG's byte size, and
// copy_to_clipboard keeps the exact PNG bytes on the clipboard.
TEST_F(PasteFixture, LogLinesCountCharactersAndImageBytes) {
  clip_.text = "old";
  ASSERT_TRUE(paster().paste_text("日本語", false, false));  // 3 characters in 9 bytes
  auto png = encode_png(RgbaImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}).value();
  ASSERT_TRUE(paster().paste_image(png, true, false));
  EXPECT_EQ(logged_.tagged(),
            (std::vector<std::string>{
                "INFO pasted 3 characters",
                "INFO pasted an image (" + std::to_string(png.size()) + " bytes)"}));
  ASSERT_TRUE(clip_.png);
  EXPECT_EQ(*clip_.png, png);
}

// Only the text is read and saved before an image paste, and only the text is written back
// afterwards. The image write is logged by its size in bytes.
TEST_F(PasteFixture, ImageSavesOnlyTheTextAndRestoresIt) {
  clip_.text = "old";
  // A 3x2 RGBA image needs 3*2*4 = 24 bytes, here all set to 9.
  auto png = encode_png(RgbaImage{3, 2, std::vector<std::uint8_t>(24, 9)}).value();
  ASSERT_TRUE(paster().paste_image(png, false, true));
  EXPECT_EQ(log_.events,
            concat({{"read", "write png " + std::to_string(png.size()) + " bytes", "bell"},
                    kKeystroke,
                    {"sleep 400", "write old"}}));
}

// Bitwise CRC-32 with reflected polynomial 0xedb88320, starting from all ones and inverted at the
// end, as PNG chunk checksums use.
std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only after shifting out a 1 bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Writes v big-endian, the byte order PNG uses for chunk lengths and CRCs.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Recomputes the CRC of the chunk that starts at `off`.
void reseal_chunk(std::vector<std::uint8_t>& png, std::size_t off) {
  // The chunk's data length, stored big-endian in its first four bytes.
  const std::uint32_t len = std::uint32_t{png[off]} << 24 | std::uint32_t{png[off + 1]} << 16 |
                            std::uint32_t{png[off + 2]} << 8 | png[off + 3];
  // The CRC covers the 4-byte type plus the data, starting at off+4, and sits right after the
  // data. For a 4-byte gAMA chunk it covers 8 bytes and is stored at off+12.
  put32(&png[off + 8 + len], crc32_of(&png[off + 4], len + 4));
}

// Which pictures are offered as the phone sent them, which are decoded and
// offered in our encoding, and which are refused.
struct ImageRouteCase {
  const char* name;
  // Edits the encoded PNG in place before it is pasted.
  std::function<void(std::vector<std::uint8_t>&)> change;
  enum class Route { AsSent, ReEncoded, Refused } route;
  // When empty, find("") returns 0, so any error text passes this check.
  std::string error_part = {};  // Refused: a part of the error text
};

class PasteImageRoute : public PasteFixture,
                        public ::testing::WithParamInterface<ImageRouteCase> {};

// Pastes with copy_to_clipboard on, so the fake clipboard shows what was offered. It holds either
// the PNG bytes unchanged, or a decoded image (clip_.image) of the same 3x2 size. A refusal comes
// before any clipboard event.
TEST_P(PasteImageRoute, Offer) {
  const RgbaImage picture{3, 2, {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255,
                                 1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255}};
  auto png = encode_png(picture).value();
  GetParam().change(png);
  auto done = paster().paste_image(png, true, false);
  switch (GetParam().route) {
    case ImageRouteCase::Route::AsSent:
      ASSERT_TRUE(done) << done.error().display();
      ASSERT_TRUE(clip_.png);
      EXPECT_EQ(*clip_.png, png);
      break;
    case ImageRouteCase::Route::ReEncoded:
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_FALSE(clip_.png);
      ASSERT_TRUE(clip_.image);
      EXPECT_EQ(clip_.image->width, 3u);
      EXPECT_EQ(clip_.image->height, 2u);
      break;
    case ImageRouteCase::Route::Refused:
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().display().starts_with("image: not a decodable PNG: "))
          << done.error().display();
      EXPECT_NE(done.error().display().find(GetParam().error_part), std::string::npos)
          << done.error().display();
      EXPECT_TRUE(log_.events.empty());
      break;
  }
}

// 8 signature bytes plus the IHDR chunk (4 length + 4 type + 13 data + 4 CRC = 25) gives 33, the
// start of the chunk after IHDR. The edits below treat it as IDAT holding one stored zlib block.
constexpr std::size_t kFirstAfterHeader = 8 + 25;  // signature and IHDR

INSTANTIATE_TEST_SUITE_P(
    Cases, PasteImageRoute,
    ::testing::Values(
        ImageRouteCase{"PlainRgba", [](std::vector<std::uint8_t>&) {},
                       ImageRouteCase::Route::AsSent},
        ImageRouteCase{"OtherGammaIsDecodedAndReEncoded",
                       [](std::vector<std::uint8_t>& png) {
                         // A gAMA chunk: length 4, the type, the big-endian value 0x00010000 =
                         // 65536, and four zero bytes that reseal_chunk overwrites with the CRC.
                         std::vector<std::uint8_t> gama{0, 0, 0, 4, 'g', 'A', 'M', 'A',
                                                        0, 1, 0, 0, 0,   0,   0,   0};
                         // Inserted directly after IHDR, so the image data chunk moves back by the
                         // 16 bytes of this chunk.
                         png.insert(png.begin() + kFirstAfterHeader, gama.begin(), gama.end());
                         reseal_chunk(png, kFirstAfterHeader);
                       },
                       ImageRouteCase::Route::ReEncoded},
        ImageRouteCase{"DamagedDataWithSoundChecksumsIsRefused",
                       [](std::vector<std::uint8_t>& png) {
                         // 33 + 8 (length and type) + 2 (zlib header) + 5 (stored block header) is
                         // the first row's filter byte; +3 lands on a pixel byte. Resealing the
                         // chunk CRC makes the refusal come from inside the compressed data.
                         png[kFirstAfterHeader + 8 + 2 + 5 + 3] ^= 0x40;  // a pixel byte
                         reseal_chunk(png, kFirstAfterHeader);
                       },
                       ImageRouteCase::Route::Refused, "damaged"},
        ImageRouteCase{"BadRowFilterIsRefused",
                       [](std::vector<std::uint8_t>& png) {
                         // Stored block: zlib header, block header, the two rows
                         // (filter byte first), Adler-32; all resealed.
                         std::uint8_t* raw = &png[kFirstAfterHeader + 8 + 2 + 5];
                         // Filter types run 0 to 4, so 7 is outside them.
                         raw[0] = 7;
                         // Adler-32 over the 26 raw bytes: 2 rows of 1 filter byte + 3*4 pixel
                         // bytes. It is stored big-endian as b<<16|a right after the rows, so only
                         // the filter value is wrong.
                         std::uint32_t a = 1, b = 0;
                         for (int i = 0; i < 26; ++i) b = (b + (a += raw[i])) % 65521;
                         put32(raw + 26, b << 16 | a);
                         // The IDAT CRC must also match the changed bytes, or the chunk checksum
                         // would be refused first.
                         reseal_chunk(png, kFirstAfterHeader);
                       },
                       ImageRouteCase::Route::Refused, "unknown row filter 7"},
        ImageRouteCase{"BadChunkChecksumIsRefused",
                       [](std::vector<std::uint8_t>& png) { png[kFirstAfterHeader + 10] ^= 1; },
                       ImageRouteCase::Route::Refused}),
    [](const auto& info) { return std::string(info.param.name); });

// Limits of 2x2 pixels and 1 << 20 bytes (1 MiB). A 3x1 image is refused for its width of 3,
// before any clipboard event, and the text names both limits.
TEST_F(PasteFixture, ImageOverTheLimitsIsRefusedUntouched) {
  limits_ = ImageLimits{2, 2, 1 << 20};
  auto png = encode_png(RgbaImage{3, 1, std::vector<std::uint8_t>(12, 1)}).value();
  auto r = paster().paste_image(png, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "image: not a decodable PNG: the image is 3x1 pixels, over the limit of 2x2 pixels "
            "and 1 MiB");
  EXPECT_TRUE(log_.events.empty());
}

// An owner past the read's byte cap or deadline: nothing is retried, one line
// says why, the paste goes ahead and the clipboard is cleared afterwards as
// when it held nothing.
TEST_F(PasteFixture, ReadLimitCountsAsEmptyWithOneLine) {
  // A read deadline of 1500 ms and a cap of 64 bytes, which both expected texts quote.
  const ClipboardReadLimits limits{std::chrono::milliseconds(1500), 64};
  struct Case {
    ClipboardError error;
    std::string line;
  };
  const Case cases[] = {
      {ClipboardError::too_large(64),
       "INFO the previous clipboard was not saved: The clipboard contents are larger than the "
       "read limit of 64 bytes."},
      {ClipboardError::timed_out(limits.deadline),
       "INFO the previous clipboard was not saved: The clipboard owner did not finish sending "
       "within the read deadline of 1500 ms."},
  };
  // Each case starts from a cleared event log, cleared captured lines and no recorded read bounds,
  // so the checks see only this paste.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.events.clear();
    logged_.clear();
    clip_.text = "old";
    clip_.bounds.clear();
    // A single error with no retries: the expected log has one "read" and no backoff sleeps.
    clip_.fail["read"] = {c.error};
    // No Wayland, default image limits and timings, and the read limits under test.
    Paster p(PasteDesktop{shared_, keys_, bell_, sleeper_, [] { return false; }, {}, {}, limits});
    ASSERT_TRUE(p.paste_text("héllo", false, false));
    // The failed read counts as an empty clipboard, so the restore clears instead of writing
    // "old".
    EXPECT_EQ(log_.events, concat({{"read", "write héllo"}, kKeystroke, {"sleep 400", "clear"}}));
    // "héllo" is 6 bytes in UTF-8 but is logged as 5 characters.
    EXPECT_EQ(logged_.tagged(), (std::vector<std::string>{c.line, "INFO pasted 5 characters"}));
    EXPECT_EQ(clip_.text, std::nullopt);
    // The paste made exactly one bounded read, and it carried the limits given to the desktop.
    ASSERT_EQ(clip_.bounds.size(), 1u);
    EXPECT_EQ(clip_.bounds[0].limits.max_bytes, 64u);
    EXPECT_EQ(clip_.bounds[0].limits.deadline, limits.deadline);
  }
}

// Fails every clipboard write from the keystroke on, so only the restore fails.
class FailWritesFromKeystroke final : public KeyInjector {
 public:
  // Holds references only; the wrapped injector and the clipboard state must outlive this object.
  FailWritesFromKeystroke(KeyInjector& inner, test::FakeClipboardState& clip)
      : inner_(inner), clip_(clip) {}
  // Arms the write failures only when the key session opens. By then the pasted text has already
  // been written, so only the restore after the keystroke meets the five occupied errors.
  std::expected<std::unique_ptr<KeySession>, std::string> open() override {
    clip_.fail["write"] = {kOccupied, kOccupied, kOccupied, kOccupied, kOccupied};
    return inner_.open();
  }

 private:
  KeyInjector& inner_;
  test::FakeClipboardState& clip_;
};

// The restore fails, yet the paste reports success. The failure is the last log line, and the
// clipboard keeps the pasted "new".
TEST_F(PasteFixture, FailedRestoreIsLoggedAndThePasteSucceeds) {
  clip_.text = "old";
  FailWritesFromKeystroke keys(keys_, clip_);
  Paster p(PasteDesktop{shared_, keys, bell_, sleeper_, [] { return false; }});
  EXPECT_TRUE(p.paste_text("new", false, false));
  EXPECT_EQ(logged_.tagged().back(),
            "INFO could not restore the previous clipboard: clipboard: gave up after 5 attempts: " +
                kOccupiedText);
  EXPECT_EQ(clip_.text, "new");
}

}  // namespace
}  // namespace qb
