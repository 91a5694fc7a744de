#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace qb {
namespace {

// Console: 2 until main has read -v, so early lines are not lost.
std::atomic<std::uint8_t> g_console_threshold{kLevelInfo};
// 255 follows the console until a day's file is open.
std::atomic<std::uint8_t> g_file_threshold{255};

struct LogFile {
  int fd = -1;
  std::filesystem::path folder;
  std::string prefix;
  std::string date;  // "%y%m%d" of the file that is open
};

// The one lock of log_line; nothing else is ever taken while it is held, so it
// stays the innermost lock of the program.
std::mutex g_file_mutex;
std::optional<LogFile> g_file;  // guarded by g_file_mutex

// The burst this thread's lines pass through, if any.
thread_local LogBurst* t_burst = nullptr;

// Test seams. The flag keeps the normal path free of the seam lock.
std::atomic<bool> g_seams_set{false};
std::mutex g_seam_mutex;
std::shared_ptr<const LogObserver> g_observer;                // guarded by g_seam_mutex
std::shared_ptr<const std::function<std::time_t()>> g_clock;  // guarded by g_seam_mutex

void update_seams_flag() {  // g_seam_mutex held
  g_seams_set.store(g_observer != nullptr || g_clock != nullptr, std::memory_order_release);
}

std::shared_ptr<const LogObserver> current_observer() {
  if (!g_seams_set.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_seam_mutex);
  return g_observer;
}

// A line must reach the file whole; a short write (signal, full pipe) goes on
// with the rest. Errors are dropped: logging never fails its caller.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

void set_console_threshold(std::uint8_t level) {
  g_console_threshold.store(level, std::memory_order_relaxed);
}

void set_file_threshold(std::uint8_t level) {
  g_file_threshold.store(level, std::memory_order_relaxed);
}

std::expected<int, std::string> open_log_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view date) {
  const std::filesystem::path path = folder / fmt::format("{}-{}.log", prefix, date);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  return fd;
}

void install_log_file(int fd, std::filesystem::path folder, std::string prefix, std::string date) {
  std::lock_guard lock(g_file_mutex);
  if (g_file && g_file->fd != fd) close_fd(g_file->fd);
  g_file = LogFile{fd, std::move(folder), std::move(prefix), std::move(date)};
}

void uninstall_log_file() {
  std::lock_guard lock(g_file_mutex);
  if (g_file) close_fd(g_file->fd);
  g_file.reset();
}

void set_log_observer(LogObserver observer) {
  std::lock_guard lock(g_seam_mutex);
  g_observer = observer ? std::make_shared<const LogObserver>(std::move(observer)) : nullptr;
  update_seams_flag();
}

void set_log_clock(std::function<std::time_t()> clock) {
  std::lock_guard lock(g_seam_mutex);
  g_clock =
      clock ? std::make_shared<const std::function<std::time_t()>>(std::move(clock)) : nullptr;
  update_seams_flag();
}

std::time_t log_clock_now() {
  if (g_seams_set.load(std::memory_order_acquire)) {
    std::shared_ptr<const std::function<std::time_t()>> clock;
    {
      std::lock_guard lock(g_seam_mutex);
      clock = g_clock;
    }
    if (clock) return (*clock)();
  }
  return std::time(nullptr);
}

std::optional<std::string> format_local_time(std::time_t when, const char* format) {
  std::tm tm{};
  if (::localtime_r(&when, &tm) == nullptr) return std::nullopt;
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  if (n == 0) return std::nullopt;
  return std::string(buf, n);
}

std::string escape_log_text(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      continue;
    }
    // C1 controls (U+0080..U+009F) and the two Unicode line breaks.
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
      continue;
    }
    if (c == 0xe2 && next == 0x80 && i + 2 < message.size() &&
        (message[i + 2] == '\xa8' || message[i + 2] == '\xa9')) {
      out += message[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

void log_line(std::uint8_t level, std::string_view level_name, std::string_view raw_message) {
  try {
    if (t_burst && !t_burst->admit(level, level_name, raw_message)) return;
    const std::string escaped = escape_log_text(raw_message);
    const std::string_view message = escaped;
    if (auto observer = current_observer()) (*observer)(level, message);

    const std::uint8_t console = g_console_threshold.load(std::memory_order_relaxed);
    std::uint8_t file = g_file_threshold.load(std::memory_order_relaxed);
    if (file == 255) file = console;
    if (level > console && level > file) return;

    const std::time_t now = log_clock_now();
    const std::string stamp =
        format_local_time(now, "%Y-%m-%d %H:%M:%S").value_or("1970-01-01 00:00:00");
    const std::string line = fmt::format("[{}] {}: {}\n", stamp, level_name, message);

    if (level <= console) write_all(STDOUT_FILENO, line);

    if (level <= file) {
      std::lock_guard lock(g_file_mutex);
      if (!g_file) return;
      // At the first line of a new local day move on to that day's file. When
      // it cannot be opened the line goes to the old file and the next line
      // tries again.
      if (auto day = format_local_time(now, "%y%m%d"); day && *day != g_file->date) {
        if (auto fd = open_log_file(g_file->folder, g_file->prefix, *day)) {
          close_fd(g_file->fd);
          g_file->fd = *fd;
          g_file->date = std::move(*day);
        }
      }
      write_all(g_file->fd, line);
    }
  } catch (...) {
    // Out of memory or a throwing observer: the line is lost, the caller is not.
  }
}

LogBurst::LogBurst(std::chrono::milliseconds window, std::size_t max_texts)
    : window_(window), max_texts_(max_texts) {}

LogBurst::~LogBurst() {
  flush();
}

bool LogBurst::admit(std::uint8_t level, std::string_view level_name, std::string_view message) {
  flush_if_due();
  if (!started_) started_ = std::chrono::steady_clock::now();
  const std::size_t hash = std::hash<std::string_view>{}(message);
  for (auto& e : entries_) {
    if (e.level == level && e.size == message.size() && e.hash == hash) {
      ++e.repeats;
      return false;
    }
  }
  if (entries_.size() >= max_texts_) {
    ++others_;
    return false;
  }
  const bool whole = message.size() <= kShownBytes;
  entries_.push_back(Entry{level, std::string(level_name), message.size(), hash,
                           std::string(whole ? message : message.substr(0, kShownBytes))});
  if (!whole) entries_.back().shown += "...";
  return true;
}

void LogBurst::flush_if_due() {
  if (started_ && std::chrono::steady_clock::now() - *started_ >= window_) flush();
}

void LogBurst::flush() {
  std::vector<Entry> entries;
  entries.swap(entries_);
  const std::uint64_t others = std::exchange(others_, 0);
  started_.reset();
  // The counts are written as they are, not counted again.
  LogBurst* const outer = std::exchange(t_burst, nullptr);
  try {
    for (const auto& e : entries) {
      if (e.repeats == 0) continue;
      log_line(e.level, e.level_name,
               fmt::format("{} (repeated {} more times)", e.shown, e.repeats));
    }
    if (others > 0) {
      log_line(kLevelInfo, "INFO",
               fmt::format("{} more lines of other kinds were left out", others));
    }
  } catch (...) {
    // Out of memory while formatting: the counts are lost, the caller is not.
  }
  t_burst = outer;
}

LogBurstScope::LogBurstScope(LogBurst& burst) : outer_(std::exchange(t_burst, &burst)) {}

LogBurstScope::~LogBurstScope() {
  t_burst = outer_;
}

}  // namespace qb
