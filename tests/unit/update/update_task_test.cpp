// The update task on a real run time and a fake host (one case over App),
// with the check, the start of the new process and the watchdog replaced,
// and short timers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "config/config.hpp"
#include "core/channels.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "unit/update/update_fixtures.hpp"
#include "update/update_install.hpp"
#include "update/update_task.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;

// restart_arguments removes every --post-update this process was given, in any of three forms:
// with its value as the next argument, as --post-update=N, or bare at the end with nothing after
// it. It keeps the other arguments in their order and appends --post-update with the given pid.
// Only an exact match counts, so --post-update-x and an argument that merely contains the text
// stay.
TEST(UpdateRestart, ArgumentsOfTheNewProcess) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> want;
  };
  // In the first case, "--post-update" "1234" goes as a pair, and "-v" moves up ahead of the new
  // "--post-update" "77".
  const Case cases[] = {
      {{"--dashboard-port", "30000", "--post-update", "1234", "-v"},
       {"--dashboard-port", "30000", "-v", "--post-update", "77"}},
      {{"--post-update=1234", "-v", "--post-update"}, {"-v", "--post-update", "77"}},
      {{}, {"--post-update", "77"}},
      {{"--post-update-x", "\xff--post-update=1"},
       {"--post-update-x", "\xff--post-update=1", "--post-update", "77"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restart_arguments(c.own, 77), c.want);
  }
}

// Each reason is a sentence for the log: locating the program fails, the path is a bare name, the
// path holds a NUL, or the folder can't be written. A program in a writable temporary directory
// gives no reason, so updates stay on.
TEST(UpdateRestart, OffReasons) {
  EXPECT_EQ(update_off_reason(std::unexpected(std::string("No such file or directory"))),
            "cannot locate this program: No such file or directory");
  EXPECT_EQ(update_off_reason(fs::path("quillBOARD")), "this program has no directory");
  // The explicit length of 19 keeps the NUL and everything after it in the string; the C-string
  // constructor would stop at the NUL and give just "/tmp/a".
  EXPECT_EQ(update_off_reason(fs::path(std::string("/tmp/a\0b/quillBOARD", 19))),
            "the program's path holds a NUL byte");
  test::TempDir dir;
  EXPECT_EQ(update_off_reason(dir.path() / "quillBOARD"), std::nullopt);
  EXPECT_TRUE(update_off_reason(fs::path("/nonexistent-folder/quillBOARD"))
                  ->starts_with("/nonexistent-folder is not writable by this user"));
}

// What the fakes saw, and the rest of the program as the task sees it
// (the host's side), shared with the test thread.
struct Recorder {
  // Guards every field below that is not atomic; the fakes lock it from the run time's side and
  // the test locks it through wait and status.
  std::mutex mu;
  // Woken by changed() after each recorded event, so wait() can sleep instead of poll.
  std::condition_variable cv;
  // Each check pops the front entry; once the queue is empty a check answers with an empty
  // optional, which the task reports as UpToDate.
  std::deque<UpdateCheckResult> results;  // what the next checks give
  int checks = 0;
  // The argv of every start the task asked for, the program path first.
  std::vector<std::vector<std::string>> starts;
  // When set, the start fake fails with an exec error instead of returning pid 4242.
  bool start_fails = false;
  // Counts calls to after_restart, which the task makes only after a start succeeded.
  int restarted = 0;
  std::vector<UiEvent> ui;
  std::vector<UpdateStatus> statuses;  // each one the task set, in order

  // The host's side.
  Notify tray_request;
  LinkState link = LinkState::starting();  // under mu
  // Atomic so a test can change the count while the task reads it through the host without taking
  // mu.
  std::atomic<std::uint32_t> open_windows{0};
  std::atomic<std::uint64_t> pending_pastes{0};

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  void changed() { cv.notify_all(); }
  // The status the task set last, or a default-built one if it has set none yet.
  UpdateStatus status() {
    std::lock_guard lock(mu);
    return statuses.empty() ? UpdateStatus{} : statuses.back();
  }
  void set_link(LinkState l) {
    std::lock_guard lock(mu);
    link = std::move(l);
  }
};

// Records every status and UI event the task sends, and serves it the link, window and paste
// counts that a test sets on the Recorder.
class FakeUpdateHost final : public UpdateHost {
 public:
  explicit FakeUpdateHost(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}

