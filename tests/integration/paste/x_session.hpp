// Test harness for the X11 tests: a private Xvfb, child processes with pipes,
// and a few direct X queries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test {

// A child process with its standard input and output on pipes. Killed and
// reaped at the end of its life if still running.
class Child {
 public:
  // argv[0] is looked up on PATH. Standard error goes to ours.
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(std::string_view data);
  void close_stdin();
  // The next line of standard output (without the line feed), or nullopt at
  // the end of the output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void signal(int sig);
  // Sends `sig` and waits for the end; gives the wait status.
  int kill_and_wait(int sig);

 private:
  friend class Xvfb;
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

// An Xvfb server on a free display number (-displayfd), DISPLAY set to it.
class Xvfb {
 public:
  static std::unique_ptr<Xvfb> start();
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
};
// Runs argv to its end with `input` on standard input (bounded by a generous
// time-out that only guards against a hang).
RunResult run(const std::vector<std::string>& argv, std::string_view input = {});

// Polls `done` until it holds; false when it still does not after `deadline`.
// The deadline only guards against a hang: on a loaded machine the other
// program may take seconds to do its part.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Key codes held down on the X server now.
std::vector<int> keys_down();
// The owner window of CLIPBOARD (0: none).
unsigned clipboard_owner();
// Makes CLIPBOARD empty: nobody owns it.
void clear_clipboard_owner();

}  // namespace qb::test
