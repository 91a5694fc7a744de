// An elastic pool of plain threads for work that blocks (file and X11 calls,
// child processes, slow library calls): threads are made on demand up to a
// limit, and a thread that stays idle for a while ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qb {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs every job already submitted, then joins the threads.
  ~BlockingPool();

  // Runs `job` on an idle thread, on a new one while the limit allows, or else
  // as soon as a thread is free. A job must not throw (an escaping exception is
  // a panic). When not a single thread can be started, that is a panic too.
  void submit(std::move_only_function<void()> job);

  // Threads alive now (busy or idle).
  std::size_t thread_count() const;
  // Threads waiting for a job now.
  std::size_t idle_thread_count() const;

  // The process-wide pool (512 threads, 10 s idle timeout); never destroyed.
  static BlockingPool& global();

 private:
  using ThreadList = std::list<std::thread>;
  void worker(ThreadList::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;
  std::deque<std::move_only_function<void()>> jobs_;
  ThreadList live_;      // threads of running workers
  ThreadList finished_;  // ended workers waiting to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Fire and forget on the process-wide blocking pool.
void run_blocking(std::function<void()> job);

}  // namespace qb