  void set_status(UpdateStatus s) const override {
    std::lock_guard lock(rec_->mu);
    rec_->statuses.push_back(std::move(s));
    rec_->changed();
  }
  // Completes when the test calls tray_request(), which stands for a click on the tray's update
  // item.
  boost::asio::awaitable<void> requested() const override { return rec_->tray_request.notified(); }
  LinkState link() const override {
    std::lock_guard lock(rec_->mu);
    return rec_->link;
  }
  std::uint32_t open_windows() const override { return rec_->open_windows.load(); }
  std::uint64_t pending_pastes() const override { return rec_->pending_pastes.load(); }
  void post_ui(UiEvent e) const override {
    std::lock_guard lock(rec_->mu);
    rec_->ui.push_back(e);
    rec_->changed();
  }

 private:
  std::shared_ptr<Recorder> rec_;
};

std::shared_ptr<const UpdateHost> fake_host(const std::shared_ptr<Recorder>& rec) {
  return std::make_shared<FakeUpdateHost>(rec);
}

// Each test gets a fresh run time, a temporary program directory, a log capture and fakes that
// write into rec_. A test changes options_ before start_task, because the task is built from
// options_ at that moment.
class UpdateTaskWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);

    // The timer check is pushed a day away; tests that want it at once set first_check to 0ms.
    options_.first_check = 24h;
    options_.interval = 24h;
    // Short timers keep the repeated busy checks and paste polling well inside the 10-second
    // waits.
    options_.idle_retry = 20ms;
    options_.paste_poll = 5ms;
    options_.manifest_url = "https://update.example.test/quillBoard/manifest.json";
    // The temporary directory is writable, so update_off_reason finds nothing and updates stay on.
    options_.program = [this]() -> std::expected<fs::path, std::string> {
      return dir_.path() / "quillBOARD";
    };
    // The "5" is there to show it gets replaced: a restart carries the running pid instead.
    options_.own_args = [] { return std::vector<std::string>{"-v", "--post-update", "5"}; };
    // No program file here: the installed build answers as it should.
    options_.verify = [](const fs::path&, const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    };
    // Reads rec_ on each call rather than capturing it once, so a test that swaps rec_ gets its
    // checks recorded in the new Recorder.
    options_.check = [this]() -> UpdateCheckResult {
      auto rec = rec_;
      std::lock_guard lock(rec->mu);
      ++rec->checks;
      UpdateCheckResult r = std::optional<UpdateInstalled>();
      if (!rec->results.empty()) {
        r = rec->results.front();
        rec->results.pop_front();
      }
      rec->changed();
      return r;
    };
    // The pid 4242 shows up in the "restarting into" log line.
    options_.start =
        [this](const std::vector<std::string>& argv) -> std::expected<pid_t, std::string> {
      auto rec = rec_;
      std::lock_guard lock(rec->mu);
      rec->starts.push_back(argv);
      rec->changed();
      if (rec->start_fails) return std::unexpected(std::string("Exec format error"));
      return 4242;
    };
    options_.after_restart = [this] {
      auto rec = rec_;
      std::lock_guard lock(rec->mu);
      ++rec->restarted;
      rec->changed();
    };
  }
  void TearDown() override {
    // Stops the run time before the members it uses are destroyed.
    if (rt_) rt_->shutdown();
  }

  void start_task() { start_task(fake_host(rec_)); }
  void start_task(std::shared_ptr<const UpdateHost> host) {
    spawn_task(rt_->executor(), run_update_task(std::move(host), options_));
  }
  void queue(UpdateCheckResult r) {
    std::lock_guard lock(rec_->mu);
    rec_->results.push_back(std::move(r));
  }
  void tray_request() { rec_->tray_request.notify_one(); }
  template <class Pred>
  static bool poll(Pred pred) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
      if (pred()) return true;
    }
    return false;
  }
  bool wait_status(UpdateStatus want) {
    // Checks only the latest status, so an earlier matching status followed by a different one
    // does not count.
    return rec_->wait([&] { return !rec_->statuses.empty() && rec_->statuses.back() == want; });
  }
  bool wait_log_count(const std::string& line, std::size_t n) {
    return poll([&] { return log_.count(line) >= n; });
  }
  static UpdateStatus status(UpdateStatus::Kind k) { return UpdateStatus{k, {}}; }

  test::TempDir dir_;
  LogCapture log_{LogCapture::QuietConsole{}};
  // Replaced by a test that runs the task more than once; the options'
  // fakes follow it.
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::unique_ptr<Runtime> rt_;
  UpdateTaskOptions options_;
};

