// Sockets that belong to another user of the computer, made inside a test
// that runs as root: the kernel records the user of the thread that makes a
// socket, and a thread can take another user for itself alone (the raw
// setresuid system call, unlike the C library's, changes only the calling
// thread). A short-lived thread does it, so the test's own threads stay root.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qb::test {

// The user the tests act as when they play another user: "nobody".
inline constexpr uid_t kOtherUid = 65534;

// Whether this process may play another user.
inline bool can_play_other_user() {
  return ::geteuid() == 0;
}

// socket(domain, type, 0) owned by `uid`; -1 with errno set on failure.
inline int socket_as_user(uid_t uid, int domain, int type) {
  int fd = -1;
  int err = 0;
  std::thread maker([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
      err = errno;
      return;
    }
    fd = ::socket(domain, type, 0);
    if (fd < 0) err = errno;
  });
  maker.join();
  if (fd < 0) errno = err;
  return fd;
}

}  // namespace qb::test
