#include "core/blocking_pool.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "core/panic.hpp"

namespace qb {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  ThreadList to_join;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_ready_.notify_all();
    all_ended_.wait(lock, [this] { return live_.empty(); });
    to_join.swap(finished_);
  }
  for (auto& t : to_join) t.join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  ThreadList to_join;
  std::string start_error;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) panic("a job was submitted to a blocking pool that is shutting down");
    to_join.swap(finished_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      work_ready_.notify_one();
    } else if (live_.size() < max_threads_) {
      auto self = live_.emplace(live_.end());
      try {
        *self = std::thread(&BlockingPool::worker, this, self);
      } catch (const std::system_error& e) {
        live_.erase(self);
        // With a thread alive the job waits for it; with none it would never run.
        if (live_.empty()) start_error = e.what();
      }
    }
  }
  for (auto& t : to_join) t.join();
  if (!start_error.empty()) panic("cannot start a blocking thread: " + start_error);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::worker(ThreadList::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        panic_with_exception(std::current_exception());
      }
      job = nullptr;  // the job's captures die outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_ready_.wait_until(lock, std::chrono::steady_clock::now() + idle_timeout_,
                                       [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle for the whole timeout
  }
  // Hand this thread's handle to whoever joins next; the list node moves, the
  // thread keeps running until it returns just below.
  finished_.splice(finished_.end(), live_, self);
  if (live_.empty()) all_ended_.notify_all();
}

BlockingPool& BlockingPool::global() {
  // Leaked on purpose: detached work may still run while the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void run_blocking(std::function<void()> job) {
  BlockingPool::global().submit(std::move(job));
}

}  // namespace qb
