// The send-selection worker over fake clipboards: where the text comes from,
// what the PC clips become, and what is logged.
#include "selection/send_selection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "config/config_file.hpp"
#include "support/counted_clips_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "unit/x11/fake_desktop.hpp"
#include "x11/shared_clipboard.hpp"

namespace qb {
namespace {

using Strings = std::vector<std::string>;
using test::EventLog;
using test::FakeClipboardState;

// Concatenates unit n times to build runs of multi-byte UTF-8. For example, repeat(eacute, 3) is 6
// bytes but 3 characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// limit_selection_text gives nullopt for empty or all-white-space input, ASCII or Unicode.
// Anything else is kept untrimmed and cut to 8000 characters, counted as code points, never
// splitting one. Worked case: "x" plus 8500 four-byte characters keeps x and 7999 of them, 8000
// characters in 31997 bytes. The spaces case has 10001 characters and keeps 5000 spaces, x and
// 2999 spaces.
TEST(LimitSelectionText, Cases) {
  const std::string eacute = "\xc3\xa9";         // 2 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  const std::string nbsp = "\xc2\xa0";           // Unicode white space
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ASCII white space only", " \t\r\n \f", std::nullopt},
      {"Unicode white space only", nbsp + " \xe3\x80\x80", std::nullopt},
      {"kept untrimmed", "  hello  ", "  hello  "},
      {"exactly the limit", std::string(8000, 'a'), std::string(8000, 'a')},
      {"one past the limit", std::string(8001, 'a'), std::string(8000, 'a')},
      {"two-byte characters cut on a boundary", repeat(eacute, 9000), repeat(eacute, 8000)},
      {"four-byte characters cut on a boundary", "x" + repeat(emoji, 8500),
       "x" + repeat(emoji, 7999)},
      {"multi-byte within the limit", repeat(emoji, 8000), repeat(emoji, 8000)},
      {"white space counts", std::string(5000, ' ') + "x" + std::string(5000, ' '),
       std::string(5000, ' ') + "x" + std::string(2999, ' ')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit_selection_text(c.in), c.out) << c.name;
  }
}

// Runs the worker against an App on a private config and a fake desktop. PRIMARY and CLIPBOARD are
// separate fake states, and they, the sleeper and the bell all write into the one events_ log, so
// their order can be checked together.
class SendSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_private_config(env_, dir_);
    make_app(Config::defaults());
  }

  // Replaces the App, its command receiver and the clips_ subscription. The subscription is taken
  // before any run, so the first change is seen. The counting host wraps App's own selection host,
  // and its lambda captures this fixture.
  void make_app(Config config) {
    auto [app, rx] = App::create(std::move(config), nullptr);
    app_ = app;
    commands_.emplace(std::move(rx));
    clips_.emplace(app_->pc_clips_changed.subscribe());
    // Counted on its way to App's signal: several changes read as one there.
    host_ =
        std::make_shared<test::CountedClipsHost>(selection_host_for(app_), [this] { ++pushes_; });
  }

  // Built for every run. PRIMARY gets a new connector each time, so primary_.connects counts
  // connections per run. CLIPBOARD is always the one shared_ object, and the frontmost name is
  // read from frontmost_ when asked.
  SelectionDesktop desktop() {
    SelectionDesktop d;
    d.primary = std::make_shared<test::FakeConnector>(primary_);
    d.clipboard = &shared_;
    d.sleeper = &sleeper_;
    d.bell = &bell_;
    d.frontmost_app = [this] { return frontmost_; };
    return d;
  }

  void run() { send_selection_to_phone(*host_, desktop()); }

  // How many times the worker told the transports since the last call; the
  // relay's command queue stays empty either way.
  int take_pushes() {
    EXPECT_FALSE(commands_->try_recv().has_value());
    return std::exchange(pushes_, 0);
  }
  // Waits up to 30 seconds for App's pending config saves, then loads the file from the private
  // directory. Assertions on the result therefore see what run() wrote.
  Config stored() {
    EXPECT_TRUE(app_->flush_config_saves(std::chrono::seconds(30)));
    return Config::load();
  }
  // Exactly one bell event, so a doubled ring fails as well.
  bool rang() const { return std::ranges::count(events_.events, std::string("bell")) == 1; }

  test::TempDir dir_;
  test::ScopedEnv env_;
  test::LogCapture log_;
  EventLog events_;
  FakeClipboardState primary_{events_};
  FakeClipboardState clipboard_{events_};
  test::FakeConnector clipboard_connector_{clipboard_};
  // The shared_ptr's deleter does nothing because the connector is a fixture member. Being
  // declared after clipboard_connector_, shared_ is built after it and destroyed before it.
  SharedClipboard shared_{
      std::shared_ptr<ClipboardConnector>(&clipboard_connector_, [](ClipboardConnector*) {})};
  test::FakeSleeper sleeper_{events_};
  test::FakeBell bell_{events_};
  std::string frontmost_ = "Firefox";
  std::shared_ptr<App> app_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  std::optional<ChangeReceiver> clips_;
  int pushes_ = 0;
  std::shared_ptr<const SelectionHost> host_;
};

