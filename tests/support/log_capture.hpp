// Test fixture: every log line while it lives, whatever the thresholds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace qb::test {

// The log hands each line to the observer on the thread that logged it (often
// a worker of the run time), so the lines sit behind a mutex. The observer
// shares the lines with the capture: a worker still logging while the capture
// goes away writes into lines that are still alive.
class LogCapture {
 public:
  // Also drops the console to nothing, for suites whose lines would only
  // clutter the test output.
  struct QuietConsole {};

  LogCapture() { install(); }
  explicit LogCapture(QuietConsole) {
    set_console_threshold(0);
    install();
  }
  ~LogCapture() { set_log_observer({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, in order.
  std::vector<std::string> lines() const {
    return collect([](const Line&) { return true; });
  }
  // The messages of one level.
  std::vector<std::string> lines(std::uint8_t level) const {
    return collect([level](const Line& l) { return l.level == level; });
  }
  // Every line as "INFO message" or "CRITICAL message".
  std::vector<std::string> tagged() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& l : state_->lines) {
      out.push_back((l.level == kLevelCritical ? "CRITICAL " : "INFO ") + l.message);
    }
    return out;
  }

  bool has(std::string_view line) const { return count(line) > 0; }
  bool any_contains(std::string_view part) const { return count_if(contains(part)) > 0; }
  bool any_starts_with(std::string_view prefix) const { return count_if(starts_with(prefix)) > 0; }
  std::size_t count(std::string_view line) const { return count_if(equals(line)); }
  std::size_t count_starting_with(std::string_view prefix) const {
    return count_if(starts_with(prefix));
  }

  // How long a wait gives a line by default. It only bounds a failing run:
  // a passing one returns at the line, and a machine busy with a parallel
  // build can take many seconds to start a listener or a process.
  static constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(60);

  // Waits (polling, up to `timeout`) for a line equal to `line`.
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout = kDefaultWait) const {
    return wait_until(equals(line), timeout);
  }
  // Waits (polling, up to `timeout`) for a line that contains `part`.
  bool wait_for_containing(std::string_view part,
                           std::chrono::milliseconds timeout = kDefaultWait) const {
    return wait_until(contains(part), timeout);
  }

  void clear() {
    std::lock_guard lock(state_->mu);
    state_->lines.clear();
  }
  // The messages so far; the capture starts empty again.
  std::vector<std::string> take() {
    std::vector<std::string> out = lines();
    clear();
    return out;
  }

 private:
  struct Line {
    std::uint8_t level;
    std::string message;
  };
  struct State {
    std::mutex mu;
    std::vector<Line> lines;
  };
  using Match = std::function<bool(const std::string&)>;

  static Match equals(std::string_view line) {
    return [line](const std::string& m) { return m == line; };
  }
  static Match contains(std::string_view part) {
    return [part](const std::string& m) { return m.find(part) != std::string::npos; };
  }
  static Match starts_with(std::string_view prefix) {
    return [prefix](const std::string& m) { return m.starts_with(prefix); };
  }

  void install() {
    set_log_observer([state = state_](std::uint8_t level, std::string_view message) {
      std::lock_guard lock(state->mu);
      state->lines.push_back({level, std::string(message)});
    });
  }
  std::vector<std::string> collect(const std::function<bool(const Line&)>& keep) const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& l : state_->lines) {
      if (keep(l)) out.push_back(l.message);
    }
    return out;
  }
  std::size_t count_if(const Match& match) const {
    std::lock_guard lock(state_->mu);
    return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(),
                                                  [&](const Line& l) { return match(l.message); }));
  }
  bool wait_until(const Match& match, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (count_if(match) > 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qb::test
