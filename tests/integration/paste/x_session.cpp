/*
 * Starts the programs an X11 paste test needs and asks the X server a few questions. Child runs a
 * program through posix_spawnp with its standard input and output on pipes, and keeps a line
 * buffer over the output. Xvfb fills a Child's private fields itself to start the server with
 * descriptor 3 as its report pipe, reads the display number there and exports DISPLAY. keys_down,
 * clipboard_owner and clear_clipboard_owner each open a fresh xcb connection through DISPLAY, so a
 * started Xvfb comes first.
 */
#include "x_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/process.hpp"
#include "x11/xcb_handles.hpp"

extern char** environ;

namespace qb::test {

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child except the copies dup'd onto 0 and 1, so
  // EOF on out comes when the child exits.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::unique_ptr<Child> child(new Child());
  int rc = posix_spawnp(&child->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the check so that, on a failed spawn, the Child's destructor still closes them.
  child->in_ = in[1];
  child->out_ = out[0];
  if (rc != 0) {
    // -1 keeps the destructor from killing or waiting on a process that never ran.
    child->pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return child;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_wait(SIGKILL);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Child::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    // A short write leaves the rest in data for the next pass; 0 bytes counts as failure so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to child failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come out before any new read, and a partial line stays in buffer_ for the
    // next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each pass, so interrupts and reads without a line feed share one deadline:
    // with 100 ms and half a line read at 30 ms, the next poll waits about 70 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is EOF; any unterminated text then stays in buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::signal(int sig) {
  // Skipped once reaped, since the pid may then name another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Child::kill_and_wait(int sig) {
  if (pid_ <= 0 || reaped_) return 0;
  ::kill(pid_, sig);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

std::unique_ptr<Xvfb> Xvfb::start() {
  // The display number comes back on a pipe once the server accepts clients.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  // -noreset keeps the server from resetting when its last client leaves, as the helpers below
  // open and close connections.
  const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen",  "0",
                        "1024x768x24", "-nolisten",  "tcp", "-noreset", nullptr};
  auto x = std::unique_ptr<Xvfb>(new Xvfb());
  x->server_.reset(new Child());
  int rc = posix_spawnp(&x->server_->pid_, argv[0], &actions, nullptr,
                        const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(ready[0]);
    x->server_->pid_ = -1;
    throw std::runtime_error("cannot start Xvfb");
  }
  x->server_->out_ = ready[0];
  // Only the server holds the write end, so if it dies before reporting, this returns nullopt at
  // EOF rather than after 30 seconds. A reply "1" gives ":1".
  auto number = x->server_->read_line(std::chrono::seconds(30));
  if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
  x->display_ = ":" + *number;
  ::setenv("DISPLAY", x->display_.c_str(), 1);
  return x;
}

Xvfb::~Xvfb() = default;

RunResult run(const std::vector<std::string>& argv, std::string_view input) {
  auto r = run_process(argv, std::chrono::seconds(60), input);
  if (!r) return {-1, r.error()};
  return {r->exit_code, r->out};
}

std::vector<int> keys_down() {
  auto conn = x11::Connection::open();
  if (!conn) throw std::runtime_error(conn.error());
  auto map = x11::wait_reply(conn->get(), xcb_query_keymap(conn->get()), xcb_query_keymap_reply);
  if (!map) throw std::runtime_error(map.error());
  std::vector<int> down;
  for (int i = 0; i < 256; ++i) {
    // Keycode i is bit i % 8 of byte i / 8: keycode 50 is bit 2 of byte 6.
    if ((*map)->keys[i / 8] & (1 << (i % 8))) down.push_back(i);
  }
  return down;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // done runs before the clock is checked, so it runs at least once even with a zero deadline.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

unsigned clipboard_owner() {
  auto conn = x11::Connection::open();
  if (!conn) throw std::runtime_error(conn.error());
  auto atom = conn->intern("CLIPBOARD");
  if (!atom) throw std::runtime_error(atom.error());
  auto owner = x11::wait_reply(conn->get(), xcb_get_selection_owner(conn->get(), *atom),
                               xcb_get_selection_owner_reply);
  if (!owner) throw std::runtime_error(owner.error());
  return (*owner)->owner;
}

void clear_clipboard_owner() {
  auto conn = x11::Connection::open();
  if (!conn) throw std::runtime_error(conn.error());
  auto atom = conn->intern("CLIPBOARD");
  if (!atom) throw std::runtime_error(atom.error());
  xcb_set_selection_owner(conn->get(), XCB_NONE, *atom, XCB_CURRENT_TIME);
  // The round trip makes the server act before the connection closes, so a following
  // clipboard_owner sees 0.
  conn->sync();
}

}  // namespace qb::test
