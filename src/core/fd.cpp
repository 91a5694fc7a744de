#include "core/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qb {

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return;
  ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // No retry on EINTR: on Linux the descriptor is gone either way, and a retry
  // could close a descriptor another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace qb
