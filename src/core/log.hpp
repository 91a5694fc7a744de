// One-line logging to the console and the daily log file. Every area logs
// through these functions; they never fail towards the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qb {

inline constexpr std::uint8_t kLevelCritical = 1;
inline constexpr std::uint8_t kLevelInfo = 2;

// Writes "[time] LEVEL: message". Control characters in the message (C0, DEL,
// C1, U+2028 and U+2029) are written as escapes ("\n", "\x1b", "\u0085"), so
// text from outside can never start a line of its own or drive a terminal.
void log_line(std::uint8_t level, std::string_view level_name, std::string_view message);

// The message as log_line writes it.
std::string escape_log_text(std::string_view message);

inline void log_info(std::string_view message) {
  log_line(kLevelInfo, "INFO", message);
}
inline void log_critical(std::string_view message) {
  log_line(kLevelCritical, "CRITICAL", message);
}
template <class... A>
void log_info(fmt::format_string<A...> f, A&&... a) {
  log_info(std::string_view{fmt::format(f, std::forward<A>(a)...)});
}
template <class... A>
void log_critical(fmt::format_string<A...> f, A&&... a) {
  log_critical(std::string_view{fmt::format(f, std::forward<A>(a)...)});
}

// Folds the lines that one source writes over and over (a peer repeating a
// frame) into one line per text and a count. While a LogBurstScope is open on
// a thread, every line that thread logs passes through its LogBurst: the
// first line of each text in a burst is written at once, a repeat is only
// counted, and when the burst ends each counted text is written once more as
// "{text} (repeated {n} more times)". A burst ends when its window has passed
// (looked at with the next line or flush_if_due) or at flush. Texts beyond
// `max_texts` distinct ones in a burst are counted together, so a peer that
// varies its lines gains nothing. Not thread-safe: one owner thread at a time.
class LogBurst {
 public:
  explicit LogBurst(std::chrono::milliseconds window = std::chrono::seconds(10),
                    std::size_t max_texts = 16);
  ~LogBurst();
  LogBurst(const LogBurst&) = delete;
  LogBurst& operator=(const LogBurst&) = delete;

  // Writes the counts of the burst and starts a new one.
  void flush();
  // flush, once the window has passed.
  void flush_if_due();

  // True when the line is to be written now; false when it was counted.
  bool admit(std::uint8_t level, std::string_view level_name, std::string_view message);

 private:
  struct Entry {
    std::uint8_t level;
    std::string level_name;
    std::size_t size;  // a text is told by its level, size and hash
    std::size_t hash;
    std::string shown;  // its first kShownBytes, for the count's line
    std::uint64_t repeats = 0;
  };
  static constexpr std::size_t kShownBytes = 1024;
  std::chrono::milliseconds window_;
  std::size_t max_texts_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::vector<Entry> entries_;
  std::uint64_t others_ = 0;  // lines past max_texts_
};

// Routes this thread's lines through `burst` until destroyed; scopes nest.
class LogBurstScope {
 public:
  explicit LogBurstScope(LogBurst& burst);
  ~LogBurstScope();
  LogBurstScope(const LogBurstScope&) = delete;
  LogBurstScope& operator=(const LogBurstScope&) = delete;

 private:
  LogBurst* outer_;
};

// Process-wide thresholds, written by main before other threads exist.
void set_console_threshold(std::uint8_t level);
void set_file_threshold(std::uint8_t level);  // 255 = same as the console

// Opens "{folder}/{prefix}-{date}.log" for appending (created 0666 before umask, never truncated).
// The descriptor is close-on-exec. Returns the fd or the system's error text.
std::expected<int, std::string> open_log_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view date);

// Stores an open log file as the process's file log. The log takes ownership of
// the descriptor; a file installed before is closed.
void install_log_file(int fd, std::filesystem::path folder, std::string prefix, std::string date);

// Drops and closes the file log, so a test can start from "no file log".
// The program itself never calls it: once open, the file stays until exit.
void uninstall_log_file();

// Now, as the log sees it (the injected clock when one is set).
std::time_t log_clock_now();

// Local time of `when` formatted with strftime; nullopt when the time has no
// calendar form or the text comes out empty.
std::optional<std::string> format_local_time(std::time_t when, const char* format);

// Test seams: every line (whatever the thresholds) is handed to the observer;
// the clock replaces time(nullptr) for the timestamp and the day change.
using LogObserver = std::function<void(std::uint8_t level, std::string_view message)>;
void set_log_observer(LogObserver observer);             // empty = none
void set_log_clock(std::function<std::time_t()> clock);  // empty = the system clock

}  // namespace qb
