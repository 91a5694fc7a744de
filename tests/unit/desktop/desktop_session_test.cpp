#include "desktop/desktop_session.hpp"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_env.hpp"

namespace qb {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_CONFIG_HOME", dir_.path().string()); }
  void write_entry(const std::string& text) {
    std::filesystem::create_directories(dir_.path() / "autostart");
    std::ofstream(dir_.path() / "autostart" / "quillBOARD.desktop") << text;
  }
  std::string exec_line() { return "Exec=" + desktop_exec_quote(*own_program_path()) + "\n"; }
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST(DesktopExecQuote, QuotesThenEscapesForTheKeyFile) {
  struct Case {
    std::string path;
    std::string value;  // as it stands in the file after "Exec="
  };
  const Case cases[] = {
      {"/usr/bin/quillBOARD", R"("/usr/bin/quillBOARD")"},
      {"/opt/my apps/qb", R"("/opt/my apps/qb")"},
      // Quoting puts one backslash before $ " `; the key file doubles it.
      {"/opt/$HOME/\"b`x", R"("/opt/\\$HOME/\\"b\\`x")"},
      // A backslash becomes two, then four.
      {"/opt/a\\b", R"("/opt/a\\\\b")"},
      {"/opt/100%/qb", R"("/opt/100%%/qb")"},
      {"/opt/line\nbreak\ttab", R"("/opt/line\nbreak\ttab")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.path), c.value) << c.path;
}

TEST_F(AutostartTest, WrittenEntryIsOnAndRemovalIsIdempotent) {
  EXPECT_EQ(autostart_entry_state(), AutostartState::Off);
  auto wrote = set_autostart_entry(true);
  ASSERT_TRUE(wrote) << wrote.error();
  auto path = dir_.path() / "autostart" / "quillBOARD.desktop";
  EXPECT_EQ(*wrote, "wrote " + path.string());
  EXPECT_EQ(autostart_entry_state(), AutostartState::On);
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

// What a desktop reads back from an Exec value: the key file's string
// unescaping (GLib), the field codes (only %% here), then the shell-style
// unquoting of the Exec key (GLib).
std::vector<std::string> exec_argv(const std::string& entry_text) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(kf, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE,
                                nullptr)) {
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      std::string expanded;
      for (const char* p = exec; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') ++p;
        expanded += *p;
      }
      g_free(exec);
      gchar** argv = nullptr;
      if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
        g_strfreev(argv);
      }
    }
  }
  g_key_file_free(kf);
  return out;
}

// Paths with every character that the Exec key treats specially.
const char* const kAwkwardNames[] = {"with space",  "dollar$HOME", "quote\"q",  "apos'x",
                                     "back\\slash", "tick`x",      "semi;amp&", "pct%u 100%"};

TEST_F(AutostartTest, ExecValueGivesBackTheProgramPath) {
  for (std::string name : kAwkwardNames) {
    const std::string program = "/opt/" + name + "/quillBOARD";
    EXPECT_EQ(exec_argv(autostart_entry_text(program)), std::vector<std::string>{program})
        << program;
  }
  const std::string odd = "/opt/line\nbreak\ttab/quillBOARD";
  EXPECT_EQ(exec_argv(autostart_entry_text(odd)), std::vector<std::string>{odd});
}

// The entry written for a program in an awkward folder starts that program
// through GLib's desktop-entry launcher, and reads back as On.
TEST_F(AutostartTest, EntryLaunchesProgramsInAwkwardFolders) {
  // Whatever the launcher might remember stays in the temporary folder.
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    env_.set(v, dir_.path().string());
  }
  for (std::string name : kAwkwardNames) {
    // GLib checks that the program exists before it expands field codes, so
    // it cannot load any entry whose path holds a %; the path is still
    // written as the format asks (checked above).
    if (name.find('%') != std::string::npos) continue;
    const auto folder = dir_.path() / ("bin " + name);
    std::filesystem::create_directories(folder);
    const auto program = folder / "quillBOARD";
    const auto marker = dir_.path() / "started";
    std::filesystem::remove(marker);
    std::ofstream(program) << "#!/bin/sh\necho \"$0\" > '" << marker.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    auto wrote = write_autostart_entry(program);
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_EQ(autostart_entry_state_for(program), AutostartState::On) << name;
    EXPECT_EQ(autostart_entry_state_for(folder / "other"), AutostartState::Off) << name;

    const auto entry = dir_.path() / "autostart" / "quillBOARD.desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << name;
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << name << ": " << (error ? error->message : "");
    g_object_unref(info);
    // Wait for the child (not a speed check: it only has to start at all).
    std::string started;
    for (int i = 0; i < 500 && started.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(marker);
      std::getline(in, started);
    }
    EXPECT_EQ(started, program.string()) << name;
  }
}

TEST_F(AutostartTest, NoConfigDirectory) {
  env_.unset("XDG_CONFIG_HOME");
  env_.unset("HOME");
  EXPECT_EQ(autostart_entry_state(), AutostartState::Unknown);
  EXPECT_EQ(set_autostart_entry(true).error(), "no home directory");
}

TEST_F(AutostartTest, UnwritableFolderIsReported) {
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
  const Case cases[] = {
      {"WAYLAND", std::nullopt, "GNOME", "Wayland session, desktop GNOME"},
      {"x11", "wayland-0", std::nullopt, "Wayland session, desktop unknown"},
      {"x11", "", "", "X11 session, desktop "},
      {std::nullopt, std::nullopt, std::nullopt, "X11 session, desktop unknown"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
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
  EXPECT_EQ(find_equals_value("a=1\n Key = v = w \nKey=2", "Key"), "v = w");
  EXPECT_EQ(find_equals_value("Keys=1", "Key"), std::nullopt);
}

}  // namespace
}  // namespace qb