// The first check runs on the timer at once and gets an HTTP 500. It is only logged; the two later
// checks come from the tray, and each one shows Checking and then its result.
TEST_F(UpdateTaskWorld, TrayChecksShowTheirResultAndTimerChecksOnlyLog) {
  options_.first_check = 0ms;
  queue(std::unexpected(std::string("GET x -> HTTP 500 Internal Server Error")));
  start_task();
  ASSERT_TRUE(log_.wait_for("update check failed: GET x -> HTTP 500 Internal Server Error"));
  EXPECT_TRUE(log_.has(
      "auto-update on: https://update.example.test/quillBoard/manifest.json (first check in 0s, "
      "then every 1440 min)"));
  // A timer check that failed leaves the status alone.
  EXPECT_TRUE(rec_->statuses.empty());

  tray_request();
  ASSERT_TRUE(wait_status(status(UpdateStatus::Kind::UpToDate)));
  EXPECT_TRUE(log_.has("update check requested from the tray"));

  queue(std::unexpected(std::string("boom")));
  tray_request();
  ASSERT_TRUE(wait_status(status(UpdateStatus::Kind::Failed)));
  // Three checks in all: the timer's plus two from the tray.
  EXPECT_TRUE(rec_->wait([&] { return rec_->checks == 3; }));
  EXPECT_TRUE(rec_->starts.empty());
  EXPECT_EQ(rec_->statuses,
            (std::vector<UpdateStatus>{
                status(UpdateStatus::Kind::Checking), status(UpdateStatus::Kind::UpToDate),
                status(UpdateStatus::Kind::Checking), status(UpdateStatus::Kind::Failed)}));
}

// Three requests made while a check is running collapse into one follow-up check, so there are
// exactly two checks and no third one within 100 ms.
TEST_F(UpdateTaskWorld, RequestsDuringACheckAreKeptAsOne) {
  // The first check is held until the test has made three requests.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto inner = options_.check;
  std::atomic<int> calls{0};
  // calls++ == 0 holds only on the first call, so only that call blocks on the shared future.
  options_.check = [inner, released, &calls]() {
    if (calls++ == 0) released.wait();
    return inner();
  };
  // The request comes before the task starts; the log line below shows it is still seen.
  tray_request();
  start_task();
  ASSERT_TRUE(log_.wait_for("update check requested from the tray"));
  for (int i = 0; i < 3; ++i) tray_request();
  release.set_value();
  ASSERT_TRUE(rec_->wait([&] { return rec_->checks == 2; }));
  ASSERT_TRUE(wait_status(status(UpdateStatus::Kind::UpToDate)));
  EXPECT_FALSE(rec_->wait([&] { return rec_->checks > 2; }, 100ms));
}

// The link is Starting and there are no windows or pastes, so the version staged by the first
// timer check restarts at once, with no deferral and no second check.
TEST_F(UpdateTaskWorld, AnIdleStagedVersionRestartsAtOnce) {
  options_.first_check = 0ms;
  queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.0"}));
  start_task();
  ASSERT_TRUE(rec_->wait([&] { return rec_->restarted == 1; }));
  ASSERT_EQ(rec_->starts.size(), 1u);
  // The argv is the program path plus own_args, with "--post-update 5" replaced by this test
  // process's pid.
  EXPECT_EQ(rec_->starts[0],
            (std::vector<std::string>{(dir_.path() / "quillBOARD").string(), "-v", "--post-update",
                                      std::to_string(::getpid())}));
  EXPECT_EQ(rec_->statuses, (std::vector<UpdateStatus>{UpdateStatus::staged("9.0.0"),
                                                       UpdateStatus::restarting("9.0.0")}));
  EXPECT_EQ(rec_->ui, std::vector<UiEvent>{UiEvent::Quit});
  EXPECT_TRUE(log_.has("version 9.0.0 is staged; waiting for an idle moment"));
  EXPECT_TRUE(log_.has("restarting into version 9.0.0 (pid 4242)"));
  EXPECT_EQ(log_.count_starting_with("deferring"), 0u);
  EXPECT_EQ(rec_->checks, 1);
}

