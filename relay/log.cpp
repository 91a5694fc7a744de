/*
 * Formats each log line with a local time stamp and level name, escapes the message, and writes it
 * with a single fwrite under a mutex so lines from different threads do not interleave. Debug
 * lines pass only when the verbosity stored by set_log_verbosity is above zero.
 */
#include "log.hpp"

#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qb::relay {
namespace {

std::atomic<int> g_verbosity{0};
std::mutex g_output;

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Critical:
      return "CRITICAL";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  // A value outside the three levels is shown as INFO.
  return "INFO";
}

}  // namespace

void set_log_verbosity(int verbosity) {
  g_verbosity.store(verbosity, std::memory_order_relaxed);
}

bool log_enabled(LogLevel level) {
  return level != LogLevel::Debug || g_verbosity.load(std::memory_order_relaxed) > 0;
}

void log_line(LogLevel level, std::string_view message) {
  if (!log_enabled(level)) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a struct owned by the caller, so threads logging at once do not share one.
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(n + message.size() + 16);
  line.append("[").append(stamp, n).append("] ").append(level_name(level)).append(": ");
  // Paths, reasons and addresses come from clients: one line each, always.
  line.append(qb::escape_log_text(message)).append("\n");
  // Only the write is locked; formatting and escaping happen outside the lock.
  std::lock_guard lock(g_output);
  // A full disk or a closed pipe must not stop the relay.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace qb::relay
