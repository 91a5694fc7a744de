// The paste queue: its waiting list alone, then the task's cycles with a fake
// clock, scripted focus answers and recorded pastes.
#include "paste_queue/paste_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "support/log_capture.hpp"
#include "unit/core/run_io.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::LogCapture;

// Helpers build the three job kinds. An image carries a one-byte PNG buffer whose byte serves as a
// tag.
PasteJob text(std::string t) {
  return PasteText{std::move(t)};
}
PasteJob image(std::uint8_t tag) {
  return PasteImage{{tag}};
}
// Gives each job a short text that tests compare against. An image is identified by its first
// byte, and any job that is neither text nor image is described as a clear.
std::string describe(const PasteJob& job) {
  if (auto* t = std::get_if<PasteText>(&job)) return "text " + t->text;
  if (auto* i = std::get_if<PasteImage>(&job)) return "image " + std::to_string(i->png.at(0));
  return "clear";
}

// ---------------------------------------------------------------------------
// PasteQueue alone

const MonotonicTime t0{};

// Drives choose() directly with one focus answer per call. With waiting off, images leave before
// texts and texts keep arrival order. With waiting on, an image still goes at once and Unknown
// releases the front text immediately. TextField raises the streak, and a text goes once the
// streak reaches two. NoTextField holds and resets the streak. The streak ends at 0 once no text
// waits.
TEST(PasteQueueList, ChoiceTable) {
  struct Case {
    const char* name;
    std::vector<PasteJob> jobs;
    bool wait;
    std::vector<FocusState> answers;  // one choose() per answer
    std::vector<std::string> taken;   // "-" for a hold
    std::uint8_t streak_after;
  };
  using F = FocusState;
  const Case cases[] = {
      {"wait off: images first, texts in order",
       {text("a"), image(1), text("b"), image(2)},
       false,
       {F::Unknown, F::Unknown, F::Unknown, F::Unknown, F::Unknown},
       {"image 1", "image 2", "text a", "text b", "-"},
       0},
      {"two TextField answers let a text go",
       {text("a"), text("b")},
       true,
       {F::TextField, F::TextField, F::TextField},
       {"-", "text a", "text b"},
       0},
      {"TextField then Unknown keeps the streak at 1",
       {text("a"), text("b")},
       true,
       {F::TextField, F::Unknown},
       {"-", "text a"},
       1},
      {"NoTextField resets the streak",
       {text("a")},
       true,
       {F::TextField, F::NoTextField, F::TextField, F::TextField},
       {"-", "-", "-", "text a"},
       0},
      {"an image goes even while texts are held",
       {text("a"), image(7)},
       true,
       {F::NoTextField, F::NoTextField},
       {"image 7", "-"},
       0},
      {"Unknown takes the front text at once", {text("a")}, true, {F::Unknown}, {"text a"}, 0},
  };
  for (const auto& c : cases) {
    PasteQueue q;
    for (auto& j : c.jobs) q.push(j, t0);
    std::vector<std::string> taken;
    for (auto answer : c.answers) {
      auto job = q.choose(c.wait, answer);
      // A nullopt from choose is a hold and is recorded as "-".
      taken.push_back(job ? describe(*job) : "-");
    }
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(q.text_field_streak(), c.streak_after) << c.name;
  }
}

// A text is pushed before each answer, so a text always waits while three hundred TextField
// answers push the streak toward 300. It must stop at 255. The first answer only raises the streak
// and takes nothing, which is why i == 0 is let through.
TEST(PasteQueueList, StreakSaturatesAt255) {
  PasteQueue q;
  q.push(text("a"), t0);
  q.push(text("b"), t0);
  // Hold the streak up while texts wait; it never wraps.
  for (int i = 0; i < 300; ++i) {
    q.push(text("x"), t0);
    ASSERT_TRUE(q.choose(true, FocusState::TextField) || i == 0);
  }
  EXPECT_EQ(q.text_field_streak(), 255);
}