// A phone's session, an open window and a waiting paste each hold a staged
// version back, checked again and again; once the last of them is gone the
// restart follows with no request from the tray.
TEST_F(UpdateTaskWorld, EachBusyThingHoldsTheRestartUntilItEnds) {
  struct Case {
    LinkState link;
    std::uint32_t windows;
    std::uint64_t pastes;
    const char* deferring;
  };
  const Case cases[] = {
      {LinkState::phone(), 0, 0,
       "deferring the post-update restart (link: Phone, open windows: 0, pending pastes: 0)"},
      {LinkState::relay(), 2, 0,
       "deferring the post-update restart (link: Relay, open windows: 2, pending pastes: 0)"},
      {LinkState::offline("no network"), 0, 3,
       "deferring the post-update restart (link: Offline { reason: \"no network\" }, open "
       "windows: 0, pending pastes: 3)"},
      {LinkState::phone(), 1, 1,
       "deferring the post-update restart (link: Phone, open windows: 1, pending pastes: 1)"},
  };
  options_.first_check = 0ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deferring);
    // A fresh Recorder for each case: the previous case's task ended with its restart, and its
    // counts must not carry over.
    rec_ = std::make_shared<Recorder>();
    rec_->set_link(c.link);
    rec_->open_windows.store(c.windows);
    rec_->pending_pastes.store(c.pastes);
    queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.0"}));
    start_task();
    // The deferral line appearing twice shows the busy state is checked again on the idle_retry
    // timer, not just once.
    ASSERT_TRUE(wait_log_count(c.deferring, 2));
    EXPECT_TRUE(rec_->starts.empty());
    EXPECT_EQ(rec_->status(), UpdateStatus::staged("9.0.0"));

    // One by one: nothing starts while any of them is left.
    if (c.link.kind == LinkState::Kind::Phone) rec_->set_link(LinkState::relay());
    // Only the last case holds both a window and a paste. Its windows go first, and with Phone
    // already turned into Relay, the one paste alone still blocks the start.
    if (c.windows != 0 && c.pastes != 0) {
      rec_->open_windows.store(0);
      ASSERT_TRUE(log_.wait_for(
          "deferring the post-update restart (link: Relay, open windows: 0, pending pastes: 1)"));
      EXPECT_TRUE(rec_->starts.empty());
    }
    rec_->open_windows.store(0);
    rec_->pending_pastes.store(0);
    // In the Relay and Offline cases the link is left as it is and the restart still follows, so
    // only Phone holds it back.
    ASSERT_TRUE(rec_->wait([&] { return rec_->restarted == 1; }));
    EXPECT_EQ(rec_->starts.size(), 1u);
    EXPECT_EQ(rec_->status(), UpdateStatus::restarting("9.0.0"));
    EXPECT_EQ(rec_->ui, std::vector<UiEvent>{UiEvent::Quit});
  }
  EXPECT_EQ(log_.count("restart requested from the tray"), 0u);
}

// With Phone linked, the deferral goes on even after the windows close. A tray request overrides
// the busy link but still waits for pending pastes to reach zero.
TEST_F(UpdateTaskWorld, ARestartWaitsForAnIdleMomentAndForPastes) {
  options_.first_check = 0ms;
  rec_->set_link(LinkState::phone());
  rec_->open_windows.store(1);
  queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.0"}));
  start_task();
  const std::string deferring =
      "deferring the post-update restart (link: Phone, open windows: 1, pending pastes: 0)";
  ASSERT_TRUE(log_.wait_for(deferring));
  ASSERT_TRUE(wait_log_count(deferring, 2));
  rec_->open_windows.store(0);
  ASSERT_TRUE(log_.wait_for(
      "deferring the post-update restart (link: Phone, open windows: 0, pending pastes: 0)"));
  EXPECT_TRUE(rec_->starts.empty());
  EXPECT_EQ(rec_->status(), UpdateStatus::staged("9.0.0"));

  // The tray asks: the restart comes at once, but not before the pastes went.
  rec_->pending_pastes.store(2);
  tray_request();
  ASSERT_TRUE(log_.wait_for("restart requested from the tray"));
  // With two pastes pending, nothing starts for 100 ms even after the tray asked, and the status
  // stays staged.
  EXPECT_FALSE(rec_->wait([&] { return !rec_->starts.empty(); }, 100ms));
  EXPECT_EQ(rec_->status(), UpdateStatus::staged("9.0.0"));
  rec_->pending_pastes.store(0);
  ASSERT_TRUE(rec_->wait([&] { return rec_->restarted == 1; }));
  EXPECT_EQ(rec_->status(), UpdateStatus::restarting("9.0.0"));
}

