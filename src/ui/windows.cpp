#include "ui/windows.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "ui/callback_guard.hpp"
#include "ui/tray_text.hpp"
#include "ui/window_child.hpp"
#include "ui/window_protocol.hpp"

namespace qb {
namespace {

// A window's process says it opened (or why not) within this time, or it is
// ended and the window counts as not opened.
constexpr guint kOpenDeadlineSeconds = 60;
// A closed window's process ends within this time, or it is killed.
constexpr guint kCloseDeadlineSeconds = 5;
// At Quit, the windows' processes get this long to end on their own.
constexpr auto kQuitWait = std::chrono::seconds(2);

std::string own_origin(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

bool private_folder(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string status_text(int status) {
  ProcessOutput out;
  if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  }
  return exit_status_text(out);
}

}  // namespace

std::string_view window_title(WindowKind kind) {
  return kind == WindowKind::Pairing ? "quillBOARD \u2014 Phone Pairing" : "quillBOARD";
}

std::string window_url(WindowKind kind, std::uint16_t dashboard_port) {
  std::string url = own_origin(dashboard_port) + "/";
  if (kind == WindowKind::Pairing) url += "pair.html";
  return url;
}

std::filesystem::path web_data_folder() {
  std::filesystem::path base;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && cache[0] == '/') {
    base = cache;
  } else if (home) {
    base = std::filesystem::path(home) / ".cache";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && tmp[0] ? tmp : "/tmp";
  }
  return base / "quillBOARD" / "webkit";
}

std::optional<std::filesystem::path> prepare_web_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path program = folder.parent_path();
  std::filesystem::create_directories(program.parent_path(), ec);
  if (!private_folder(program) || !private_folder(folder)) return std::nullopt;
  return folder;
}

bool is_close_message(std::string_view message) {
  return message == "close";
}

void handle_pairing_ipc(const UiHost& host, std::string_view page_uri, std::string_view message) {
  if (!is_close_message(message)) return;
  // Only the program's own pages may close the window: the view may have
  // been sent elsewhere by a link.
  std::string prefix = own_origin(host.dashboard_port()) + "/";
  if (!page_uri.starts_with(prefix)) return;
  host.post_ui(UiEvent::ClosePairing);
}

struct WindowHost::Window {
  WindowHost* host = nullptr;
  std::uint64_t id = 0;
  WindowKind kind = WindowKind::Dashboard;
  pid_t pid = -1;
  UniqueFd socket;
  UniqueFd pidfd;  // readable when the process has ended
  guint socket_watch = 0;
  guint pid_watch = 0;
  guint deadline = 0;
  bool opened = false;
  bool reaped = false;
  LineReader lines;

