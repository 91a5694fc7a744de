#include "app/config_saver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.hpp"
#include "support/temp_env.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Numbers copies as the program does: later copies, larger numbers.
std::uint64_t next_config_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

class ConfigSaverTest : public ::testing::Test {
 protected:
  void SetUp() override { test::use_private_config(env_, dir_); }

  static Config with_text(const char* text) {
    Config c = Config::defaults();
    c.phone_settings = text;
    return c;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
};

// A starter that keeps the run until the test lets it go, on a thread of its
// own, as the blocking pool would.
class HeldStarter {
 public:
  ~HeldStarter() { release(); }
  ConfigSaver::Starter starter() {
    return [this](std::function<void()> run) {
      std::lock_guard lock(mu_);
      runs_.push_back(std::move(run));
    };
  }
  std::size_t runs() {
    std::lock_guard lock(mu_);
    return runs_.size() + released_;
  }
  void release() {
    std::vector<std::function<void()>> runs;
    {
      std::lock_guard lock(mu_);
      runs.swap(runs_);
      released_ += runs.size();
    }
    for (auto& run : runs) threads_.emplace_back(std::move(run));
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> runs_;
  std::vector<std::thread> threads_;
  std::size_t released_ = 0;
};

TEST_F(ConfigSaverTest, CopiesWaitingTogetherAreWrittenOnceNewestFirst) {
  HeldStarter held;
  ConfigSaver saver(held.starter());
  std::vector<std::string> results;
  std::mutex mu;
  auto record = [&](const char* name) {
    return [&, name](const ConfigSaver::Result& r) {
      std::lock_guard lock(mu);
      results.push_back(std::string(name) + (r ? " ok" : " failed"));
    };
  };
  const std::uint64_t g1 = next_config_generation();
  const std::uint64_t g2 = next_config_generation();
  const std::uint64_t g3 = next_config_generation();
  // Handed over out of order, as two threads that copied in turn may do.
  saver.save(with_text("two"), g2, record("two"));
  saver.save(with_text("three"), g3, record("three"));
  saver.save(with_text("one"), g1, record("one"));
  EXPECT_EQ(held.runs(), 1u) << "one run for every copy that waits";
  EXPECT_FALSE(saver.flush(10ms)) << "nothing is written before the run";

  held.release();
  EXPECT_TRUE(saver.flush(0ms));
  EXPECT_EQ(Config::load().phone_settings, "three") << "the newest copy wins";
  EXPECT_EQ(results, (std::vector<std::string>{"two ok", "three ok", "one ok"}));
}

TEST_F(ConfigSaverTest, OlderCopyNeverReplacesANewerOneWritten) {
  ConfigSaver saver;
  const std::uint64_t older = next_config_generation();
  const std::uint64_t newer = next_config_generation();
  saver.save(with_text("newer"), newer);
  ASSERT_TRUE(saver.flush(30s));
  std::optional<ConfigSaver::Result> late;
  saver.save(with_text("older"), older, [&](const ConfigSaver::Result& r) { late = r; });
  ASSERT_TRUE(saver.flush(30s));
  EXPECT_EQ(Config::load().phone_settings, "newer");
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->has_value()) << "its changes are on the disk with the newer copy";
}

TEST_F(ConfigSaverTest, WritesOffTheCallersThreadAndReportsFailures) {
  // A file where the config folder must be: every write fails.
  std::filesystem::remove_all(dir_.path() / "quillBOARD");
  std::ofstream(dir_.path() / "quillBOARD") << "not a folder";
  ConfigSaver saver;
  std::optional<std::thread::id> writer;
  std::optional<ConfigSaver::Result> result;
  saver.save(with_text("x"), next_config_generation(), [&](const ConfigSaver::Result& r) {
    writer = std::this_thread::get_id();
    result = r;
  });
  ASSERT_TRUE(saver.flush(30s));
  ASSERT_TRUE(writer && result);
  EXPECT_NE(*writer, std::this_thread::get_id());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().starts_with("cannot ")) << result->error();
}

TEST_F(ConfigSaverTest, ACopyHandedOverDuringAWriteGetsItsOwnWrite) {
  HeldStarter held;
  auto saver = std::make_unique<ConfigSaver>(held.starter());
  saver->save(with_text("first"), next_config_generation(), [&](const ConfigSaver::Result&) {
    // Still inside the run: the next copy joins it instead of a new run.
    saver->save(with_text("second"), next_config_generation());
  });
  held.release();
  EXPECT_TRUE(saver->flush(0ms));
  EXPECT_EQ(held.runs(), 1u);
  EXPECT_EQ(Config::load().phone_settings, "second");
}

// A burst handed over Soon is written once, within the gathering time; one
// handed over Now does not wait for it.
TEST_F(ConfigSaverTest, ABurstIsGatheredIntoOneWriteAndNowDoesNotWait) {
  HeldStarter held;
  ConfigSaver saver(held.starter(), std::chrono::hours(1));
  std::vector<std::string> results;
  std::mutex mu;
  for (const char* name : {"a", "b", "c"}) {
    saver.save(with_text(name), next_config_generation(), [&, name](const ConfigSaver::Result& r) {
      std::lock_guard lock(mu);
      results.push_back(std::string(name) + (r ? " ok" : " failed"));
    });
  }
  EXPECT_EQ(held.runs(), 1u);
  // Released, the run would wait an hour for more, but Now cuts it short.
  std::thread run([&] { held.release(); });
  saver.save(with_text("now"), next_config_generation(), {}, ConfigSaver::When::Now);
  run.join();
  EXPECT_EQ(Config::load().phone_settings, "now");
  EXPECT_EQ(results, (std::vector<std::string>{"a ok", "b ok", "c ok"}));
  EXPECT_EQ(held.runs(), 1u) << "one write for all four";
}

// An answer that shows the stored state waits for the writes before it: at
// once when nothing waits, else after them (cutting a gathering short), and
// the history is read from its source when it is written.
TEST_F(ConfigSaverTest, AnAnswerWaitsForTheChangesBeforeIt) {
  HeldStarter held;
  auto list = std::make_shared<std::string>(R"(["first"])");
  ConfigSaver saver(held.starter(), std::chrono::hours(1),
                    [&] { return std::shared_ptr<const std::string>(list); });
  bool at_once = false;
  saver.after_saved([&](const ConfigSaver::Result& r) { at_once = r.has_value(); });
  EXPECT_TRUE(at_once) << "nothing waited";

  saver.save_history();             // a text: gathered for up to an hour
  *list = R"(["second","first"])";  // the next text, before the write
  std::optional<std::vector<std::string>> seen;
  saver.after_saved([&](const ConfigSaver::Result& r) {
    EXPECT_TRUE(r.has_value());
    seen = Config::load().history;
  });
  EXPECT_FALSE(seen.has_value()) << "not before the write";
  held.release();
  ASSERT_TRUE(saver.flush(0ms));
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "first"}))
      << "the history as it was when written";
  EXPECT_EQ(held.runs(), 1u);
}

}  // namespace
}  // namespace qb
