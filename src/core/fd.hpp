// File descriptor helpers: every descriptor of ours is close-on-exec, and each
// has exactly one owner that closes it.
#pragma once

#include <utility>

namespace qb {

// Sets FD_CLOEXEC on `fd`, keeping its other descriptor flags. A bad
// descriptor is left alone.
void set_cloexec(int fd);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Called
// first thing in main: otherwise the next file or socket opened takes the
// number, and console writes land in the log file or on a listener.
void ensure_standard_descriptors();

// Owns one file descriptor (or none: -1) and closes it at the end of its life.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A close-on-exec pipe; false (errno set) when the system refuses one.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end);

// Adds O_NONBLOCK to `fd`'s status flags; a bad descriptor is left alone.
void set_nonblocking(int fd);

}  // namespace qb
