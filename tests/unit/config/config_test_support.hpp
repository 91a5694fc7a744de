// Shared pieces of the config tests: a capture of the INFO lines and file
// helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/temp_env.hpp"

namespace qb::test {

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    set_console_threshold(0);
    set_log_observer([this](std::uint8_t, std::string_view m) { lines_.emplace_back(m); });
  }
  ~LogCapture() { set_log_observer({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  bool has(std::string_view line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  bool any_contains(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace qb::test
