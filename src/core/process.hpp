// Child processes, always from an argument vector (never through a shell), with
// no descriptor of ours leaking into the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Starts argv[0] (looked up on PATH like posix_spawnp) with the given
// arguments. The child inherits standard input, output and error, gets the
// default signal dispositions and an empty signal mask, and is not waited for:
// a background thread reaps it so no zombie remains.
struct SpawnOptions {
  // The child leads a process group of its own (its id is the child's pid),
  // so a signal meant for our group does not reach it.
  bool new_process_group = false;
};
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                 SpawnOptions options = {});

// Starts argv[0] as spawn_detached does, with `channel` as its descriptor 3
// (and nothing else of ours). The caller waits for the child.
std::expected<pid_t, std::string> spawn_with_channel(const std::vector<std::string>& argv,
                                                     int channel);

// Waits for the child `pid` to end, through interruptions by signals, and
// returns its wait status (for WIFEXITED and the like), or -1 when it cannot
// be waited for (not our child, or already reaped).
int wait_for_exit(pid_t pid);

struct ProcessOutput {
  int exit_code = 0;  // the exit status, or 128 + the signal number when killed
  std::string out;
  std::string err;
  int signal = 0;  // the signal that ended the child; 0 when it exited
};

// "exit status: 1", or "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string exit_status_text(const ProcessOutput& output);

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};
  std::string_view stdin_data;
  // Bytes kept of standard output and of standard error each; the rest is
  // read and dropped, so a child that floods its output cannot grow our memory.
  std::size_t output_cap = SIZE_MAX;
};

struct ProcessFailure {
  enum class Kind : std::uint8_t { Start, TimedOut, Wait };
  Kind kind = Kind::Start;
  std::string text;          // "cannot start {program}: {error}", "timed out", ...
  std::string system_error;  // Start: the system's error text alone
};

// Starts argv[0] as spawn_detached does, with `in`, `out` and `err` as its
// descriptors 0, 1 and 2 (and nothing else of ours). The caller waits for the
// child.
std::expected<pid_t, ProcessFailure> spawn_with_stdio(const std::vector<std::string>& argv, int in,
                                                      int out, int err);

// run_process with an output cap and a failure that tells its kind.
std::expected<ProcessOutput, ProcessFailure> run_process_with(const std::vector<std::string>& argv,
                                                              const ProcessOptions& options);

// Runs argv to completion, feeding `stdin_data` to its standard input and
// capturing its standard output and error. When the child has not finished
// within `timeout` it is killed and the error is "timed out". Output that
// processes started by the child write after the child itself has ended is not
// waited for.
std::expected<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout,
                                                      std::string_view stdin_data = {});

}  // namespace qb
