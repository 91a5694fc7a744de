// The one way App writes the config file and the history file. Changes are
// handed over and written one run at a time on the blocking pool, never on
// the thread that made the change, so no event loop and no socket reader
// waits for the disk. A change handed over Soon waits up to kConfigSaveGather
// for others, so a burst of them (a phone sending texts quickly) costs one
// write instead of one each: every change is on the disk within that time
// plus the writes before it. One handed over Now (a change that is answered:
// the answer goes out from its callback) is written at once.
//
// The settings come as copies (small: no history in them); the history is
// read from its source when it is written, so a text costs no copy of it and
// a burst of texts one write of the newest list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace qb {

// How long a change handed over Soon may wait for the ones that follow it.
inline constexpr std::chrono::milliseconds kConfigSaveGather{50};

class ConfigSaver {
 public:
  // Soon: within kConfigSaveGather, together with what follows meanwhile;
  // Now: as soon as the writes before it are done (someone waits for it).
  enum class When : std::uint8_t { Soon, Now };
  using Result = std::expected<void, std::string>;
  // Gets the result of the write that carried its copy (or a newer one), on
  // the writing thread. It must not wait for the saver, nor hold the last
  // reference to the saver's owner.
  using Done = std::function<void(const Result&)>;
  // Starts one run of writes; the default runs it on the blocking pool.
  using Starter = std::function<void(std::function<void()>)>;
  // The history's list as JSON, as it is now (taken under its owner's lock).
  using HistorySource = std::function<std::shared_ptr<const std::string>()>;

  explicit ConfigSaver(Starter start = {}, std::chrono::milliseconds gather = kConfigSaveGather,
                       HistorySource history = {});
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;
  // Writes what waits at once, and waits for the writes and their callbacks
  // to end.
  ~ConfigSaver();

  // Hands over a copy numbered under the lock it was copied under (a later
  // copy, a larger number). While a write runs, copies wait in one slot where
  // the higher number wins: it holds every change of the lower ones, so only
  // the newest copy reaches the disk. A copy that comes after a newer one was
  // written is not written (its callbacks get that write's result), so an
  // older copy never replaces a newer one. This is the one place that orders
  // the writes of the config file.
  // The copy's own history is not written (see save_history).
  void save(Config copy, std::uint64_t generation, Done done = {}, When when = When::Soon);

  // The history has changed: its list, as the source gives it at the time of
  // the write, goes to the history file.
  void save_history(Done done = {}, When when = When::Soon);

  // Both kinds at once: a settings copy when there is one, and the history
  // when `history`; `done` gets the result of both writes.
  void save(std::optional<Config> copy, std::uint64_t generation, bool history, Done done,
            When when);

  // Calls `done` once every change handed over before the call is on the
  // disk: at once (on the calling thread, with success) when nothing waits
  // or is being written, else after those writes (what waits is written at
  // once), with their result.
  void after_saved(Done done);

  // Waits until every copy handed over before the call has been written and
  // its callbacks have run (what waits to be gathered is written at once);
  // false when `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout);

 private:
  using Clock = std::chrono::steady_clock;
  struct Batch {
    std::optional<Config> copy;  // the settings, when they changed
    std::uint64_t generation = 0;
    bool history = false;  // the history changed
    std::vector<Done> done;
    std::uint64_t last_ticket = 0;  // the newest save() this batch answers
    Clock::time_point due;          // written no later than this
  };

  void write_all();
  // Joins a change to the waiting batch (made when none waits); under mu_.
  // True when a run of writes must be started.
  bool hand_over(std::optional<Config> copy, std::uint64_t generation, bool history, Done done,
                 When when);
  Result write(Batch& batch);

  Starter start_;
  const std::chrono::milliseconds gather_;
  const HistorySource history_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Batch> waiting_;  // under mu_
  bool running_ = false;          // under mu_: a run of writes is on its way
  std::uint64_t handed_ = 0;      // under mu_: save() calls so far
  std::uint64_t finished_ = 0;    // under mu_: the last ticket answered
  // The writing run's own (one run at a time): the newest copy written, and
  // how its write went.
  std::uint64_t written_generation_ = 0;
  Result written_result_;
  Result last_result_;  // the last run's, for a batch with nothing to write
};

}  // namespace qb
