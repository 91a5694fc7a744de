// One-line logging to the console and the daily log file. Every area logs
// through these functions; they never fail towards the caller.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