  void stop_watching_socket() {
    if (socket_watch) g_source_remove(std::exchange(socket_watch, 0));
    socket.reset();
  }
  void cancel_deadline() {
    if (deadline) g_source_remove(std::exchange(deadline, 0));
  }
  void kill_process() {
    // Not reaped yet, so the pid is still this process's (a zombie at worst).
    if (pid > 0 && !reaped) ::kill(pid, SIGKILL);
  }
  // Collects the ended process; its wait status, or nullopt while it runs.
  std::optional<int> reap(int flags) {
    if (reaped || pid <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (r != pid) return std::nullopt;
    reaped = true;
    return status;
  }
  ~Window() {
    stop_watching_socket();
    cancel_deadline();
    if (pid_watch) g_source_remove(pid_watch);
    if (!reaped && pid > 0) {
      // Dropped while running: end it, and leave the waiting to a thread.
      kill_process();
      std::thread([p = pid] {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
};

// The main loop's callbacks, with access to the host.
struct WindowEvents {
  static void handle_line(WindowHost::Window& w, std::string_view line) {
    WindowHost& host = *w.host;
    auto [word, rest] = split_window_line(line);
    if (word == "opened") {
      if (w.opened) return;
      w.opened = true;
      w.cancel_deadline();
      log_info("{} window opened", window_title(w.kind));
    } else if (word == "failed") {
      if (w.opened) return;
      auto window = host.forget(w.id);
      host.log_open_failure(window->kind, rest);
      host.retire(std::move(window));
    } else if (word == "close-request") {
      host.close_window(w.id);
    } else if (word == "ipc") {
      if (w.kind != WindowKind::Pairing) return;
      auto [uri, message] = split_window_line(rest);
      handle_pairing_ipc(*host.host_, uri, message);
    } else if (word == "log") {
      log_info(rest);
    }
  }

  // The process ended, closed its socket or broke the protocol while its
  // window was recorded: the window counts as closed (or as not opened).
  static void gone(WindowHost::Window& w, std::string_view why) {
    WindowHost& host = *w.host;
    auto window = host.forget(w.id);
    window->kill_process();
    if (!window->opened) {
      host.log_open_failure(window->kind, fmt::format("the window's process ended: {}", why));
    } else {
      log_info("the {} window's process ended: {}", window_title(window->kind), why);
      log_info("{} window closed", window_title(window->kind));
    }
    host.retire(std::move(window));
  }

  static gboolean on_socket(gint fd, GIOCondition, gpointer data) {
    auto* w = static_cast<WindowHost::Window*>(data);
    char buf[4096];
    // A few reads per wake-up at most, so one window cannot hold the loop.
    for (int round = 0; round < 16; ++round) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        w->lines.append(std::string_view(buf, static_cast<std::size_t>(n)));
        std::uint64_t id = w->id;
        WindowHost& host = *w->host;
        while (auto line = w->lines.next()) {
          handle_line(*w, *line);
          // The line may have closed the window.
          if (!host.windows_.contains(id)) return G_SOURCE_REMOVE;
        }
        if (w->lines.overflowed()) {
          w->socket_watch = 0;
          gone(*w, "it sent a line that is too long");
          return G_SOURCE_REMOVE;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      w->socket_watch = 0;
      if (w->pid_watch) {
        // The process is ending: its end says how. One that lives on
        // without its socket is ended.
        w->socket.reset();
        w->cancel_deadline();
        w->deadline = g_timeout_add_seconds(kCloseDeadlineSeconds, close_deadline, w);
      } else {
        gone(*w, "its socket closed");
      }
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_exit(gint, GIOCondition, gpointer data) {
    auto* w = static_cast<WindowHost::Window*>(data);
    WindowHost& host = *w->host;
    w->pid_watch = 0;
    auto status = w->reap(WNOHANG);
    if (!status) return G_SOURCE_REMOVE;  // a spurious wake: the socket still tells
    if (host.windows_.contains(w->id)) {
      gone(*w, status_text(*status));
    } else {
      host.closing_.erase(w->id);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_open_deadline(gpointer data) {
    auto* w = static_cast<WindowHost::Window*>(data);
    w->deadline = 0;
    WindowHost& host = *w->host;
    auto window = host.forget(w->id);
    window->kill_process();
    host.log_open_failure(
        window->kind,
        fmt::format("the window's process did not answer within {} s", kOpenDeadlineSeconds));
    host.retire(std::move(window));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_close_deadline(gpointer data) {
    auto* w = static_cast<WindowHost::Window*>(data);
    w->deadline = 0;
    w->kill_process();
    return G_SOURCE_REMOVE;
  }

  // What the loop calls: no exception may reach GLib. A socket keeps its
  // watch; the others have given theirs up before anything could throw.
  static gboolean socket_ready(gint fd, GIOCondition condition, gpointer data) {
    return guard_callback("reading a window's socket", gboolean{G_SOURCE_CONTINUE},
                          [&] { return on_socket(fd, condition, data); });
  }
  static gboolean process_ended(gint fd, GIOCondition condition, gpointer data) {
    return guard_callback("handling the end of a window's process", gboolean{G_SOURCE_REMOVE},
                          [&] { return on_exit(fd, condition, data); });
  }
  static gboolean open_deadline(gpointer data) {
    return guard_callback("ending a window that did not open", gboolean{G_SOURCE_REMOVE},
                          [&] { return on_open_deadline(data); });
  }
  static gboolean close_deadline(gpointer data) {
    return guard_callback("ending a window that did not close", gboolean{G_SOURCE_REMOVE},
                          [&] { return on_close_deadline(data); });
  }
};

WindowHost::WindowHost(std::shared_ptr<const UiHost> host, const StatusIcons* icons,
                       const ThemeWatch* theme, std::string program)
    : host_(std::move(host)), icons_(icons), theme_(theme), program_(std::move(program)) {}

WindowHost::~WindowHost() {
  drop_all();
}

pid_t WindowHost::window_process(WindowKind kind) const {
  auto k = window_kinds_.find(kind);
  if (k == window_kinds_.end()) return -1;
  auto w = windows_.find(k->second);
  return w == windows_.end() ? -1 : w->second->pid;
}

void WindowHost::log_open_failure(WindowKind kind, std::string_view error) const {
  log_critical(
      "cannot open the {} window: {}. On Windows this usually means the WebView2 runtime is not "
      "installed, on Linux the webkit2gtk-4.1 package; the dashboard is also reachable at {} in a "
      "browser.",
      window_title(kind), error, host_->dashboard_url());
}

void WindowHost::send(Window& w, std::string_view line) {
  if (!w.socket) return;
  std::string text(line);
  text += '\n';
  ssize_t n;
  while ((n = ::send(w.socket.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 &&
         errno == EINTR) {
  }
  // A process that lets a socket's worth of these small lines pile up is
  // stuck: end it; its end is noticed like any other.
  if (n != static_cast<ssize_t>(text.size())) w.kill_process();
}

void WindowHost::open(WindowKind kind) {
  if (auto k = window_kinds_.find(kind); k != window_kinds_.end()) {
    if (auto w = windows_.find(k->second); w != windows_.end()) {
      send(*w->second, "raise");
      return;
    }
    window_kinds_.erase(k);
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    log_open_failure(
        kind, fmt::format("cannot make a socket pair: {}", std::generic_category().message(errno)));
    return;
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  bool dark = theme_ && theme_->prefers_dark();
  std::string icon =
      icons_ ? std::string(icon_colour_word(icon_colour_for_link(host_->link()))) : "none";
  std::vector<std::string> argv = {program_,
                                   kWindowChildFlag,
                                   std::string(window_kind_word(kind)),
                                   std::to_string(host_->dashboard_port()),
                                   dark ? "dark" : "light",
                                   icon,
                                   std::to_string(::getpid())};
  auto pid = spawn_with_channel(argv, theirs.get());
  if (!pid) {
    log_open_failure(kind, pid.error());
    return;
  }
  theirs.reset();

  auto w = std::make_unique<Window>();
  w->host = this;
  w->id = next_id_++;
  w->kind = kind;
  w->pid = *pid;
  w->socket = std::move(ours);
  w->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  w->socket_watch =
      g_unix_fd_add(w->socket.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    WindowEvents::socket_ready, w.get());
  if (w->pidfd)
    w->pid_watch = g_unix_fd_add(w->pidfd.get(), G_IO_IN, WindowEvents::process_ended, w.get());
  w->deadline = g_timeout_add_seconds(kOpenDeadlineSeconds, WindowEvents::open_deadline, w.get());

  std::uint64_t id = w->id;
  window_kinds_[kind] = id;
  windows_[id] = std::move(w);
  host_->set_open_windows(static_cast<std::uint32_t>(windows_.size()));
}

std::unique_ptr<WindowHost::Window> WindowHost::forget(std::uint64_t id) {
  auto w = windows_.find(id);
  if (w == windows_.end()) return nullptr;
  std::unique_ptr<Window> window = std::move(w->second);
  windows_.erase(w);
  if (auto k = window_kinds_.find(window->kind); k != window_kinds_.end() && k->second == id)
    window_kinds_.erase(k);
  host_->set_open_windows(static_cast<std::uint32_t>(windows_.size()));
  return window;
}

void WindowHost::retire(std::unique_ptr<Window> window) {
  // The end of the stream tells the process to close its window and end.
  window->stop_watching_socket();
  window->cancel_deadline();
  if (window->reaped) return;
  if (window->reap(WNOHANG)) return;
  if (!window->pid_watch) return;  // no pidfd: the destructor leaves it to a thread
  window->deadline =
      g_timeout_add_seconds(kCloseDeadlineSeconds, WindowEvents::close_deadline, window.get());
  std::uint64_t id = window->id;
  closing_[id] = std::move(window);
}

void WindowHost::close(WindowKind kind) {
  if (auto k = window_kinds_.find(kind); k != window_kinds_.end()) close_window(k->second);
}

void WindowHost::close_window(std::uint64_t id) {
  auto window = forget(id);
  if (!window) return;
  if (window->opened) log_info("{} window closed", window_title(window->kind));
  retire(std::move(window));
}

void WindowHost::drop_all() {
  window_kinds_.clear();
  for (auto& [id, w] : windows_) {
    w->stop_watching_socket();
    w->cancel_deadline();
    closing_[id] = std::move(w);
  }
  windows_.clear();
  // Each process closes its window at the end of its stream; give them a
  // moment, so the web engine's own processes end with them.
  auto until = std::chrono::steady_clock::now() + kQuitWait;
  for (auto& [id, w] : closing_) {
    while (!w->reaped && w->pidfd) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{w->pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) w->reap(WNOHANG);
    }
  }
  closing_.clear();  // the rest are killed
}

void WindowHost::refresh_icons() {
  if (!icons_ || windows_.empty()) return;
  std::string line = fmt::format("icon {}", icon_colour_word(icon_colour_for_link(host_->link())));
  for (auto& [id, w] : windows_) send(*w, line);
}

void WindowHost::refresh_theme() {
  std::string line = fmt::format("theme {}", theme_ && theme_->prefers_dark() ? "dark" : "light");
  for (auto& [id, w] : windows_) send(*w, line);
}

}  // namespace qb
