#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "support/temp_env.hpp"
#include "support/ui_host_stub.hpp"
#include "ui/windows.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

std::shared_ptr<App> make_app(std::vector<UiEvent>* events, std::mutex* mu) {
  auto [app, rx] = App::create(Config::defaults(), [](bool) {
    return std::expected<std::string, std::string>(std::string("ok"));
  });
  app->set_dashboard_port(28899);
  app->set_ui_callback([events, mu](UiEvent e) {
    std::lock_guard lock(*mu);
    events->push_back(e);
  });
  return app;
}

TEST(PairingIpc, OnlyTheExactCloseFromTheProgramsOwnPagesCloses) {
  struct Host final : test::UiHostStub {
    std::vector<UiEvent>& events;
    explicit Host(std::vector<UiEvent>& e) : events(e) {}
    std::uint16_t dashboard_port() const override { return 28899; }
    void post_ui(UiEvent e) const override { events.push_back(e); }
  };
  std::vector<UiEvent> events;
  const Host host(events);
  struct Case {
    const char* uri;
    std::string message;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:28899/pair.html", "close", true},
      {"http://127.0.0.1:28899/pair.html?x=1#y", "close", true},
      {"http://127.0.0.1:28899/pair.html", "Close", false},
      {"http://127.0.0.1:28899/pair.html", "close ", false},
      {"http://127.0.0.1:28899/pair.html", " close", false},
      {"http://127.0.0.1:28899/pair.html", "CLOSE", false},
      {"http://127.0.0.1:28899/pair.html", "close\n", false},
      {"http://127.0.0.1:28899/pair.html", std::string("close\0", 6), false},
      {"http://127.0.0.1:28899/pair.html", "", false},
      {"http://127.0.0.1:28899/pair.html", "{\"close\":true}", false},
      // Other origins, and look-alikes of the own one.
      {"http://localhost:28899/pair.html", "close", false},
      {"http://127.0.0.1:28898/pair.html", "close", false},
      {"http://127.0.0.1:288990/pair.html", "close", false},
      {"http://127.0.0.1:28899@evil.example/", "close", false},
      {"https://127.0.0.1:28899/pair.html", "close", false},
      {"", "close", false},
  };
  for (const auto& c : cases) {
    events.clear();
    handle_pairing_ipc(host, c.uri, c.message);
    if (c.closes) {
      EXPECT_EQ(events, std::vector<UiEvent>{UiEvent::ClosePairing}) << c.uri << " " << c.message;
    } else {
      EXPECT_TRUE(events.empty()) << c.uri << " [" << c.message << "]";
    }
  }
}

TEST(Windows, TitlesAndPages) {
  EXPECT_EQ(window_title(WindowKind::Dashboard), "quillBOARD");
  EXPECT_EQ(window_title(WindowKind::Pairing), "quillBOARD \u2014 Phone Pairing");
  EXPECT_EQ(window_url(WindowKind::Dashboard, 5000), "http://127.0.0.1:5000/");
  EXPECT_EQ(window_url(WindowKind::Pairing, 5000), "http://127.0.0.1:5000/pair.html");
}

TEST(WebDataFolder, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> cache, home, tmp;
    const char* folder;
  };
  const std::vector<Case> cases = {
      {"/c", "/h", "/t", "/c/quillBOARD/webkit"},
      {"relative", "/h", "/t", "/h/.cache/quillBOARD/webkit"},
      {"", "/h", "/t", "/h/.cache/quillBOARD/webkit"},
      {std::nullopt, "/h", "/t", "/h/.cache/quillBOARD/webkit"},
      {std::nullopt, std::nullopt, "/t", "/t/quillBOARD/webkit"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/quillBOARD/webkit"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.assign("XDG_CACHE_HOME", c.cache);
    env.assign("HOME", c.home);
    env.assign("TMPDIR", c.tmp);
    EXPECT_EQ(web_data_folder(), fs::path(c.folder));
  }
}

TEST(WebDataFolder, CreatedPrivateAndRefusedWhenNotOurs) {
  TempDir dir;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };

  // Made where missing, 0700 at both levels.
  fs::path fresh = dir.path() / "cache" / "quillBOARD" / "webkit";
  ASSERT_EQ(prepare_web_data_folder(fresh), fresh);
  EXPECT_EQ(mode(fresh), 0700u);
  EXPECT_EQ(mode(fresh.parent_path()), 0700u);
  EXPECT_EQ(prepare_web_data_folder(fresh), fresh) << "an existing private folder is used";

  // A link at either level is refused, whatever it points to.
  fs::create_directories(dir.path() / "elsewhere" / "webkit");
  fs::create_directories(dir.path() / "a");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "a" / "quillBOARD");
  EXPECT_EQ(prepare_web_data_folder(dir.path() / "a" / "quillBOARD" / "webkit"), std::nullopt);
  fs::create_directories(dir.path() / "b" / "quillBOARD");
  fs::create_directory_symlink(dir.path() / "elsewhere" / "webkit",
                               dir.path() / "b" / "quillBOARD" / "webkit");
  EXPECT_EQ(prepare_web_data_folder(dir.path() / "b" / "quillBOARD" / "webkit"), std::nullopt);

  // A file in the folder's place.
  fs::create_directories(dir.path() / "c" / "quillBOARD");
  { std::ofstream(dir.path() / "c" / "quillBOARD" / "webkit") << "x"; }
  EXPECT_EQ(prepare_web_data_folder(dir.path() / "c" / "quillBOARD" / "webkit"), std::nullopt);

  // Another user's folder (only root can make one to try).
  if (::geteuid() == 0) {
    fs::path theirs = dir.path() / "d" / "quillBOARD";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare_web_data_folder(theirs / "webkit"), std::nullopt);
  }
}

TEST(AppLinkIcon, IsACopyOfThePictureOfTheCurrentState) {
  std::mutex mu;
  std::vector<UiEvent> events;
  auto app = make_app(&events, &mu);
  StatusIcons icons;
  for (std::uint8_t i = 0; i < 4; ++i) icons.icons[i] = {{i, i, i, 255}, 1, 1, 4};
  struct Case {
    LinkState link;
    IconColour colour;
  };
  for (const auto& c : std::vector<Case>{{LinkState::starting(), IconColour::Grey},
                                         {LinkState::offline("x"), IconColour::Red},
                                         {LinkState::relay(), IconColour::Orange},
                                         {LinkState::phone(), IconColour::Green}}) {
    app->set_link(c.link);
    EXPECT_EQ(app->link_icon(icons).rgba, icons[c.colour].rgba) << c.link.debug();
  }
}

}  // namespace
}  // namespace qb
