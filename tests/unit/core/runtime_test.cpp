/*
 * Tests the worker runtime: how the worker count is parsed and chosen, how block_on hands a
 * coroutine's result or exception back to the calling thread, how shutdown and destruction treat
 * suspended tasks, and how spawn_blocking moves a job off the awaiting executor and back.
 * Runtime::create returns an expected that holds either a runtime pointer or an error string.
 * Tests check it before use, or dereference it directly where the count is known to be valid.
 * Tasks run on the runtime's worker threads, so results reach the test only through captured
 * references, futures, latches and atomics. Environment changes go through a fixture that puts the
 * variable back afterwards.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/channels.hpp"
#include "support/temp_env.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;

// Compared verbatim both by the parse table and by InvalidCountsAreErrors, so any change to the
// parser's wording breaks both tests.
const std::string kEnvError = "QUILLBOARD_WORKER_THREADS must be a number from 1 to 512";

// One row of the parse table: the raw variable text and the count it must yield.
struct ParseCase {
  const char* text;
  std::optional<unsigned> value;  // nullopt: refused
};

class WorkerThreadsParse : public testing::TestWithParam<ParseCase> {};

// Only a plain run of decimal digits in 1..512 passes. Leading zeros are allowed, so "007" gives
// 7. Signs, surrounding spaces, hex, fractions, words and overflowing values are all refused with
// the same message.
TEST_P(WorkerThreadsParse, AcceptsOnlyDecimalsFromOneTo512) {
  const ParseCase c = GetParam();
  auto got = parse_worker_threads(c.text);
  if (c.value) {
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, *c.value);
  } else {
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), kEnvError);
  }
}

// The 23-digit row is far beyond any 64-bit integer, so it checks that overflow is reported as the
// ordinary refusal and not turned into some in-range count.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerThreadsParse,
    testing::Values(ParseCase{"1", 1}, ParseCase{"8", 8}, ParseCase{"512", 512},
                    ParseCase{"007", 7}, ParseCase{"", std::nullopt}, ParseCase{"0", std::nullopt},
                    ParseCase{"513", std::nullopt}, ParseCase{"-1", std::nullopt},
                    ParseCase{"+4", std::nullopt}, ParseCase{" 4", std::nullopt},
                    ParseCase{"4 ", std::nullopt}, ParseCase{"0x10", std::nullopt},
                    ParseCase{"4.0", std::nullopt}, ParseCase{"four", std::nullopt},
                    ParseCase{"99999999999999999999999", std::nullopt}));

// Sets or clears the worker variable for one test and restores it afterwards.
class RuntimeEnv : public testing::Test {
 protected:
  test::ScopedEnv env_;
};

TEST_F(RuntimeEnv, WorkerCountComesFromArgumentThenVariableThenTheDefault) {
  // Precedence is argument, then variable, then default. Here 2 beats the variable's "3", the
  // variable beats the default, and the default applies only once the variable is unset.
  env_.set(kWorkerThreadsVariable, "3");
  auto from_arg = Runtime::create(2);
  ASSERT_TRUE(from_arg.has_value()) << from_arg.error();
  EXPECT_EQ((*from_arg)->worker_count(), 2u);

  auto from_env = Runtime::create();
  ASSERT_TRUE(from_env.has_value()) << from_env.error();
  EXPECT_EQ((*from_env)->worker_count(), 3u);

  env_.unset(kWorkerThreadsVariable);
  auto from_cpus = Runtime::create();
  ASSERT_TRUE(from_cpus.has_value()) << from_cpus.error();
  // Not one per CPU: a tray program on a 64-core machine needs no 64 idle stacks.
  EXPECT_EQ((*from_cpus)->worker_count(), default_worker_threads());
  // The default is the CPU count clamped to 1..2. hardware_concurrency may report 0, which max
  // lifts to 1, and a 64-CPU machine still gets 2.
  EXPECT_EQ(default_worker_threads(),
            std::min(2u, std::max(1u, std::thread::hardware_concurrency())));
}

TEST_F(RuntimeEnv, InvalidCountsAreErrors) {
  env_.set(kWorkerThreadsVariable, "many");
  auto bad_env = Runtime::create();
  ASSERT_FALSE(bad_env.has_value());
  EXPECT_EQ(bad_env.error(), kEnvError);

  // 0 and 513 are the values just outside 1..512; an explicit argument out of range fails the same
  // way a bad variable does.
  EXPECT_FALSE(Runtime::create(0).has_value());
  EXPECT_FALSE(Runtime::create(513).has_value());
}

asio::awaitable<int> forty_two() {
  co_return 42;
}
// The unreachable co_return is what makes this a coroutine, so the throw happens only when the
// runtime first resumes it, and must travel back out through block_on.
asio::awaitable<int> fails() {
  throw std::runtime_error("task failed");
  co_return 0;
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  auto rt = std::move(*Runtime::create(2));
  EXPECT_EQ(rt->block_on(forty_two()), 42);
  // block_on must rethrow the task's own exception type and message, not a wrapper, or the catch
  // below would miss it.
  try {
    rt->block_on(fails());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  // A result type that cannot be default-constructed or copied.
  struct Token {
    // With no default constructor and no copy, block_on must move the result out of the task;
    // holding it in a default-built slot would not compile.
    explicit Token(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
  };
  auto token = rt->block_on([]() -> asio::awaitable<Token> { co_return Token(7); }());
  EXPECT_EQ(*token.value, 7);

  std::thread::id ran_on;
  rt->block_on([](std::thread::id& id) -> asio::awaitable<void> {
    id = std::this_thread::get_id();
    co_return;
  }(ran_on));
  // Different thread ids show that block_on hands the task to a worker and waits, rather than
  // running it on the caller's thread.
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(Runtime, ShutdownIsIdempotentAndDestroysTasksThatNeverResumed) {
  auto rt = std::move(*Runtime::create(2));
  // Nothing is ever sent on tx, so the task stays suspended in recv forever; its frame holds the
  // only other owner of marker.
  auto [tx, rx] = make_unbounded_queue<int>();
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  spawn_task(rt->executor(),
             [](QueueReceiver<int> rx, std::shared_ptr<int> held) -> asio::awaitable<void> {
               co_await rx.recv();
               (void)held;
             }(std::move(rx), std::move(marker)));
  // A second call must be harmless.
  rt->shutdown();
  rt->shutdown();
  EXPECT_FALSE(watch.expired());  // stopped, not yet destroyed
  // Destroying the runtime destroys the suspended frame, which releases both marker and the
  // receiver; the closed sender is how the test sees the receiver is gone.
  rt.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(tx.is_closed());  // the task's receiver went with it
}

TEST(SpawnBlocking, ReturnsTheResultOnTheCallersExecutorFromAnotherThread) {
  auto rt = std::move(*Runtime::create(2));
  auto strand = asio::make_strand(rt->executor());
  struct Seen {
    int value = 0;
    // Starts true so the later false check passes only if the job really ran and found itself off
    // the strand.
    bool job_on_worker_strand = true;
    bool resumed_on_strand = false;
  };
  // use_future makes get() block the test thread until the coroutine has finished on the runtime.
  auto seen = asio::co_spawn(
                  strand,
                  [](asio::strand<asio::any_io_executor> strand) -> asio::awaitable<Seen> {
                    Seen s;
                    // Named: g++ 12 destroys a lambda's by-value captures twice
                    // when the lambda is written inside co_await.
                    auto job = [&s, strand] {
                      s.job_on_worker_strand = strand.running_in_this_thread();
                      return 6 * 7;
                    };
                    s.value = co_await spawn_blocking(std::move(job));
                    // True only if spawn_blocking delivers its completion through the awaiting
                    // coroutine's strand rather than the thread that ran the job.
                    s.resumed_on_strand = strand.running_in_this_thread();
                    co_return s;
                  }(strand),
                  asio::use_future)
                  .get();
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.job_on_worker_strand);
  EXPECT_TRUE(seen.resumed_on_strand);
}

TEST(SpawnBlocking, PropagatesExceptionsAndHandlesVoidAndMoveOnlyResults) {
  auto rt = std::move(*Runtime::create(2));
  auto outcome = rt->block_on([]() -> asio::awaitable<std::string> {
    try {
      // The exception is thrown on another thread and must reappear in the awaiting coroutine as
      // the same type.
      co_await spawn_blocking([]() -> int { throw std::invalid_argument("bad input"); });
    } catch (const std::invalid_argument& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(outcome, "bad input");

  int side_effect = 0;
  rt->block_on([](int& out) -> asio::awaitable<void> {
    // A void job still has to be awaited to completion, so the write is visible once block_on
    // returns.
    co_await spawn_blocking([&out] { out = 5; });
  }(side_effect));
  EXPECT_EQ(side_effect, 5);

  auto owned = rt->block_on([]() -> asio::awaitable<std::unique_ptr<int>> {
    // A move-only result has to be moved across threads twice: out of the job, then out of the
    // task.
    co_return co_await spawn_blocking([] { return std::make_unique<int>(9); });
  }());
  EXPECT_EQ(*owned, 9);
}

TEST(SpawnBlocking, KeepsABareIoContextRunningUntilTheJobIsDone) {
  asio::io_context io;
  bool finished = false;
  // No Runtime here, only a bare io_context. If spawn_blocking did not count as outstanding work
  // while the job sleeps elsewhere, run would return early and finished would stay false.
  asio::co_spawn(
      io,
      [](bool& finished) -> asio::awaitable<void> {
        co_await spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        finished = true;
      }(finished),
      asio::detached);
  io.run();  // returns only when no work is left
  EXPECT_TRUE(finished);
}

TEST(SpawnBlocking, DestroyingTheRuntimeWaitsForARunningJob) {
  // One worker, so the destruction path is tested with the job running outside the only worker
  // thread.
  auto rt = std::move(*Runtime::create(1));
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> job_done{false};
  spawn_task(rt->executor(),
             [](std::latch& started, std::latch& release,
                std::atomic<bool>& job_done) -> asio::awaitable<void> {
               co_await spawn_blocking([&] {
                 started.count_down();
                 release.wait();
                 job_done = true;
               });
             }(started, release, job_done));
  // Waits until the job is actually running before destruction begins, so the job cannot finish
  // before reset is reached.
  started.wait();
  // Releases the job 50 ms after reset has started, so reset has to block on a job still in
  // progress.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.count_down();
  });
  rt.reset();  // must not free the context while the job can still post into it
  // job_done is already true when reset returns, which shows destruction waited for the job.
  EXPECT_TRUE(job_done.load());
  releaser.join();
}

}  // namespace
}  // namespace qb