// The cap is 50 items. The 50th push logs nothing. The 51st drops the front item even though it is
// the only image, leaving texts 1 through 50.
TEST(PasteQueueList, CapDropsTheOldestWhateverItsKind) {
  LogCapture log;
  PasteQueue q;
  q.push(image(0), t0);
  for (int i = 1; i < 50; ++i) q.push(text(std::to_string(i)), t0);
  EXPECT_TRUE(log.tagged().empty());
  q.push(text("50"), t0);
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(describe(q.items().front().job), "text 1");
  EXPECT_EQ(describe(q.items().back().job), "text 50");
  EXPECT_EQ(log.tagged(), Lines{"INFO paste queue full; dropped the oldest of 50 waiting items"});
}

// An item is dropped once now minus its push time reaches 600 s: at 599.9 s "old" stays, and at
// 600 s it goes. An item stamped after now has a negative age and stays. The streak of 1 from the
// earlier choose survives the drop because texts still wait.
TEST(PasteQueueList, AgeLimitIsSixHundredSeconds) {
  LogCapture log;
  PasteQueue q;
  q.push(text("old"), t0);
  q.push(text("young"), t0 + 100ms);
  q.push(text("future"), t0 + 700s);  // stamped after "now": stays
  q.choose(true, FocusState::TextField);
  EXPECT_EQ(q.drop_aged(t0 + 599'900ms), 0u);
  EXPECT_EQ(q.drop_aged(t0 + 600s), 1u);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(describe(q.items().front().job), "text young");
  EXPECT_EQ(q.text_field_streak(), 1);  // texts still wait
  EXPECT_EQ(q.drop_aged(t0 + 100ms + 600s), 1u);
  EXPECT_EQ(log.tagged(),
            (Lines{"INFO dropped 1 paste(s) that waited over 10 minutes for a text field",
                   "INFO dropped 1 paste(s) that waited over 10 minutes for a text field"}));
}

// A clear with an empty queue logs nothing. A holding line is logged only for a NoTextField hold,
// and only when the waiting count differs from the last one logged. The later clear empties the
// queue, logs how many it removed and resets the streak.
TEST(PasteQueueList, ClearAndHoldingLines) {
  LogCapture log;
  PasteQueue q;
  q.push(PasteClear{}, t0);  // nothing waits: no line
  for (auto t : {"a", "b", "c"}) q.push(text(t), t0);
  q.choose(true, FocusState::NoTextField);
  q.note_hold(FocusState::NoTextField);
  q.note_hold(FocusState::NoTextField);  // same length: once
  q.note_hold(FocusState::TextField);    // only NoTextField holds log
  q.choose(true, FocusState::TextField);
  q.push(PasteClear{}, t0);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.text_field_streak(), 0);
  EXPECT_EQ(q.last_holding_count(), 3u);  // Clear leaves it
  EXPECT_EQ(log.tagged(), (Lines{"INFO holding 3 paste(s) until a text field has focus",
                                 "INFO cleared 3 paste(s) waiting for a text field"}));
}

// ---------------------------------------------------------------------------
// The task's cycles

struct FakeClock {
  // Atomic, so hooks running inside the checks can move the time while the task reads it.
  std::atomic<std::int64_t> ms{0};
  MonotonicTime now() const { return t0 + std::chrono::milliseconds(ms.load()); }
};

// Scripted blocking work: focus answers in order (then Unknown), hooks that
// run inside the n-th check, and every paste recorded.
class ScriptedActions final : public PasteActions {
 public:
  // Answers are used in order, one per check. Once they run out, each check returns Unknown.
  std::vector<FocusState> answers;
  std::map<int, std::function<void()>> on_check;  // 1-based
  std::map<std::string, PasteError> fail;         // by describe() of the job
  bool throw_on_paste = false;
  bool throw_on_check = false;

  FocusState check_text_field_focus() override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++checks_;
      check_times_.push_back(std::chrono::steady_clock::now());
    }
    // The hook runs before the throw and before the answer. It can advance the clock, send jobs or
    // close the channel while this check is in progress.
    if (auto it = on_check.find(n); it != on_check.end()) it->second();
    if (throw_on_check) throw std::runtime_error("no display");
    // n is 1-based, so the n-th check reads answers[n - 1].
    return static_cast<std::size_t>(n) <= answers.size() ? answers[n - 1] : FocusState::Unknown;
  }
  std::expected<void, PasteError> paste_text(std::string t, bool copy, bool beep) override {
    return record(text(t), copy, beep);
  }
  std::expected<void, PasteError> paste_image(std::vector<std::uint8_t> png, bool keep,
                                              bool beep) override {
    return record(PasteImage{std::move(png)}, keep, beep);
  }

  int checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  std::vector<std::string> pastes() {
    std::lock_guard lock(mu_);
    return pastes_;
  }
  std::vector<std::chrono::steady_clock::time_point> check_times() {
    std::lock_guard lock(mu_);
    return check_times_;
  }

 private:
  // Every attempt is recorded, failing ones included, before the throw or the scripted error. The
  // " keep" suffix marks the copy flag for a text and the keep flag for an image.
  std::expected<void, PasteError> record(PasteJob job, bool keep, bool beep) {
    std::string d = describe(job);
    {
      std::lock_guard lock(mu_);
      pastes_.push_back(d + (keep ? " keep" : "") + (beep ? " beep" : ""));
    }
    if (throw_on_paste) throw std::runtime_error("boom");
    if (auto it = fail.find(d); it != fail.end()) return std::unexpected(it->second);
    return {};
  }
  std::mutex mu_;
  int checks_ = 0;
  std::vector<std::string> pastes_;
  std::vector<std::chrono::steady_clock::time_point> check_times_;
};

