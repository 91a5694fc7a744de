#include "app/config_saver.hpp"

#include <algorithm>
#include <utility>

#include "core/blocking_pool.hpp"

namespace qb {

ConfigSaver::ConfigSaver(Starter start, std::chrono::milliseconds gather)
    : start_(std::move(start)), gather_(gather) {
  if (!start_) start_ = [](std::function<void()> job) { run_blocking(std::move(job)); };
}

ConfigSaver::~ConfigSaver() {
  std::unique_lock lock(mu_);
  if (waiting_) waiting_->due = Clock::time_point::min();
  changed_.notify_all();
  changed_.wait(lock, [this] { return !running_; });
}

void ConfigSaver::save(Config copy, std::uint64_t generation, Done done, When when) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t ticket = ++handed_;
    const auto due = when == When::Now ? Clock::time_point::min() : Clock::now() + gather_;
    if (!waiting_) {
      waiting_.emplace(Batch{std::move(copy), generation, {}, ticket, due});
    } else {
      if (generation > waiting_->generation) {
        waiting_->copy = std::move(copy);
        waiting_->generation = generation;
      }
      waiting_->last_ticket = ticket;
      // A later change never pushes the write back: the first one's time holds.
      waiting_->due = std::min(waiting_->due, due);
    }
    if (when == When::Now) changed_.notify_all();
    if (done) waiting_->done.push_back(std::move(done));
    start = !running_;
    running_ = true;
  }
  if (start) start_([this] { write_all(); });
}

void ConfigSaver::write_all() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mu_);
      // Gathering: what arrives until the first copy is due joins it.
      while (waiting_ && Clock::now() < waiting_->due) {
        changed_.wait_until(lock, waiting_->due);
      }
      if (!waiting_) {
        running_ = false;
        changed_.notify_all();  // under the lock: the destructor may be waiting
        return;
      }
      batch = std::move(*waiting_);
      waiting_.reset();
    }
    if (batch.generation >= written_generation_) {
      written_result_ = batch.copy.save();
      written_generation_ = batch.generation;
    }
    for (auto& done : batch.done) done(written_result_);
    std::lock_guard lock(mu_);
    finished_ = batch.last_ticket;
    changed_.notify_all();
  }
}

bool ConfigSaver::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (waiting_) waiting_->due = Clock::time_point::min();
  changed_.notify_all();
  const std::uint64_t target = handed_;
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= target; });
}

}  // namespace qb
