// The relay's log: one line per event on standard output, which a service
// manager (systemd's journal, docker logs) collects. Lines never carry a
// device token or a request target, only short channel ids.
#pragma once

#include <cstdint>
#include <string_view>

namespace qb::relay {

enum class LogLevel : std::uint8_t {
  Critical = 1,
  Info = 2,
  Debug = 3,  // shown with -v
};

// 0: Critical and Info; 1 or more: Debug too.
void set_log_verbosity(int verbosity);
bool log_enabled(LogLevel level);

// "[%Y-%m-%d %H:%M:%S] LEVEL: message", written whole and flushed at once.
void log_line(LogLevel level, std::string_view message);

inline void log_info(std::string_view message) {
  log_line(LogLevel::Info, message);
}
inline void log_critical(std::string_view message) {
  log_line(LogLevel::Critical, message);
}
inline void log_debug(std::string_view message) {
  log_line(LogLevel::Debug, message);
}

}  // namespace qb::relay
