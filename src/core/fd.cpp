#include "core/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qb {

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return;
  ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    // open() returns the lowest free number, which is this one. Not
    // close-on-exec: children inherit their standard descriptors.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return;  // nothing better to do this early
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // No retry on EINTR: on Linux the descriptor is gone either way, and a retry
  // could close a descriptor another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace qb
