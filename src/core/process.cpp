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
#include <optional>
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

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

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

std::expected<pid_t, ProcessFailure> spawn_with_stdio(const std::vector<std::string>& argv, int in,
                                                      int out, int err) {
  return spawn(argv, in, out, err);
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

namespace {

ProcessFailure timed_out_failure() {
  return ProcessFailure{ProcessFailure::Kind::TimedOut, "timed out", {}};
}

ProcessFailure wait_failure(std::string text) {
  return ProcessFailure{ProcessFailure::Kind::Wait, std::move(text), {}};
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_for_exit(pid);
}

// The parent's ends of a running child's pipes, and how far its input got.
struct ChildIo {
  UniqueFd in_write;
  UniqueFd out_read;
  UniqueFd err_read;
  // Tells when the child itself has ended, even if a grandchild keeps the
  // pipes open; empty on an old kernel, where end of file decides instead.
  UniqueFd exit_fd;
  std::string_view stdin_data;
  std::size_t written = 0;
  std::size_t cap = 0;
};

// Writes what the child may take of its input now; the pipe is closed once
// all of it went or the child stopped reading (EPIPE is not an error of ours).
void feed_input(ChildIo& io) {
  const ssize_t w = write_without_sigpipe(io.in_write.get(), io.stdin_data.data() + io.written,
                                          io.stdin_data.size() - io.written);
  if (w > 0) io.written += static_cast<std::size_t>(w);
  const bool failed = w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (failed || io.written == io.stdin_data.size()) io.in_write.reset();
}

// Feeds the input and gathers the output until the child has ended (or,
// without a pidfd, closed both pipes). On a failure the child is killed and
// reaped.
std::optional<ProcessFailure> pump_child(pid_t pid, const std::string& program, ChildIo& io,
                                         ProcessOutput& result,
                                         std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (!io.exit_fd && !io.out_read && !io.err_read) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
      return timed_out_failure();
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[4];
    nfds_t n = 0;
    int slot[4] = {-1, -1, -1, -1};  // input, output, errors, exit
    const UniqueFd* watched[4] = {&io.in_write, &io.out_read, &io.err_read, &io.exit_fd};
    for (int i = 0; i < 4; ++i) {
      if (!*watched[i]) continue;
      slot[i] = static_cast<int>(n);
      fds[n++] = pollfd{watched[i]->get(), static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
    }
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      kill_and_reap(pid);
      return wait_failure(fmt::format("cannot wait for {}: {}", program, errno_text(error)));
    }
    if (ready == 0) continue;  // the deadline check above decides
    const auto fired = [&](int i) { return slot[i] >= 0 && fds[slot[i]].revents != 0; };
    if (fired(0)) feed_input(io);
    if (fired(1)) read_available(io.out_read, result.out, io.cap);
    if (fired(2)) read_available(io.err_read, result.err, io.cap);
    if (fired(3)) {
      // Everything the child wrote before it ended is in the pipes already.
      read_available(io.out_read, result.out, io.cap);
      read_available(io.err_read, result.err, io.cap);
      return std::nullopt;
    }
  }
}

void take_status(ProcessOutput& result, int status) {
  result.exit_code = exit_code_of(status);
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The child's exit status. Without a pidfd the pipes are closed but the
// child may still run: the deadline holds without blocking in waitpid.
std::expected<ProcessOutput, ProcessFailure> reap_child(
    pid_t pid, bool exited, ProcessOutput result, std::chrono::steady_clock::time_point deadline) {
  if (exited) {
    const int status = wait_for_exit(pid);
    if (status < 0) return std::unexpected(wait_failure("cannot wait for the child"));
    take_status(result, status);
    return result;
  }
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      take_status(result, status);
      return result;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(wait_failure("cannot wait for the child"));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::unexpected(timed_out_failure());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::expected<ProcessOutput, ProcessFailure> run_process_with(const std::vector<std::string>& argv,
                                                              const ProcessOptions& options) {
  UniqueFd in_read, out_write, err_write;
  ChildIo io;
  io.stdin_data = options.stdin_data;
  io.cap = options.output_cap;
  if (!make_pipe(in_read, io.in_write) || !make_pipe(io.out_read, out_write) ||
      !make_pipe(io.err_read, err_write)) {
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
  set_nonblocking(io.in_write.get());
  set_nonblocking(io.out_read.get());
  set_nonblocking(io.err_read.get());
  if (io.stdin_data.empty()) io.in_write.reset();
  // (The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
  io.exit_fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  ProcessOutput result;
  if (auto failure = pump_child(pid, argv.front(), io, result, deadline)) {
    return std::unexpected(std::move(*failure));
  }
  const bool exited = static_cast<bool>(io.exit_fd);
  io = ChildIo{};
  return reap_child(pid, exited, std::move(result), deadline);
}

}  // namespace qb
