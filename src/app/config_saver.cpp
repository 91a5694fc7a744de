/*
 * Batches config and history writes so that they run one at a time, off the caller's thread. Each
 * change joins the single waiting batch through hand_over under mu_, and the first change that
 * finds no run going starts write_all through the starter. write_all waits until the batch is due,
 * takes it, writes the history before the config, runs the batch's callbacks and records its
 * ticket, looping until nothing waits. flush and the destructor move the due time forward and wait
 * on the same condition variable.
 */
#include "app/config_saver.hpp"

#include <algorithm>
#include <utility>

#include "config/config_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/json_text.hpp"

namespace qb {

ConfigSaver::ConfigSaver(Starter start, std::chrono::milliseconds gather, HistorySource history)
    : start_(std::move(start)), gather_(gather), history_(std::move(history)) {
  // With no starter given, each run goes to the blocking pool.
  if (!start_) start_ = [](std::function<void()> job) { run_blocking(std::move(job)); };
}

ConfigSaver::~ConfigSaver() {
  std::unique_lock lock(mu_);
  // Making the waiting batch due at once ends the gathering wait, and waiting for running_ to drop
  // keeps a run from outliving the saver.
  if (waiting_) waiting_->due = Clock::time_point::min();
  changed_.notify_all();
  changed_.wait(lock, [this] { return !running_; });
}

bool ConfigSaver::hand_over(std::optional<Config> copy, std::uint64_t generation, bool history,
                            Done done, When when) {
  const std::uint64_t ticket = ++handed_;
  // Now uses the earliest time point, so the gathering loop ends at once; Soon at time t is due at
  // t plus gather_, 50 ms by default.
  const auto due = when == When::Now ? Clock::time_point::min() : Clock::now() + gather_;
  if (!waiting_) waiting_.emplace(Batch{{}, 0, false, {}, ticket, due});
  // Only a newer copy takes the slot: copies numbered 7 then 5 leave copy 7.
  if (copy && (!waiting_->copy || generation > waiting_->generation)) {
    waiting_->copy = std::move(copy);
    waiting_->generation = generation;
  }
  waiting_->history = waiting_->history || history;
  waiting_->last_ticket = ticket;
  // A later change never pushes the write back: the first one's time holds.
  waiting_->due = std::min(waiting_->due, due);
  if (when == When::Now) changed_.notify_all();
  if (done) waiting_->done.push_back(std::move(done));
  // Only the call that finds no run going gets true, so at most one write_all runs.
  const bool start = !running_;
  running_ = true;
  return start;
}

void ConfigSaver::save(Config copy, std::uint64_t generation, Done done, When when) {
  save(std::optional<Config>(std::move(copy)), generation, false, std::move(done), when);
}

void ConfigSaver::save_history(Done done, When when) {
  save(std::nullopt, 0, true, std::move(done), when);
}

void ConfigSaver::save(std::optional<Config> copy, std::uint64_t generation, bool history,
                       Done done, When when) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    start = hand_over(std::move(copy), generation, history, std::move(done), when);
  }
  if (start) start_([this] { write_all(); });
}

void ConfigSaver::after_saved(Done done) {
  bool start = false;
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    pending = running_ || waiting_;
    // Handed over as Now, so what waits is written at once, and `done` joins that batch's
    // callbacks.
    if (pending) start = hand_over(std::nullopt, 0, false, std::move(done), When::Now);
  }
  if (!pending) {
    if (done) done(Result{});  // nothing waits: all of it is on the disk
    return;
  }
  if (start) start_([this] { write_all(); });
}

ConfigSaver::Result ConfigSaver::write(Batch& batch) {
  Result result;
  std::shared_ptr<const std::string> list;
  const auto history_list = [&] {
    if (!list) {
      if (history_) {
        list = history_();
      } else {
        auto text = std::make_shared<std::string>();
        append_json_string_list(*text,
                                batch.copy ? batch.copy->history : std::vector<std::string>{});
        list = std::move(text);
      }
    }
    return list.get();
  };
  // The history first: the config file lets go of a copy of the history it
  // still holds only once the history file has it.
  if (batch.history) result = save_history_file(*history_list());
  if (batch.copy) {
    // A copy older than the last one written is skipped.
    if (batch.generation >= written_generation_) {
      written_result_ =
          save_config_file(*batch.copy, history_kept_in_config_file() ? history_list() : nullptr);
      written_generation_ = batch.generation;
    }
    // An older copy's changes are in the newer one written: its result holds.
    if (result) result = written_result_;
  }
  // A batch from after_saved holds only callbacks, so it reports the previous run's result.
  if (!batch.history && !batch.copy) result = last_result_;
  last_result_ = result;
  return result;
}

void ConfigSaver::write_all() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mu_);
      // Gathering: what arrives until the first change is due joins it.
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
    const Result result = write(batch);
    // The callbacks run outside the lock, so they may hand over new changes, which the next pass
    // takes.
    for (auto& done : batch.done) done(result);
    std::lock_guard lock(mu_);
    // Set only after the callbacks, so flush returns once they have run.
    finished_ = batch.last_ticket;
    changed_.notify_all();
  }
}

bool ConfigSaver::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (waiting_) waiting_->due = Clock::time_point::min();
  changed_.notify_all();
  // The tickets handed out so far: saves made after this call are not waited for.
  const std::uint64_t target = handed_;
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= target; });
}

}  // namespace qb