// PRIMARY wins even though CLIPBOARD holds text. The count in the line, 9, includes the kept
// blanks.
TEST_F(SendSelection, SelectedTextIsSentUntrimmedAndSaved) {
  primary_.text = "  hello  ";
  clipboard_.text = "on the clipboard";
  auto status = app_->status_tx.subscribe();
  run();
  EXPECT_EQ(log_.lines(),
            Strings{"kept 9 selected characters for the phone; it gets them when it connects"});
  EXPECT_EQ(app_->pc_clips(), Strings{"  hello  "});
  EXPECT_EQ(stored().pc_clips, Strings{"  hello  "});
  EXPECT_EQ(take_pushes(), 1);
  EXPECT_TRUE(clips_->has_changed()) << "both transports watch App's signal";
  EXPECT_TRUE(status.try_recv().has_value());
  EXPECT_TRUE(rang());
  // One read of PRIMARY on a connection of its own; the CLIPBOARD was not asked.
  EXPECT_EQ(primary_.connects, 1);
  EXPECT_EQ(clipboard_.connects, 0);
  EXPECT_FALSE(app_->selection_busy.load());
}

TEST_F(SendSelection, ConnectedPhoneGetsTheSentLine) {
  primary_.text = "caf\xc3\xa9";
  app_->set_link(LinkState::phone());
  log_.clear();
  run();
  EXPECT_EQ(log_.lines(), Strings{"sent 4 selected characters to the phone"});
}

