#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/fd.hpp"

extern char** environ;

namespace qb {
namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// `in`, `out`, `err`: descriptors to become the child's 0, 1 and 2, or -1 to
// inherit ours.
std::unexpected<ProcessFailure> start_failure(const std::string& program, int error) {
  return std::unexpected(ProcessFailure{
      ProcessFailure::Kind::Start, fmt::format("cannot start {}: {}", program, errno_text(error)),
      errno_text(error)});
}

std::expected<pid_t, ProcessFailure> spawn(const std::vector<std::string>& argv, int in, int out,
                                           int err, bool new_process_group = false,
                                           int channel = -1) {
  if (argv.empty() || argv.front().empty()) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::Start,
                                          "cannot start a program: no program was named",
                                          "no program was named"});
  }
  SpawnSetup setup;
  int rc = 0;
  const int targets[3] = {in, out, err};
  for (int child_fd = 0; child_fd < 3 && rc == 0; ++child_fd) {
    if (targets[child_fd] >= 0) {
      rc = posix_spawn_file_actions_adddup2(&setup.actions_, targets[child_fd], child_fd);
    }
  }
  // The channel becomes the child's descriptor 3 (dup2 clears its
  // close-on-exec flag; one already numbered 3 would keep it, hence the copy).
  UniqueFd channel_copy;
  if (channel == 3) {
    channel_copy.reset(::fcntl(channel, F_DUPFD_CLOEXEC, 4));
    if (!channel_copy) return start_failure(argv.front(), errno);
    channel = channel_copy.get();
  }
  if (channel >= 0 && rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions_, channel, 3);
  // Whatever else is open here (with or without FD_CLOEXEC) stays ours.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, channel >= 0 ? 4 : 3);

  // A child starts with default signal handling and nothing blocked, whatever
  // this process ignores (SIGPIPE) or a calling thread blocks.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr_, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr_, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr_, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr_, flags);
  if (rc != 0) return start_failure(argv.front(), rc);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, args.front(), &setup.actions_, &setup.attr_, args.data(), environ);
  if (rc != 0) return start_failure(argv.front(), rc);
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writes to a pipe whose reader may be gone without SIGPIPE ending this
// process: the signal is blocked on this thread for the call and a SIGPIPE the
// write raised is taken back before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

// Reads what is there now, keeping at most `cap` bytes in `into`; closes
// `fd` at end of file or on an error.
void read_available(UniqueFd& fd, std::string& into, std::size_t cap) {
  char buf[16384];
  while (fd) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t room = into.size() < cap ? cap - into.size() : 0;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();  // end of file, or an error that will not go away
  }
}

}  // namespace

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                 SpawnOptions options) {
  auto pid = spawn(argv, -1, -1, -1, options.new_process_group);
  if (!pid) return std::unexpected(std::move(pid.error().text));
  // waitpid on this one child only: a wait for any child would steal the exit
  // status of children that run_process is waiting for.
  try {
    std::thread([child = *pid] { wait_for_exit(child); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child stays a zombie until this process
    // ends, which is harmless next to reporting a start that succeeded as failed.
  }
  return *pid;
}

std::expected<pid_t, std::string> spawn_with_channel(const std::vector<std::string>& argv,
                                                     int channel) {
  auto pid = spawn(argv, -1, -1, -1, false, channel);
  if (!pid) return std::unexpected(std::move(pid.error().text));
  return *pid;
}

std::string exit_status_text(const ProcessOutput& output) {
  if (output.signal != 0) {
    const char* name = ::sigabbrev_np(output.signal);
    if (name) return fmt::format("signal: {} (SIG{})", output.signal, name);
    return fmt::format("signal: {}", output.signal);
  }
  return fmt::format("exit status: {}", output.exit_code);
}

std::expected<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout,
                                                      std::string_view stdin_data) {
  auto r = run_process_with(argv, ProcessOptions{timeout, stdin_data});
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

std::expected<ProcessOutput, ProcessFailure> run_process_with(const std::vector<std::string>& argv,
                                                              const ProcessOptions& options) {
  const auto timeout = options.timeout;
  const std::string_view stdin_data = options.stdin_data;
  const std::size_t cap = options.output_cap;
  auto timed_out = [] {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::TimedOut, "timed out", {}});
  };
  auto wait_failed = [](std::string text) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::Wait, std::move(text), {}});
  };
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return std::unexpected(ProcessFailure{
        ProcessFailure::Kind::Start, fmt::format("cannot create a pipe: {}", errno_text(errno)),
        errno_text(errno)});
  }
  auto spawned = spawn(argv, in_read.get(), out_write.get(), err_write.get());
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // Only the child holds these ends now, so end of file arrives when it is done.
  in_read.reset();
  out_write.reset();
  err_write.reset();

  set_nonblocking(in_write.get());
  set_nonblocking(out_read.get());
  set_nonblocking(err_read.get());
  if (stdin_data.empty()) in_write.reset();

  // Tells when the child itself has ended, even if a grandchild keeps the pipes
  // open. Without it (old kernel) the loop waits for end of file instead.
  // (The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ProcessOutput result;
  std::size_t written = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // With a pidfd the child's own end decides; without one, end of file.
    if (exited || (!exit_fd && !out_read && !err_read)) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      wait_for_exit(pid);
      return timed_out();
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[4];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, exit_slot = -1;
    if (in_write) {
      in_slot = static_cast<int>(n);
      fds[n++] = pollfd{in_write.get(), POLLOUT, 0};
    }
    if (out_read) {
      out_slot = static_cast<int>(n);
      fds[n++] = pollfd{out_read.get(), POLLIN, 0};
    }
    if (err_read) {
      err_slot = static_cast<int>(n);
      fds[n++] = pollfd{err_read.get(), POLLIN, 0};
    }
    if (exit_fd) {
      exit_slot = static_cast<int>(n);
      fds[n++] = pollfd{exit_fd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::kill(pid, SIGKILL);
      wait_for_exit(pid);
      return wait_failed(fmt::format("cannot wait for {}: {}", argv.front(), errno_text(error)));
    }
    if (ready == 0) continue;  // the deadline check above decides

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t w = write_without_sigpipe(in_write.get(), stdin_data.data() + written,
                                        stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      bool failed = w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      // A child that stops reading early (EPIPE) is not an error of ours.
      if (failed || written == stdin_data.size()) in_write.reset();
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) read_available(out_read, result.out, cap);
    if (err_slot >= 0 && fds[err_slot].revents != 0) read_available(err_read, result.err, cap);
    if (exit_slot >= 0 && fds[exit_slot].revents != 0) {
      exited = true;
      // Everything the child wrote before it ended is in the pipes already.
      read_available(out_read, result.out, cap);
      read_available(err_read, result.err, cap);
    }
  }
  in_write.reset();
  out_read.reset();
  err_read.reset();

  if (!exit_fd) {
    // No pidfd: the pipes are closed, but the child may still run; keep the
    // deadline without blocking in waitpid.
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        result.exit_code = exit_code_of(status);
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return result;
      }
      if (r < 0 && errno != EINTR) return wait_failed("cannot wait for the child");
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        wait_for_exit(pid);
        return timed_out();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int status = wait_for_exit(pid);
  if (status < 0) return wait_failed("cannot wait for the child");
  result.exit_code = exit_code_of(status);
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace qb
