// The paste sequence against the test backends: order of clipboard, bell and
// key events, the sleeps, and the error texts.
#include "paste_queue/paste.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "unit/x11/fake_desktop.hpp"

namespace qb {
namespace {

using test::EventLog;
using Events = std::vector<std::string>;

const ClipboardError kOccupied{ClipboardErrorKind::ClipboardOccupied};
const std::string kOccupiedText =
    "The native clipboard is not accessible due to being held by another party.";
const Events kKeystroke{"open keys", "down Ctrl", "sleep 30", "down v",
                        "up v",      "sleep 30",  "up Ctrl",  "close keys"};

Events concat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PasteFixture : public ::testing::Test {
 protected:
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
  test::LogCapture logged_;
};

struct TextCase {
  const char* name;
  std::optional<std::string> before;  // the clipboard's text before the paste
  bool copy_to_clipboard;
  bool beep;
  test::FailurePlan clipboard_fail;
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
  auto r = paster().paste_text("héllo", c.copy_to_clipboard, c.beep);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(log_.events, c.events);
  EXPECT_EQ(clip_.text, c.after);
}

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

TEST_F(PasteFixture, EmptyTextDoesNothing) {
  EXPECT_TRUE(paster().paste_text("", false, true));
  EXPECT_TRUE(log_.events.empty());
  EXPECT_TRUE(logged_.tagged().empty());
}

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

TEST_F(PasteFixture, LogLinesCountCharactersAndImageBytes) {
  clip_.text = "old";
  ASSERT_TRUE(paster().paste_text("日本語", false, false));  // 3 characters in 9 bytes
  auto png = encode_png(RgbaImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}).value();
  ASSERT_TRUE(paster().paste_image(png, true, false));
  EXPECT_EQ(logged_.tagged(),
            (std::vector<std::string>{
                "INFO pasted 3 characters",
                "INFO pasted an image (" + std::to_string(png.size()) + " bytes)"}));
  EXPECT_EQ(clip_.image, (RgbaImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST_F(PasteFixture, ImageSavesOnlyTheTextAndRestoresIt) {
  clip_.text = "old";
  auto png = encode_png(RgbaImage{3, 2, std::vector<std::uint8_t>(24, 9)}).value();
  ASSERT_TRUE(paster().paste_image(png, false, true));
  EXPECT_EQ(log_.events,
            concat({{"read", "write image 3x2", "bell"}, kKeystroke, {"sleep 400", "write old"}}));
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.events.clear();
    logged_.clear();
    clip_.text = "old";
    clip_.bounds.clear();
    clip_.fail["read"] = {c.error};
    Paster p(PasteDesktop{shared_, keys_, bell_, sleeper_, [] { return false; }, {}, {}, limits});
    ASSERT_TRUE(p.paste_text("héllo", false, false));
    EXPECT_EQ(log_.events, concat({{"read", "write héllo"}, kKeystroke, {"sleep 400", "clear"}}));
    EXPECT_EQ(logged_.tagged(), (std::vector<std::string>{c.line, "INFO pasted 5 characters"}));
    EXPECT_EQ(clip_.text, std::nullopt);
    ASSERT_EQ(clip_.bounds.size(), 1u);
    EXPECT_EQ(clip_.bounds[0].limits.max_bytes, 64u);
    EXPECT_EQ(clip_.bounds[0].limits.deadline, limits.deadline);
  }
}

// Fails every clipboard write from the keystroke on, so only the restore fails.
class FailWritesFromKeystroke final : public KeyInjector {
 public:
  FailWritesFromKeystroke(KeyInjector& inner, test::FakeClipboardState& clip)
      : inner_(inner), clip_(clip) {}
  std::expected<std::unique_ptr<KeySession>, std::string> open() override {
    clip_.fail["write"] = {kOccupied, kOccupied, kOccupied, kOccupied, kOccupied};
    return inner_.open();
  }

 private:
  KeyInjector& inner_;
  test::FakeClipboardState& clip_;
};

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
