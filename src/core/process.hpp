// Child processes, always from an argument vector (never through a shell), with
// no descriptor of ours leaking into the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Starts argv[0] (looked up on PATH like posix_spawnp) with the given
// arguments. The child inherits standard input, output and error, gets the
// default signal dispositions and an empty signal mask, and is not waited for:
// a background thread reaps it so no zombie remains.
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv);

struct ProcessOutput {
  int exit_code = 0;  // the exit status, or 128 + the signal number when killed
  std::string out;
  std::string err;
};

// Runs argv to completion, feeding `stdin_data` to its standard input and
// capturing its standard output and error. When the child has not finished
// within `timeout` it is killed and the error is "timed out". Output that
// processes started by the child write after the child itself has ended is not
// waited for.
std::expected<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds timeout,
                                                      std::string_view stdin_data = {});

}  // namespace qb