// PRIMARY yielding nothing usable (absent, only blanks, or a failed read) falls back to CLIPBOARD.
// connects is reset for each case and must end at 1, so a failed read is not retried on a new
// connection.
TEST_F(SendSelection, ClipboardStandsInForAMissingSelection) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    std::optional<ClipboardError> primary_failure;
  };
  const Case cases[] = {
      {"nothing selected", std::nullopt, std::nullopt},
      {"blanks selected", "   \n", std::nullopt},
      // PRIMARY is read once: a failing owner is not asked again.
      {"selection owner busy", "never read", ClipboardError{ClipboardErrorKind::ClipboardOccupied}},
      {"selection too large", "never read", ClipboardError::too_large(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    primary_.text = c.primary;
    primary_.connects = 0;
    if (c.primary_failure) primary_.fail["read"].push_back(*c.primary_failure);
    clipboard_.text = std::string("from the clipboard ") + c.name;
    run();
    EXPECT_EQ(app_->pc_clips().front(), *clipboard_.text);
    EXPECT_EQ(primary_.connects, 1);
    EXPECT_TRUE(log_.any_contains(" clipboard characters for the phone"));
  }
}

// With nothing usable on PRIMARY or CLIPBOARD, only the line naming frontmost_ appears: nothing is
// stored, pushed or rung. Empty or blank reads make no sleep. Five occupied refusals end the
// attempt after sleeps totalling 300 ms. The sleeper total and the events are reset for each case.
TEST_F(SendSelection, NoTextAnywhereNamesTheFrontApp) {
  struct Case {
    const char* name;
    std::optional<std::string> clipboard;
    std::deque<ClipboardError> clipboard_failures;
    std::chrono::milliseconds slept;
  };
  const ClipboardError occupied{ClipboardErrorKind::ClipboardOccupied};
  const Case cases[] = {
      {"empty clipboard", std::nullopt, {}, std::chrono::milliseconds(0)},
      {"white space on the clipboard", " \t ", {}, std::chrono::milliseconds(0)},
      {"clipboard refused five times",
       "unreachable",
       {occupied, occupied, occupied, occupied, occupied},
       std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    events_.events.clear();
    sleeper_.total = {};
    primary_.text.reset();
    clipboard_.text = c.clipboard;
    clipboard_.fail["read"] = c.clipboard_failures;
    run();
    EXPECT_EQ(
        log_.lines(),
        Strings{"send to phone: no text is selected in Firefox and the clipboard holds none"});
    EXPECT_TRUE(app_->pc_clips().empty());
    EXPECT_EQ(take_pushes(), 0);
    EXPECT_FALSE(clips_->has_changed());
    EXPECT_FALSE(rang());
    EXPECT_EQ(sleeper_.total, c.slept);
    EXPECT_FALSE(app_->selection_busy.load());
  }
}

// The list is newest first, at most five entries, and an equal entry is moved rather than
// duplicated. For example, a,b,c,d,e plus "new" gives new,a,b,c,d with e dropped. Comparison is
// byte-exact: "New" and "new " stay. Each case starts a new App with the list preset in its
// Config.
TEST_F(SendSelection, PcClipsKeepFiveNewestOnce) {
  struct Case {
    const char* name;
    Strings before;
    std::string text;
    Strings after;
  };
  const Case cases[] = {
      {"first clip", {}, "new", {"new"}},
      {"equal entry moves to the front",
       {"a", "b", "new", "c", "d"},
       "new",
       {"new", "a", "b", "c", "d"}},
      {"oldest dropped", {"a", "b", "c", "d", "e"}, "new", {"new", "a", "b", "c", "d"}},
      {"comparison is exact", {"New", "new "}, "new", {"new", "New", "new "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Config::defaults();
    config.pc_clips = c.before;
    make_app(config);
    primary_.text = c.text;
    run();
    EXPECT_EQ(app_->pc_clips(), c.after);
    EXPECT_EQ(stored().pc_clips, c.after);
  }
}

// The 10000-character selection keeps 8000, and the logged count is taken after the cut.
TEST_F(SendSelection, LongSelectionIsCutAndCountedAfterTheCut) {
  primary_.text = std::string(10000, 'x');
  run();
  ASSERT_EQ(app_->pc_clips().size(), 1u);
  EXPECT_EQ(app_->pc_clips().front().size(), 8000u);
  EXPECT_TRUE(
      log_.has("kept 8000 selected characters for the phone; it gets them when it connects"));
}

// With the flag already set, the worker returns before touching PRIMARY, the log or the bell. It
// leaves the flag set, since it never took it.
TEST_F(SendSelection, RunningWorkerMakesTheNextOneANoOp) {
  primary_.text = "text";
  app_->selection_busy.store(true);
  run();
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(events_.events.empty());
  EXPECT_EQ(primary_.connects, 0);
  EXPECT_TRUE(app_->selection_busy.load());  // still the running one's
}

// The config folder is replaced by a plain file, so the save cannot create it. The flush is still
// expected to return true; the failure shows only as the logged line, and the clip, push and bell
// go ahead.
TEST_F(SendSelection, FailedSaveIsLoggedAndTheTextStillGoes) {
  // A file where the config folder must be: the save fails.
  std::filesystem::remove_all(dir_.path() / "quillBOARD");
  std::ofstream(dir_.path() / "quillBOARD") << "not a folder";
  primary_.text = "kept anyway";
  run();
  EXPECT_TRUE(app_->flush_config_saves(std::chrono::seconds(30)));
  EXPECT_EQ(app_->pc_clips(), Strings{"kept anyway"});
  EXPECT_EQ(take_pushes(), 1);
  EXPECT_TRUE(log_.any_starts_with("cannot persist the text for the phone: "));
  EXPECT_TRUE(rang());
}

// The same worker over a small fake host in place of App.
class SendSelectionHost : public SendSelection {
 protected:
  // Each host call goes into the desktop's event log, beside the bell.
  class FakeHost final : public SelectionHost {
   public:
    // Each host call is logged as a word in events_, so its order relative to the bell shows. busy
    // hands out the fixture's single flag, which every FakeHost of a test shares.
    explicit FakeHost(SendSelectionHost& t) : t_(t) {}
    bool hotkey_enabled() const override { return true; }
    // on_add runs before the event is logged, so a hook that throws leaves no "add" entry, and one
    // that blocks holds the worker inside this call.
    void add_pc_clip(std::string text) const override {
      if (t_.on_add) t_.on_add();
      t_.events_.add("add " + text);
    }
    void publish_status() const override { t_.events_.add("publish"); }
    void pc_clips_changed() const override { t_.events_.add("clips changed"); }
    bool phone_linked() const override { return t_.linked; }
    std::atomic<bool>& busy() const override { return t_.busy; }

   private:
    SendSelectionHost& t_;
  };
  std::shared_ptr<const SelectionHost> fake_host() { return std::make_shared<FakeHost>(*this); }
  // Keeps only the host calls and the bell from events_, dropping the clipboard and sleeper
  // entries.
  Strings host_events() const {
    Strings out;
    for (const auto& e : events_.events) {
      if (e == "bell" || e == "publish" || e == "clips changed" || e.starts_with("add ")) {
        out.push_back(e);
      }
    }
    return out;
  }

  std::function<void()> on_add;
  bool linked = false;
  // One flag for every fake host of a test, as App's is for the program's.
  std::atomic<bool> busy{false};
};

// The clip is added before publish and clips changed, and the bell comes last. phone_linked only
// chooses between the "kept" and "sent" lines.
TEST_F(SendSelectionHost, TheTransportsAreToldOnceTheClipIsIn) {
  struct Case {
    const char* name;
    bool linked;
    std::string line;
  };
  const Case cases[] = {
      {"no phone", false,
       "kept 4 selected characters for the phone; it gets them when it connects"},
      {"phone linked", true, "sent 4 selected characters to the phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    events_.events.clear();
    linked = c.linked;
    primary_.text = "note";
    send_selection_to_phone(*fake_host(), desktop());
    EXPECT_EQ(host_events(), (Strings{"add note", "publish", "clips changed", "bell"}));
    EXPECT_EQ(log_.lines(), Strings{c.line});
    EXPECT_FALSE(busy.load());
  }
}

// The first worker is held inside add_pc_clip by a pair of promises. While it waits, a call
// through another host over the same flag must return without connecting to PRIMARY, so connects
// stays 1. After release and join, the flag is clear and the next press runs.
TEST_F(SendSelectionHost, OneWorkerAtATimeAcrossHosts) {
  primary_.text = "first";
  std::promise<void> adding;
  std::promise<void> release;
  bool first_add = true;
  // std::exchange lets only the first call block, so the later "second" run passes straight
  // through.
  on_add = [&] {
    if (!std::exchange(first_add, false)) return;
    adding.set_value();
    release.get_future().wait();
  };
  const auto host = fake_host();
  // The thread owns the host and a desktop copy. The main thread waits on adding, so busy is
  // checked only once the worker is inside.
  std::thread first([host, d = desktop()] { send_selection_to_phone(*host, d); });
  adding.get_future().wait();

  // A press while the first worker runs, through another host over the same
  // flag (the tray's and the hotkey's), returns at once and reads nothing.
  const auto other = fake_host();
  EXPECT_TRUE(other->busy().load());
  send_selection_to_phone(*other, desktop());
  EXPECT_EQ(primary_.connects, 1);
  release.set_value();
  first.join();
  EXPECT_EQ(host_events(), (Strings{"add first", "publish", "clips changed", "bell"}));
  EXPECT_FALSE(busy.load());

  // Once it has ended, the next press runs.
  events_.events.clear();
  primary_.text = "second";
  send_selection_to_phone(*other, desktop());
  EXPECT_EQ(host_events(), (Strings{"add second", "publish", "clips changed", "bell"}));
}

// An exception from the host propagates out of send_selection_to_phone, yet the flag is cleared.
// Clearing on the way out is what lets the second run go through.
TEST_F(SendSelectionHost, AWorkerThatThrowsLetsTheNextOneRun) {
  primary_.text = "first";
  on_add = [] { throw std::runtime_error("disk gone"); };
  const auto host = fake_host();
  EXPECT_THROW(send_selection_to_phone(*host, desktop()), std::runtime_error);
  EXPECT_FALSE(busy.load());
  on_add = nullptr;
  events_.events.clear();
  send_selection_to_phone(*host, desktop());
  EXPECT_EQ(host_events(), (Strings{"add first", "publish", "clips changed", "bell"}));
}

// With DISPLAY unset, the fallback name is returned; the no-text line then reads "in the frontmost
// app".
TEST(FrontmostAppName, NoDisplayGivesTheFallback) {
  test::ScopedEnv env("DISPLAY", std::nullopt);
  EXPECT_EQ(frontmost_app_name(), "the frontmost app");
}

}  // namespace
}  // namespace qb