// Because this check was asked for from the tray, the staged version restarts even while a phone
// is linked, without deferring.
TEST_F(UpdateTaskWorld, ATrayCheckThatStagesRestartsAsAsked) {
  rec_->set_link(LinkState::phone());
  queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.1"}));
  tray_request();
  start_task();
  ASSERT_TRUE(rec_->wait([&] { return rec_->restarted == 1; }));
  EXPECT_TRUE(log_.has("version 9.0.1 is staged; restarting as asked"));
  EXPECT_EQ(log_.count_starting_with("deferring"), 0u);
}

// A failed start logs the error, sets Failed, sends no Quit and ends the task. After that a tray
// request is not answered with another check.
TEST_F(UpdateTaskWorld, AFailedStartKeepsTheOldVersionAndEndsTheTask) {
  rec_->start_fails = true;
  queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.0"}));
  tray_request();
  start_task();
  ASSERT_TRUE(
      log_.wait_for("could not start version 9.0.0 (Exec format error); staying on the old one"));
  EXPECT_EQ(rec_->status(), status(UpdateStatus::Kind::Failed));
  EXPECT_EQ(rec_->restarted, 0);
  // The task has ended: a tray request gets no answer.
  tray_request();
  EXPECT_FALSE(rec_->wait([&] { return rec_->checks > 1; }, 100ms));
  EXPECT_EQ(std::count(rec_->ui.begin(), rec_->ui.end(), UiEvent::Quit), 0);
}

