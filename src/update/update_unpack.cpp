/*
 * Takes the first file out of a 7z update archive in a child process (options.executable with
 * kUnpackChildArg), whose side is run_unpack_child, so the archive is read only under that child's
 * limits. Through non-blocking pipes and a single poll loop under one deadline, the parent writes
 * a 32-byte request head and the archive to the child's stdin. In the same loop it reads the
 * length-prefixed program from stdout and capped error text from stderr. The child sets core, CPU
 * and address-space limits from the request before reading the archive, and reports through its
 * exit code. The parent then kills or reaps the child and turns the exit status and gathered
 * output into the program bytes or one error message.
 */
#include "update/update_unpack.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/fd.hpp"
#include "core/process.hpp"
#include "update/update_archive.hpp"

namespace qb {
namespace {

// Exit codes of the child besides 0 (the program follows on standard output).
constexpr int kChildReaderError = 1;  // the reader's text on standard error
constexpr int kChildOutOfMemory = 3;  // the address-space limit was reached
// Also returned when the program cannot be written back on standard output.
constexpr int kChildBadRequest = 4;

// What the parent keeps of the child's error text.
constexpr std::size_t kErrorTextCap = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// The request on the child's standard input: four little-endian u64
// (archive length, program cap, working memory, CPU seconds), then the archive.
constexpr std::size_t kRequestHead = 4 * 8;

// Byte i holds bits 8i to 8i+7, so 0x0102 is written as 02 01 00 00 00 00 00 00; get_u64 reads the
// bytes back from the last to the first.
void put_u64(char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t get_u64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// Retries on EINTR and loops over short reads; end of file, or any other error before `size` bytes
// arrive, gives false.
bool read_exactly(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Loops over short writes and retries on EINTR; a zero-byte write or any other error gives false.
bool write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The address space mapped now (the first field of /proc/self/statm, in pages).
std::size_t mapped_bytes() {
  // An unreadable statm leaves pages at 0, so the limit falls back to the request's sizes alone.
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0;
  in >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The reader ran into the address-space limit: its errno says so, or one of
// the texts it gives for a failed allocation.
bool is_out_of_memory(std::string_view error) {
  return last_archive_errno() == ENOMEM ||
         error.find("allocate memory") != std::string_view::npos ||
         error.find("No memory") != std::string_view::npos ||
         error.find("Cannot allocate") != std::string_view::npos;
}

// Writes the text to standard error for the parent to collect, then hands back the exit code for
// the caller to return.
int child_fail(int code, std::string_view text) {
  write_all(STDERR_FILENO, text.data(), text.size());
  return code;
}

// Blocks SIGPIPE on this thread while the child's pipes are written, and
// takes back one that a write to a child that stopped reading raised.
class SigpipeBlock {
 public:
  // Records whether a SIGPIPE was already pending before blocking, so the destructor consumes only
  // SIGPIPEs raised while the block was in place.
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      timespec zero{};
      // With a zero timeout, sigtimedwait takes each pending SIGPIPE without waiting, so none is
      // delivered once the old mask returns.
      while (sigtimedwait(&set_, nullptr, &zero) > 0 || errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Printable ASCII kept, anything else as \xNN, at most kErrorTextCap bytes in.
std::string plain_text(std::string_view text) {
  // For example, "bad\nfile" becomes "bad\x0afile". Trailing spaces are dropped, so a text of only
  // spaces becomes empty.
  std::string out;
  for (char c : text.substr(0, kErrorTextCap)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

int run_unpack_child() {
  // A crafted archive must not leave a core file behind.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  // The head must arrive whole; its four fields fix how many archive bytes are read next and the
  // limits the reading runs under.
  char head[kRequestHead];
  if (!read_exactly(STDIN_FILENO, head, sizeof head))
    return child_fail(kChildBadRequest, "the archive did not reach the archive reader");
  const std::uint64_t archive_size = get_u64(head);
  const std::uint64_t max_program = get_u64(head + 8);
  const std::uint64_t working = get_u64(head + 16);
  const std::uint64_t cpu_seconds = get_u64(head + 24);
  // Capping each size at a quarter of SIZE_MAX keeps their sum within three quarters of it,
  // leaving room for the mapped size in the limit below.
  if (archive_size > SIZE_MAX / 4 || max_program > SIZE_MAX / 4 || working > SIZE_MAX / 4)
    return child_fail(kChildBadRequest, "the archive reader got a malformed request");

  // Soft and hard CPU limits are equal; at the soft limit the kernel sends SIGXCPU, which the
  // parent reports as taking too long.
  const rlimit cpu{static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds)};
  ::setrlimit(RLIMIT_CPU, &cpu);
  // The library (and what it pulls in) is mapped before the limit is set, so
  // the limit bounds only what reading the archive allocates.
  if (auto loaded = load_archive_library(); !loaded)
    return child_fail(kChildReaderError, loaded.error());
  // The address-space cap is what is mapped now, plus room for the archive copy, the extracted
  // program and the reader's working memory. For example, 40 MiB mapped with a 10 MiB archive, a
  // 50 MiB program cap and 64 MiB of working memory allows 164 MiB.
  const std::size_t limit = mapped_bytes() + static_cast<std::size_t>(archive_size) +
                            static_cast<std::size_t>(max_program) +
                            static_cast<std::size_t>(working);
  const rlimit as{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (::setrlimit(RLIMIT_AS, &as) != 0) {
    return child_fail(kChildReaderError,
                      fmt::format("cannot limit the archive reader: {}", errno_text(errno)));
  }

  try {
    // An allocation past the cap either throws bad_alloc here or fails inside the reader; both end
    // as kChildOutOfMemory, so the parent can name the memory needed.
    std::string archive(static_cast<std::size_t>(archive_size), '\0');
    if (!read_exactly(STDIN_FILENO, archive.data(), archive.size()))
      return child_fail(kChildBadRequest, "the archive did not reach the archive reader");
    auto program = first_file_of_7z(archive, static_cast<std::size_t>(max_program));
    if (!program) {
      if (is_out_of_memory(program.error())) return kChildOutOfMemory;
      return child_fail(kChildReaderError, program.error());
    }
    // The archive buffer is freed before the reply, which is the length as one u64 followed by the
    // bytes.
    std::string().swap(archive);
    char length[8];
    put_u64(length, program->size());
    if (!write_all(STDOUT_FILENO, length, sizeof length) ||
        !write_all(STDOUT_FILENO, program->data(), program->size())) {
      return kChildBadRequest;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return kChildOutOfMemory;
  }
}

std::expected<std::string, std::string> unpack_program_in_child(std::string_view archive,
                                                                const UnpackOptions& options) {
  // SIGPIPE stays blocked for the whole call, so a write to a child that has ended fails with
  // EPIPE instead of killing this process.
  SigpipeBlock no_sigpipe;
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return std::unexpected(fmt::format("cannot start the archive reader: {}", errno_text(errno)));
  }
  auto started = spawn_with_stdio({options.executable, std::string(kUnpackChildArg)}, in_read.get(),
                                  out_write.get(), err_write.get());
  if (!started) {
    return std::unexpected(
        fmt::format("cannot start the archive reader: {}", started.error().system_error));
  }
  const pid_t pid = *started;
  // The child's ends are closed here so that stdout and stderr reach end of file once the child
  // exits; the parent's ends are made non-blocking for the poll loop.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  set_nonblocking(in_write.get());
  set_nonblocking(out_read.get());
  set_nonblocking(err_read.get());

  // The time limit is rounded up to whole seconds for the child's CPU limit and is never below 1:
  // 1500 ms gives 2, and 200 ms or 0 gives 1.
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::ceil<std::chrono::seconds>(options.time_limit).count());
  std::array<char, kRequestHead> head{};
  put_u64(head.data(), archive.size());
  put_u64(head.data() + 8, options.max_program_bytes);
  put_u64(head.data() + 16, options.working_memory);
  put_u64(head.data() + 24, std::max<std::uint64_t>(seconds, 1));
  const std::size_t request_size = head.size() + archive.size();
  std::size_t sent = 0;

  // The program's length comes first; the buffer is reserved from it, once,
  // and never grows past it.
  char length_bytes[8];
  std::size_t length_got = 0;
  std::optional<std::size_t> length;
  std::string program;
  std::string error_text;
  std::optional<std::string> refused;

  // One deadline covers sending, receiving and the wait for exit below. The loop lasts while
  // stdout or stderr is open; stdin is polled only until the whole request is sent or a write
  // fails, and is then closed.
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool timed_out = false;
  while (out_read || err_read) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // Only open descriptors go into the poll set, and each slot records its position, or -1 when
    // it is left out.
    pollfd fds[3];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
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
    // The poll timeout is the time left, rounded up to a millisecond and capped to int; a timeout
    // or EINTR goes round again, where the deadline is rechecked.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) {
      refused = fmt::format("cannot wait for the archive reader: {}", errno_text(errno));
      break;
    }
    if (ready <= 0) continue;

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const char* from;
      std::size_t size;
      // One send position runs across the head and then the archive, so a short non-blocking write
      // resumes exactly where it stopped.
      if (sent < head.size()) {
        from = head.data() + sent;
        size = head.size() - sent;
      } else {
        from = archive.data() + (sent - head.size());
        size = request_size - sent;
      }
      const ssize_t w = ::write(in_write.get(), from, size);
      if (w > 0) sent += static_cast<std::size_t>(w);
      const bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
      if (failed || sent == request_size) in_write.reset();
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      for (;;) {
        char buf[65536];
        std::size_t want = sizeof buf;
        char* into = buf;
        // Until all 8 length bytes are in, reads go into length_bytes, possibly in several pieces;
        // after that they go into buf.
        if (!length) {
          into = length_bytes + length_got;
          want = sizeof length_bytes - length_got;
        } else {
          // One byte more than announced is enough to tell a lying child.
          want = std::min(sizeof buf, *length - program.size() + 1);
        }
        const ssize_t r = ::read(out_read.get(), into, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0) {
          out_read.reset();
          break;
        }
        if (!length) {
          length_got += static_cast<std::size_t>(r);
          if (length_got < sizeof length_bytes) continue;
          const std::uint64_t stated = get_u64(length_bytes);
          // A stated length over the caller's limit is refused before any memory is reserved for
          // it.
          if (stated > options.max_program_bytes) {
            refused = fmt::format("the archive's file is {} bytes, over the {} byte limit", stated,
                                  options.max_program_bytes);
            break;
          }
          length = static_cast<std::size_t>(stated);
          program.reserve(*length);
          continue;
        }
        // Reading past the stated length refuses the result; for example, with 10 bytes stated and
        // all 10 received, the one extra byte that can still be read triggers this.
        if (static_cast<std::size_t>(r) > *length - program.size()) {
          refused = fmt::format("the archive's file is over the {} byte limit",
                                options.max_program_bytes);
          break;
        }
        program.append(buf, static_cast<std::size_t>(r));
      }
      if (refused) break;
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) {
      for (;;) {
        char buf[4096];
        const ssize_t r = ::read(err_read.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0) {
          err_read.reset();
          break;
        }
        // Only the first kErrorTextCap bytes are kept, but stderr is still drained to end of file,
        // so the child does not stall writing to it.
        const std::size_t room =
            error_text.size() < kErrorTextCap ? kErrorTextCap - error_text.size() : 0;
        error_text.append(buf, std::min(room, static_cast<std::size_t>(r)));
      }
    }
  }
  in_write.reset();
  out_read.reset();
  err_read.reset();

  // Both pipes are closed, so the child is ending (nothing of ours inherits
  // them); it is waited for within the same deadline.
  int status = -1;
  // After a timeout or refusal, the child is killed and waited for. Otherwise it is checked every
  // 2 ms without blocking until it exits or the deadline passes; a passed deadline turns into a
  // kill on the next round. A waitpid error other than EINTR leaves status at -1.
  for (;;) {
    if (timed_out || refused) {
      ::kill(pid, SIGKILL);
      status = wait_for_exit(pid);
      break;
    }
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = st;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      continue;
    }
    ::usleep(2000);
  }

  // Outcomes are tested in order: a refusal, then a timeout (this deadline or the CPU limit's
  // SIGXCPU), a lost wait, another signal, out of memory, another nonzero exit, and last a missing
  // or short program.
  if (refused) return std::unexpected(std::move(*refused));
  const auto limit_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count();
  if (timed_out || (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) {
    return std::unexpected(
        fmt::format("unpacking the archive took longer than {} s; refusing it", limit_seconds));
  }
  if (status < 0) return std::unexpected(std::string("cannot wait for the archive reader"));
  if (WIFSIGNALED(status)) {
    // sigabbrev_np gives the name without "SIG", or null for a number it does not know.
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return std::unexpected(fmt::format("the archive reader was ended by signal {} (SIG{})",
                                       WTERMSIG(status), name ? name : "?"));
  }
  const int code = WEXITSTATUS(status);
  // The message names the program cap plus working memory in whole MiB, e.g. (50 MiB + 64 MiB) / 1
  // MiB = 114.
  if (code == kChildOutOfMemory) {
    return std::unexpected(
        fmt::format("the archive needs more than {} MiB of memory to unpack; refusing it",
                    (options.max_program_bytes + options.working_memory) / kMiB));
  }
  if (code != 0) {
    // The child's own text is passed on only as escaped printable ASCII, truncated to
    // kErrorTextCap bytes.
    if (!error_text.empty()) return std::unexpected(plain_text(error_text));
    return std::unexpected(fmt::format("the archive reader failed with exit code {}", code));
  }
  if (!length || program.size() != *length)
    return std::unexpected(std::string("the archive reader ended before the whole file"));
  return program;
}

}  // namespace qb