class PasteQueueTask : public ::testing::Test {
 protected:
  // Sender and receiver sit in optionals. close() can destroy the sender, which closes the
  // channel, and run() can move the receiver into the task.
  PasteQueueTask() {
    auto [tx, rx] = make_unbounded_queue<PasteJob>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  void send(PasteJob job) { ASSERT_TRUE(tx_->send(std::move(job))); }
  void close() { tx_.reset(); }

  // Runs the task until the channel is closed and nothing waits.
  void run(std::chrono::milliseconds hold = 1ms) {
    PasteQueueHost host;
    host.settings = [this] { return settings_; };
    // Records the changes, as App publishes them (the count starts at 0).
    host.set_pending = [this](std::uint64_t n) {
      // Only changes are recorded, so a repeated count, or a first count of 0, is skipped.
      if (n != (pending_.empty() ? 0 : pending_.back())) pending_.push_back(n);
    };
    // Time comes from the fake clock. hold is the wait between focus checks while items are held.
    PasteQueueOptions options{actions_, [this] { return clock_.now(); }, hold};
    test::run_io(io_, run_paste_queue_loop(std::move(*rx_), std::move(host), options));
  }

  boost::asio::io_context io_;
  std::optional<QueueSender<PasteJob>> tx_;
  std::optional<QueueReceiver<PasteJob>> rx_;
  std::shared_ptr<ScriptedActions> actions_ = std::make_shared<ScriptedActions>();
  FakeClock clock_;
  PasteSettings settings_;
  std::vector<std::uint64_t> pending_;
  LogCapture log_;
};

TEST_F(PasteQueueTask, WaitOffPastesInArrivalOrderImagesFirstWithoutChecks) {
  settings_.wait_for_text_field = false;
  for (auto& j : {text("a"), image(1), text("b"), image(2)}) send(j);
  close();
  run();
  EXPECT_EQ(actions_->pastes(), (Lines{"image 1", "image 2", "text a", "text b"}));
  EXPECT_EQ(actions_->checks(), 0);
  EXPECT_EQ(pending_, (std::vector<std::uint64_t>{3, 2, 1, 0}));
}

// The first TextField answer only raises the streak, so the text is held once and pending shows 1.
// The second answer releases it.
TEST_F(PasteQueueTask, TwoTextFieldAnswersOneHoldThenThePaste) {
  actions_->answers = {FocusState::TextField, FocusState::TextField};
  send(text("a"));
  close();
  run();
  EXPECT_EQ(actions_->checks(), 2);
  EXPECT_EQ(actions_->pastes(), Lines{"text a"});
  EXPECT_EQ(pending_, (std::vector<std::uint64_t>{1, 0}));  // held: 1, pasted: 0
}

TEST_F(PasteQueueTask, TextFieldThenUnknownPastesInTheSecondCycle) {
  actions_->answers = {FocusState::TextField, FocusState::Unknown, FocusState::TextField};
  send(text("a"));
  send(text("b"));
  close();
  run();
  // a waits one hold; b goes on the third answer (the streak was 1, now 2).
  EXPECT_EQ(actions_->checks(), 3);
  EXPECT_EQ(actions_->pastes(), (Lines{"text a", "text b"}));
}

// The image is pasted without a check even though it arrived second. The text then needs one
// check, and since no answers are scripted it gets Unknown and goes at once.
TEST_F(PasteQueueTask, ImageFirstWithoutACheckThenTheTextIsChecked) {
  send(text("a"));
  send(image(9));
  close();
  run();
  EXPECT_EQ(actions_->pastes(), (Lines{"image 9", "text a"}));
  EXPECT_EQ(actions_->checks(), 1);
}

// Fifty-one jobs overflow the 50-item cap, so text 0 is never pasted. The first count recorded is
// 49.
TEST_F(PasteQueueTask, FiftyFirstItemDropsTheOldest) {
  settings_.wait_for_text_field = false;
  for (int i = 0; i <= 50; ++i) send(text(std::to_string(i)));
  close();
  run();
  auto pastes = actions_->pastes();
  ASSERT_EQ(pastes.size(), 50u);
  EXPECT_EQ(pastes.front(), "text 1");
  EXPECT_EQ(log_.tagged().front(), "INFO paste queue full; dropped the oldest of 50 waiting items");
  EXPECT_EQ(pending_.front(), 49u);
}

// Hooks inside the checks move time: to 300 s at the first, to 599.9 s at the second (when "new"
// is also sent), and to 600 s at the third. At that point "old" has waited 600 s and is dropped.
// The third hold has the same count as the last logged one, so no holding line is added. The
// fourth check closes the channel and, with the answers used up, returns Unknown, so "new" is
// pasted.
TEST_F(PasteQueueTask, ItemsThatWaitedSixHundredSecondsAreDropped) {
  actions_->answers = {FocusState::NoTextField, FocusState::NoTextField};
  send(text("old"));
  actions_->on_check[1] = [this] { clock_.ms += 300'000; };
  actions_->on_check[2] = [this] {
    clock_.ms += 299'900;
    send(text("new"));  // queued at 599.9 s, during the hold
  };
  actions_->on_check[3] = [this] { clock_.ms += 100; };
  // The fourth check comes after "old" was dropped at 600 s; "new" goes.
  actions_->on_check[4] = [this] { close(); };
  actions_->answers.push_back(FocusState::NoTextField);
  run();
  EXPECT_EQ(actions_->pastes(), Lines{"text new"});
  EXPECT_EQ(log_.tagged(),
            (Lines{"INFO holding 1 paste(s) until a text field has focus",
                   "INFO holding 2 paste(s) until a text field has focus",
                   "INFO dropped 1 paste(s) that waited over 10 minutes for a text field"}));
}

// The clear arrives during the first hold and empties the queue. Pending goes from 3 straight to 0
// and nothing is pasted.
TEST_F(PasteQueueTask, ClearForgetsWhatWaitsAndPendingFallsToZero) {
  actions_->answers = {FocusState::NoTextField};
  for (auto t : {"a", "b", "c"}) send(text(t));
  actions_->on_check[1] = [this] {
    send(PasteClear{});
    close();
  };
  run();
  EXPECT_TRUE(actions_->pastes().empty());
  EXPECT_EQ(pending_, (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(log_.tagged(), (Lines{"INFO holding 3 paste(s) until a text field has focus",
                                  "INFO cleared 3 paste(s) waiting for a text field"}));
}

// The clear comes before any text waits. It logs nothing and has no effect on the text that
// follows.
TEST_F(PasteQueueTask, ClearWithNothingWaitingSaysNothing) {
  send(PasteClear{});
  send(text("a"));
  close();
  settings_.wait_for_text_field = false;
  run();
  EXPECT_EQ(actions_->pastes(), Lines{"text a"});
  EXPECT_TRUE(log_.tagged().empty());
}

// There are three checks. The first holds "a", the second releases it, and "b" goes on the third
// because the streak is already two. "b" is sent from another thread 20 ms into the first hold.
TEST_F(PasteQueueTask, NewJobEndsAHoldEarly) {
  actions_->answers = {FocusState::TextField, FocusState::TextField, FocusState::TextField};
  send(text("a"));
  std::thread late;
  // Sent while the queue holds: the hour-long hold must end at once.
  actions_->on_check[1] = [this, &late] {
    late = std::thread([this] {
      std::this_thread::sleep_for(20ms);
      send(text("b"));
      close();
    });
  };
  run(std::chrono::hours(1));
  late.join();
  EXPECT_EQ(actions_->pastes(), (Lines{"text a", "text b"}));
  EXPECT_EQ(actions_->checks(), 3);
}

// Once the channel is closed, no job can cut a hold short. Each of the three NoTextField holds
// lasts at least the full 30 ms, and the fourth check gets Unknown and pastes the text.
TEST_F(PasteQueueTask, ClosedChannelWithItemsWaitingSleepsOutEachHold) {
  actions_->answers = {FocusState::NoTextField, FocusState::NoTextField, FocusState::NoTextField};
  send(text("a"));
  close();
  run(30ms);
  EXPECT_EQ(actions_->pastes(), Lines{"text a"});
  auto times = actions_->check_times();
  ASSERT_EQ(times.size(), 4u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 30ms);
}

// With every switch on, both the image and the text paste carry the keep and beep flags.
TEST_F(PasteQueueTask, SettingsAreReadForEachPaste) {
  settings_ = PasteSettings{.wait_for_text_field = false,
                            .copy_to_clipboard = true,
                            .keep_image_on_clipboard = true,
                            .beep_on_paste = true};
  send(text("a"));
  send(image(3));
  close();
  run();
  EXPECT_EQ(actions_->pastes(), (Lines{"image 3 keep beep", "text a keep beep"}));
}

// A paste that returns an error is logged as CRITICAL with the error's kind and text, and the jobs
// after it are still pasted in order.
TEST_F(PasteQueueTask, FailuresAreLoggedAndTheQueueGoesOn) {
  settings_.wait_for_text_field = false;
  actions_->fail.emplace("text a", PasteError::keyboard("v: lost"));
  actions_->fail.emplace("image 1", PasteError::image("not a decodable PNG: bad"));
  send(text("a"));
  send(image(1));
  send(text("b"));
  close();
  run();
  EXPECT_EQ(actions_->pastes(), (Lines{"image 1", "text a", "text b"}));
  EXPECT_EQ(log_.tagged(),
            (Lines{"CRITICAL could not paste the image: image: not a decodable PNG: bad",
                   "CRITICAL could not paste the text: keyboard: v: lost"}));
}

// A paste that throws is logged once as a failed task, and the run still finishes when the channel
// is closed.
TEST_F(PasteQueueTask, FailedBlockingTasks) {
  actions_->throw_on_check = true;  // counts as Unknown: pasted at once
  actions_->throw_on_paste = true;
  send(text("a"));
  close();
  run();
  EXPECT_EQ(actions_->pastes(), Lines{"text a"});
  EXPECT_EQ(log_.tagged(), Lines{"CRITICAL paste task failed: boom"});
}

// ---------------------------------------------------------------------------
// Wiring to App

// Each paste setting comes from its own Config member: one switched from its
// default changes that field alone.
TEST(PasteQueueApp, EachPasteSettingFollowsItsSetting) {
  // flip toggles one Config member, and field points at the PasteSettings member that should
  // follow it.
  struct Case {
    const char* name;
    void (*flip)(Config&);
    bool PasteSettings::*field;
  };
  const Case cases[] = {
      {"paste_wait_for_text_field", [](Config& c) { c.paste_wait_for_text_field ^= true; },
       &PasteSettings::wait_for_text_field},
      {"copy_to_clipboard", [](Config& c) { c.copy_to_clipboard ^= true; },
       &PasteSettings::copy_to_clipboard},
      {"keep_image_on_clipboard", [](Config& c) { c.keep_image_on_clipboard ^= true; },
       &PasteSettings::keep_image_on_clipboard},
      {"beep_on_paste", [](Config& c) { c.beep_on_paste ^= true; }, &PasteSettings::beep_on_paste},
  };
  const Config defaults;
  const PasteSettings before = paste_settings_of(defaults);
  EXPECT_TRUE(before.wait_for_text_field);
  EXPECT_FALSE(before.copy_to_clipboard || before.keep_image_on_clipboard || before.beep_on_paste);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config changed = defaults;
    c.flip(changed);
    const PasteSettings after = paste_settings_of(changed);
    for (const Case& other : cases) {
      // True only for the case's own field, so a setting wired to the wrong member, or to two
      // members, fails.
      EXPECT_EQ(after.*other.field != before.*other.field, &other == &c) << other.name;
    }
  }
}

// The receiver is taken out of App before the task starts. run_paste_queue finds none and must
// return at once with a critical line.
TEST(PasteQueueApp, SecondStartEndsAtOnce) {
  LogCapture log;
  auto [app, commands] = App::create(Config::defaults(), nullptr);
  auto first = app->take_paste_rx();
  ASSERT_TRUE(first);
  boost::asio::io_context io;
  test::run_io(io, run_paste_queue(app));
  EXPECT_EQ(log.tagged(),
            Lines{"CRITICAL paste queue started twice; the second one is not running"});
}

// The queue runs on a thread of its own, so the test polls every millisecond, for up to 10 s,
// until the paste is recorded. It then drains the status channel and reduces each JSON message to
// whether it reports one pending paste.
TEST(PasteQueueApp, JobsFromAppArePastedAndPendingIsPublished) {
  auto [app, commands] = App::create(Config::defaults(), nullptr);
  auto status = app->status_tx.subscribe();
  auto actions = std::make_shared<ScriptedActions>();
  std::atomic<int> done{0};
  // The first check sees the text held (pending 1), the second lets it go.
  actions->answers = {FocusState::TextField, FocusState::TextField};
  actions->on_check[2] = [&] { done = 1; };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_paste_queue(app, PasteQueueOptions{actions, {}, 1ms}),
                        boost::asio::detached);
  io.poll();  // the task starts its own thread, where the queue runs
  app->enqueue_paste(PasteText{"hi"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (actions->pastes().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(actions->pastes(), Lines{"text hi"});
  int published = 0;
  std::vector<std::uint64_t> seen;
  for (;;) {
    auto msg = status.try_recv();
    if (!msg) break;
    // Only string messages are read as status JSON; other variants are skipped.
    if (auto* json = std::get_if<std::string>(&*msg)) {
      ++published;
      seen.push_back(json->find("\"pendingPastes\":1") != std::string::npos ? 1 : 0);
    }
  }
  // Published when the count rose to 1 and when it fell back to 0.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(app->pending_pastes.load(), 0u);
  io.stop();
}

}  // namespace
}  // namespace qb
