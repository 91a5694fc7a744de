/*
 * Checks the tray's texts and pictures: the status line and icon colour for each link state, the
 * update item's label and enabled flag for each update status, two fixed labels, and the embedded
 * icon files decoded to RGBA. Each test walks a table whose rows pair an input with what the
 * function must return. Damaged icon bytes must yield an error that names the file.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/status_icons.hpp"
#include "core/version.hpp"
#include "ui/status_icon_files.hpp"
#include "ui/tray_text.hpp"

namespace qb {
namespace {

// Both connecting and ready to pair show orange; grey appears only while starting, and an offline
// reason is carried into the text.
TEST(TrayText, StatusTextAndIconColourPerLinkState) {
  struct Case {
    LinkState link;
    const char* text;
    IconColour colour;
  };
  const std::vector<Case> cases = {
      {LinkState::starting(), "quillBOARD \u2014 starting", IconColour::Grey},
      {LinkState::connecting(3), "quillBOARD \u2014 connecting (attempt 3)", IconColour::Orange},
      {LinkState::relay(), "quillBOARD \u2014 ready to pair", IconColour::Orange},
      {LinkState::phone(), "quillBOARD \u2014 phone connected", IconColour::Green},
      {LinkState::offline("relay said no"), "quillBOARD \u2014 offline: relay said no",
       IconColour::Red},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_status_text(c.link), c.text);
    EXPECT_EQ(icon_colour_for_link(c.link), c.colour) << c.text;
  }
}

// The item is disabled while a check or restart is under way and when updates are off. UpToDate
// embeds kVersion, and staged and restarting embed the version they carry.
TEST(TrayText, UpdateItemPerStatus) {
  using K = UpdateStatus::Kind;
  struct Case {
    UpdateStatus status;
    std::string text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {{K::Idle, ""}, "Check for Updates\u2026", true},
      {{K::Checking, ""}, "Checking for Updates\u2026", false},
      {{K::UpToDate, ""}, "Up to Date (v" + std::string(kVersion) + ") \u2014 Check Again", true},
      {{K::Failed, ""}, "Update Check Failed \u2014 Try Again", true},
      {{K::Off, ""}, "Updates Are Off for This Copy", false},
      {UpdateStatus::staged("4.1.0"), "Restart to Update to v4.1.0", true},
      {UpdateStatus::restarting("4.1.0"), "Restarting into v4.1.0\u2026", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_item_label(c.status), (UpdateItemLabel{c.text, c.enabled})) << c.text;
  }
}

// The send label carries the same hotkey text that hotkey_test expects from send_selection_hotkey.
TEST(TrayText, FixedTexts) {
  EXPECT_EQ(tray_icon_id(), "quillboard-tray");
  EXPECT_EQ(send_selection_label(), "Send Selection to Phone (Ctrl+Alt+Shift+C)");
}

// The embedded files decode to 32x32 pictures of one colour each, with
// transparent and soft (partly transparent) pixels.
TEST(StatusIcons, EmbeddedFilesDecodeToTheirColours) {
  // Every pixel that is not fully transparent must carry exactly the case's RGB, including partly
  // transparent ones, so soft pixels are not premultiplied by their alpha.
  struct Case {
    IconColour colour;
    std::uint8_t r, g, b;
  };
  const std::vector<Case> cases = {
      {IconColour::Grey, 192, 192, 192},
      {IconColour::Red, 199, 0, 57},
      {IconColour::Orange, 255, 87, 51},
      {IconColour::Green, 128, 255, 128},
  };
  for (const auto& c : cases) {
    auto file = status_icon_file(c.colour);
    EXPECT_EQ(file.size(), 4286u);
    auto icon = decode_status_icon(icon_colour_word(c.colour), file);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    // 32 pixels of 4 bytes give a 128-byte stride, and 32 such rows make the 4096 bytes checked
    // next.
    EXPECT_EQ(icon->stride, 128u);
    ASSERT_EQ(icon->rgba.size(), 32u * 128u);
    int opaque = 0, clear = 0, soft = 0;
    // Steps one pixel at a time: bytes 0 to 2 are RGB and byte 3 is alpha. The three counts
    // together cover all 1024 pixels.
    for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
      std::uint8_t a = icon->rgba[i + 3];
      if (a == 0) {
        ++clear;
        continue;
      }
      a == 255 ? ++opaque : ++soft;
      EXPECT_EQ(icon->rgba[i], c.r);
      EXPECT_EQ(icon->rgba[i + 1], c.g);
      EXPECT_EQ(icon->rgba[i + 2], c.b);
    }
    EXPECT_GT(opaque, 100);
    EXPECT_GT(clear, 300);
    EXPECT_GT(soft, 10);
  }
}

// Covers a file cut to its first 100 bytes, a full-size run of one repeated byte, and an empty
// input.
TEST(StatusIcons, BrokenFilesGiveTheReason) {
  auto good = status_icon_file(IconColour::Red);
  std::vector<unsigned char> truncated(good.begin(), good.begin() + 100);
  std::vector<unsigned char> garbage(4286, 0xAB);
  // The error's file name is built from the word passed in, so "red" yields "tray-red.ico".
  for (const auto& bytes : {truncated, garbage, std::vector<unsigned char>{}}) {
    auto icon = decode_status_icon("red", bytes);
    ASSERT_FALSE(icon);
    EXPECT_TRUE(icon.error().starts_with("tray-red.ico will not decode: ")) << icon.error();
  }
}

}  // namespace
}  // namespace qb
