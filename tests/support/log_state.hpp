// Helpers shared by the log and start-up tests: a capture of file descriptor
// 1 and a reset of the process-wide log state.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/temp_env.hpp"

namespace qb::test {

// Redirects fd 1 into a pipe until stop(); the log writes with write(2), so
// only the descriptor catches it. Keep captured output under the pipe's size.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
  }
  ~StdoutCapture() { stop(); }
  std::string stop() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// 2026-10-16 04:46:56 UTC, the default build time.
inline constexpr std::time_t kSampleTime = 1792126016;
// 2026-10-17 00:00:00 UTC.
inline constexpr std::time_t kMidnight = 1792195200;

// Puts the log back to its state at process start, in UTC.
class LogStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_console_threshold(kLevelInfo);
    set_file_threshold(255);
    uninstall_log_file();
    set_log_observer({});
    set_log_clock({});
  }
  static void fix_clock(std::time_t t) {
    set_log_clock([t] { return t; });
  }
  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
};

}  // namespace qb::test
