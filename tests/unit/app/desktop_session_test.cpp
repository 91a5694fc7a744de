/*
 * Checks the desktop-session helpers: quoting a path for a desktop entry's Exec line, writing,
 * reading and removing the login autostart entry, describing the session from environment
 * variables, and finding a trimmed key=value. The autostart tests share a fixture that points
 * XDG_CONFIG_HOME at a temporary folder, so entries are written and read there. The fixture also
 * builds the Exec line that the entry state compares against, from the running program's own path.
 */
#include "ui/desktop_session.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_env.hpp"

namespace qb {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME names the temporary folder, so autostart_entry_state and set_autostart_entry
  // look under it for autostart/quillBOARD.desktop.
  void SetUp() override { env_.set("XDG_CONFIG_HOME", dir_.path().string()); }
  void write_entry(const std::string& text) {
    std::filesystem::create_directories(dir_.path() / "autostart");
    // The temporary ofstream truncates, so each table case replaces the previous entry instead of
    // appending to it.
    std::ofstream(dir_.path() / "autostart" / "quillBOARD.desktop") << text;
  }
  // An entry needs this line, the running program's quoted path, to count as this program's entry.
  std::string exec_line() { return "Exec=" + desktop_exec_quote(*own_program_path()) + "\n"; }
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST(DesktopExecQuote, EscapesTheFourSpecialCharacters) {
  // A backslash goes before each of $, ", ` and \, and the whole path is wrapped in double quotes,
  // so the space needs no escape.
  EXPECT_EQ(desktop_exec_quote("/opt/my apps/$q\"b`\\x"), R"("/opt/my apps/\$q\"b\`\\x")");
}

TEST_F(AutostartTest, WrittenEntryIsOnAndRemovalIsIdempotent) {
  EXPECT_EQ(autostart_entry_state(), AutostartState::Off);
  auto wrote = set_autostart_entry(true);
  ASSERT_TRUE(wrote) << wrote.error();
  auto path = dir_.path() / "autostart" / "quillBOARD.desktop";
  EXPECT_EQ(*wrote, "wrote " + path.string());
  EXPECT_EQ(autostart_entry_state(), AutostartState::On);
  // A second removal reports "not registered" instead of failing.
  EXPECT_EQ(set_autostart_entry(false).value(), "removed " + path.string());
  EXPECT_EQ(set_autostart_entry(false).value(), "not registered");
  EXPECT_EQ(autostart_entry_state(), AutostartState::Off);
}

TEST_F(AutostartTest, EntryStateTable) {
  struct Case {
    std::string extra;
    bool with_exec;
    AutostartState expected;
  };
  // Hidden matches only the exact lowercase "true", so "True" leaves the entry on. The GNOME key
  // and its value are trimmed around "=". Without an Exec line for this program the entry is off,
  // whatever else it says.
  const Case cases[] = {
      {"Hidden=true\n", true, AutostartState::Off},
      {"Hidden=True\n", true, AutostartState::On},
      {"X-GNOME-Autostart-enabled = false \n", true, AutostartState::Off},
      {"X-GNOME-Autostart-enabled=true\n", true, AutostartState::On},
      {"", false, AutostartState::Off},
      {"Exec=/somewhere/else\n", false, AutostartState::Off},
  };
  for (const auto& c : cases) {
    write_entry("[Desktop Entry]\n" + c.extra + (c.with_exec ? exec_line() : ""));
    EXPECT_EQ(autostart_entry_state(), c.expected) << c.extra;
  }
}

TEST_F(AutostartTest, NoConfigDirectory) {
  env_.unset("XDG_CONFIG_HOME");
  env_.unset("HOME");
  // With neither variable set there is no folder to look in, so the state is Unknown rather than
  // Off.
  EXPECT_EQ(autostart_entry_state(), AutostartState::Unknown);
  EXPECT_EQ(set_autostart_entry(true).error(), "no home directory");
}

TEST_F(AutostartTest, UnwritableFolderIsReported) {
  // A plain file named autostart blocks the folder from being created.
  std::ofstream(dir_.path() / "autostart") << "a file in the way";
  auto r = set_autostart_entry(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot create " + (dir_.path() / "autostart").string()))
      << r.error();
}

TEST(SessionType, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> type, wayland_display, desktop;
    std::string expected;
  };
  // XDG_SESSION_TYPE is matched regardless of case. A non-empty WAYLAND_DISPLAY wins over "x11"
  // but an empty one does not. An unset desktop reads "unknown", while an empty one is printed as
  // empty.
  const Case cases[] = {
      {"WAYLAND", std::nullopt, "GNOME", "Wayland session, desktop GNOME"},
      {"x11", "wayland-0", std::nullopt, "Wayland session, desktop unknown"},
      {"x11", "", "", "X11 session, desktop "},
      {std::nullopt, std::nullopt, std::nullopt, "X11 session, desktop unknown"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // Each pass sets or unsets all three variables, so no case inherits a value from the one
    // before.
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      v ? env.set(name, *v) : env.unset(name);
    };
    put("XDG_SESSION_TYPE", c.type);
    put("WAYLAND_DISPLAY", c.wayland_display);
    put("XDG_CURRENT_DESKTOP", c.desktop);
    EXPECT_EQ(session_description(), c.expected);
  }
}

TEST(FindEqualsValue, FirstTrimmedMatchWins) {
  // The first line whose trimmed key is Key wins. Its value is split at the first "=" only and
  // trimmed, giving "v = w", and "Keys" does not match.
  EXPECT_EQ(find_equals_value("a=1\n Key = v = w \nKey=2", "Key"), "v = w");
  EXPECT_EQ(find_equals_value("Keys=1", "Key"), std::nullopt);
}

}  // namespace
}  // namespace qb