// The installed build is run with --version before this copy quits for it:
// one that exits at once is taken out again and the old copy runs on; one
// that answers with its version is started.
TEST_F(UpdateTaskWorld, TheInstalledBuildMustAnswerBeforeTheRestart) {
  const fs::path program = dir_.path() / "quillBOARD";
  // The copy of the old program that the install step keeps beside the new one.
  const fs::path previous = previous_version_path(program);
  const std::string old_program = "#!/bin/sh\necho 'quillBOARD 4.0.0'\n";
  // Both scripts get owner read, write and execute so the --version probe can run them.
  auto install = [&](const std::string& new_program) {
    test::write_file(program, new_program);
    test::write_file(previous, old_program);
    fs::permissions(program, fs::perms::owner_all);
    fs::permissions(previous, fs::perms::owner_all);
  };
  // Without the verify fake, the installed program is actually run with --version.
  options_.verify = {};

  // A build that prints nothing and exits 1 fails the probe.
  install("#!/bin/sh\nexit 1\n");
  queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.0"}));
  tray_request();
  start_task();
  ASSERT_TRUE(log_.wait_for(
      "could not start version 9.0.0 (it answered --version with \"\" and exit status: 1, not "
      "\"quillBOARD 9.0.0\"; the previous version is back in place); staying on the old one"));
  EXPECT_EQ(rec_->status(), status(UpdateStatus::Kind::Failed));
  EXPECT_TRUE(rec_->starts.empty());
  EXPECT_EQ(std::count(rec_->ui.begin(), rec_->ui.end(), UiEvent::Quit), 0);
  // On failure the previous version is moved back over the program, so the backup file is gone.
  EXPECT_EQ(test::read_file(program), old_program);
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(UpdateTaskWorld, AnInstalledBuildThatAnswersIsStarted) {
  const fs::path program = dir_.path() / "quillBOARD";
  test::write_file(program, "#!/bin/sh\necho 'quillBOARD 9.0.0'\n");
  fs::permissions(program, fs::perms::owner_all);
  options_.verify = {};
  queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.0"}));
  tray_request();
  start_task();
  ASSERT_TRUE(rec_->wait([&] { return rec_->restarted == 1; }));
  ASSERT_EQ(rec_->starts.size(), 1u);
  EXPECT_EQ(rec_->starts[0][0], program.string());
}

// When the program's folder can't be written, the task only logs that updates are off and checks
// nothing. Each tray request is answered with an Off status, so two requests give two statuses.
TEST_F(UpdateTaskWorld, UpdatesOffAnswerEachTrayRequestWithOff) {
  options_.program = []() -> std::expected<fs::path, std::string> {
    return fs::path("/nonexistent-folder/quillBOARD");
  };
  options_.first_check = 0ms;
  start_task();
  ASSERT_TRUE(log_.wait_for_containing(
      "auto-update is off: /nonexistent-folder is not writable by this user"));
  EXPECT_TRUE(rec_->statuses.empty());
  tray_request();
  ASSERT_TRUE(wait_status(status(UpdateStatus::Kind::Off)));
  tray_request();
  ASSERT_TRUE(rec_->wait([&] { return rec_->statuses.size() == 2; }));
  EXPECT_EQ(rec_->checks, 0);
}

// A build made with the placeholder update host never checks: no check on
// the timer or from the tray, no failed item, one line saying so.
TEST_F(UpdateTaskWorld, APlaceholderHostNeverChecks) {
  // A host counts as a placeholder when its last label is "invalid", in any case, with or without
  // a trailing dot and whatever the port. A label "invalid" anywhere else does not count.
  const std::pair<const char*, bool> urls[] = {
      {"https://update.quillboard.invalid/quillBoard/manifest.json", true},
      {"https://UPDATE.QuillBoard.Invalid.:8443/quillBoard/manifest.json", true},
      {"https://invalid/quillBoard/manifest.json", true},
      {"https://update.example.test/quillBoard/manifest.json", false},
      {"https://invalid.example.org/quillBoard/manifest.json", false},
      {"https://x.invalid.example.org/quillBoard/manifest.json", false},
  };
  for (const auto& [url, placeholder] : urls)
    EXPECT_EQ(is_placeholder_update_url(url), placeholder) << url;

  options_.manifest_url = "https://update.quillboard.invalid/quillBoard/manifest.json";
  options_.first_check = 0ms;
  // With a 1 ms interval, a timer that still checked would add checks quickly; there are zero, and
  // the "off" line is logged only once.
  options_.interval = 1ms;
  start_task();
  ASSERT_TRUE(log_.wait_for_containing("auto-update is off: this build has no update host"));
  tray_request();
  ASSERT_TRUE(wait_status(status(UpdateStatus::Kind::Off)));
  tray_request();
  ASSERT_TRUE(rec_->wait([&] { return rec_->statuses.size() == 2; }));
  EXPECT_EQ(rec_->checks, 0);
  EXPECT_EQ(log_.count("auto-update is off: this build has no update host"), 1u);
  for (const UpdateStatus& s : rec_->statuses) EXPECT_NE(s.kind, UpdateStatus::Kind::Failed);
}

// The host over App: the tray's request, the link, the windows and pastes
// App counts, the status the tray shows and the Quit all go through it.
TEST_F(UpdateTaskWorld, OverAppTheTaskReadsAndTellsApp) {
  test::ScopedEnv env;
  test::use_private_config(env, dir_);
  auto [app, commands] = App::create(Config::defaults(), nullptr);
  app->set_ui_callback([rec = rec_](UiEvent e) {
    std::lock_guard lock(rec->mu);
    rec->ui.push_back(e);
    rec->changed();
  });
  // With the link still Starting, one open window is enough to defer the restart.
  app->open_windows.store(1);
  options_.first_check = 0ms;
  queue(std::optional<UpdateInstalled>(UpdateInstalled{"9.0.0"}));
  start_task(update_host_for(app));
  ASSERT_TRUE(log_.wait_for(
      "deferring the post-update restart (link: Starting, open windows: 1, pending pastes: 0)"));
  app->set_link(LinkState::relay());
  // Four pending pastes keep the restart deferred after the windows close and the link turns to
  // Relay.
  app->pending_pastes.store(4);
  app->open_windows.store(0);
  ASSERT_TRUE(log_.wait_for(
      "deferring the post-update restart (link: Relay, open windows: 0, pending pastes: 4)"));
  EXPECT_EQ(app->update_status(), UpdateStatus::staged("9.0.0"));
  app->update_requested.notify_one();
  ASSERT_TRUE(log_.wait_for("restart requested from the tray"));
  app->pending_pastes.store(0);
  ASSERT_TRUE(rec_->wait([&] { return rec_->restarted == 1; }));
  EXPECT_EQ(app->update_status(), UpdateStatus::restarting("9.0.0"));
  // The staged status, the link change and the restarting status each
  // refresh the tray; the Quit follows the start.
  EXPECT_TRUE(rec_->wait([&] {
    // Three Refreshes, one each for the staged status, the link change and the restarting status,
    // then the Quit after the start.
    return rec_->ui == std::vector<UiEvent>{UiEvent::Refresh, UiEvent::Refresh, UiEvent::Refresh,
                                            UiEvent::Quit};
  })) << rec_->ui.size();
}

}  // namespace
}  // namespace qb
