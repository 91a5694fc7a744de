/*
 * These tests exercise BlockingPool, which starts threads as jobs arrive, up to its limit. Idle
 * threads end after the given timeout, and the first test shows the destructor runs queued jobs
 * before returning. run_blocking hands a job to a pool shared by the process. The tests hold jobs
 * at a Gate, poll shared atomics through eventually, and read thread_count and idle_thread_count
 * to see how many threads exist.
 */
#include "core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qb {
namespace {

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `done` for up to 10 s; correctness does not depend on the speed.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(BlockingPool, GrowsOnDemandButNeverBeyondItsLimit) {
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  {
    BlockingPool pool(3, std::chrono::seconds(10));
    for (int i = 0; i < 8; ++i) {
      pool.submit([&] {
        // most keeps the highest running count any job has seen. compare_exchange_weak reloads
        // seen when it fails, so the loop ends once most holds a value at least as large as now.
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        gate.wait();
        --running;
        ++finished;
      });
    }
    // Eight jobs block at the gate, but with a limit of three, exactly three run at once. The
    // other five wait in the queue until the gate opens.
    ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
    EXPECT_EQ(pool.thread_count(), 3u);
    gate.open();
  }  // the destructor runs the queued jobs first
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(most.load(), 3);
}

TEST(BlockingPool, IdleThreadsEndAndNewOnesStartWhenNeeded) {
  BlockingPool pool(4, std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.submit([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran.load() == 4; }));
  // With a 20 ms idle timeout, all four threads end once their jobs are done. The fifth job then
  // shows that a new thread starts on demand.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  pool.submit([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran.load() == 5; }));
}

TEST(BlockingPool, IdleThreadIsReusedInsteadOfStartingAnother) {
  BlockingPool pool(8, std::chrono::seconds(10));
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return ran.load() == i + 1; }));
    // The job is done before its thread is back waiting: submit only then.
    ASSERT_TRUE(eventually([&] { return pool.idle_thread_count() == 1; }));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, RunBlockingUsesTheProcessPool) {
  std::atomic<bool> ran{false};
  std::thread::id on;
  std::mutex m;
  run_blocking([&] {
    std::lock_guard lock(m);
    on = std::this_thread::get_id();
    ran = true;
  });
  // on is a plain thread id, so the mutex orders the job's write before the test reads it.
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  std::lock_guard lock(m);
  EXPECT_NE(on, std::this_thread::get_id());
}

}  // namespace
}  // namespace qb
