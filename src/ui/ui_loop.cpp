#include "ui/ui_loop.hpp"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "selection/hotkey.hpp"
#include "ui/callback_guard.hpp"
#include "ui/tray.hpp"
#include "ui/windows.hpp"

namespace qb {
namespace {

// Beyond this many waiting events a new one is dropped (Quit excepted): the
// loop is stuck, and the senders must not grow the queue without end.
constexpr std::size_t kMaxQueuedEvents = 256;

// What the loop owns, on the main thread only.
struct UiState {
  std::shared_ptr<const UiHost> host;
  std::optional<HotkeyRegistration> hotkey;
  std::unique_ptr<ThemeWatch> theme;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<WindowHost> windows;
};

// Events posted from any thread, handled on the main thread one at a time in
// the order they were posted.
struct UiQueue {
  std::mutex mu;
  std::deque<UiEvent> events;
  bool scheduled = false;
  bool installed = false;
  UiState* state = nullptr;  // set once the loop runs
};

UiQueue& ui_queue() {
  static UiQueue* q = new UiQueue;  // lives until the process ends
  return *q;
}

// The end of every way out: changes made just before it are on the disk
// before the process ends, and it ends with 0.
[[noreturn]] void end_process(const UiHost& host) {
  if (!host.flush_config_saves(std::chrono::seconds(10))) {
    log_info("the config file may miss the last changes: its save did not finish in time");
  }
  std::fflush(stdout);
  std::_Exit(0);
}

void quit(UiState& state) {
  if (state.host->begin_shutdown()) log_info("shutting down (pid {})", ::getpid());
  state.windows->drop_all();
  state.tray.reset();
  gtk_main_quit();
}

void handle_ui_event(UiState& state, UiEvent event) {
  switch (event) {
    case UiEvent::Refresh:
      // A settings change may have switched the hotkey on or off.
      state.host->sync_hotkey(*state.hotkey);
      if (!state.tray) return;
      state.tray->refresh();
      state.windows->refresh_icons();
      break;
    case UiEvent::OpenDashboard:
      state.windows->open(WindowKind::Dashboard);
      break;
    case UiEvent::OpenPairing:
      state.windows->open(WindowKind::Pairing);
      break;
    case UiEvent::ClosePairing:
      state.windows->close(WindowKind::Pairing);
      break;
    case UiEvent::Quit:
      quit(state);
      break;
  }
}

gboolean drain_events(gpointer) {
  UiQueue& q = ui_queue();
  for (;;) {
    UiEvent event;
    {
      std::lock_guard lock(q.mu);
      if (q.events.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      event = q.events.front();
      q.events.pop_front();
    }
    // One event that fails leaves the rest to run: an exception out of here
    // would end the program, and the queue would never be drained again.
    guard_callback("handling a UI event", [&] { handle_ui_event(*q.state, event); });
    if (event == UiEvent::Quit) {
      std::lock_guard lock(q.mu);
      q.events.clear();
      q.scheduled = false;
      return G_SOURCE_REMOVE;
    }
  }
}

void send_ui_event(UiEvent event) {
  UiQueue& q = ui_queue();
  std::lock_guard lock(q.mu);
  // Refresh re-reads everything, so one waiting at the end stands for another.
  if (event == UiEvent::Refresh && !q.events.empty() && q.events.back() == UiEvent::Refresh) return;
  if (q.events.size() >= kMaxQueuedEvents && event != UiEvent::Quit) return;
  q.events.push_back(event);
  // Until the loop runs, events only wait: its first pass schedules them.
  if (!q.scheduled && q.state) {
    q.scheduled = true;
    // g_idle_add is thread-safe and wakes the default main context.
    g_idle_add(drain_events, nullptr);
  }
}

void start_draining(UiState& state) {
  UiQueue& q = ui_queue();
  std::lock_guard lock(q.mu);
  q.state = &state;
  if (!q.events.empty() && !q.scheduled) {
    q.scheduled = true;
    g_idle_add(drain_events, nullptr);
  }
}

// SIGTERM (a logout, a service manager), SIGINT and SIGHUP end the program
// as Quit does, from the loop.
gboolean on_quit_signal(gpointer name) {
  log_info("{} received: quitting", static_cast<const char*>(name));
  send_ui_event(UiEvent::Quit);
  return G_SOURCE_CONTINUE;
}

// Xlib calls this when the X server has gone (a logout): no X call may
// follow, and the process must not return to the loop. GTK's own hook ends
// with status 1 and leaves the waiting saves unwritten.
const UiHost* g_exit_host = nullptr;  // set once, before the hook

int on_x_connection_lost(Display*) {
  log_info("the X server connection is gone: quitting");
  if (g_exit_host->begin_shutdown()) log_info("shutting down (pid {})", ::getpid());
  end_process(*g_exit_host);
}

}  // namespace

void install_ui_queue(const UiHost& host) {
  UiQueue& q = ui_queue();
  {
    std::lock_guard lock(q.mu);
    if (q.installed) return;
    q.installed = true;
  }
  host.set_ui_callback(send_ui_event);
}

void run_ui(std::shared_ptr<const UiHost> host) {
  install_ui_queue(*host);
  if (!gtk_init_check(nullptr, nullptr)) {
    panic("cannot start the GTK event loop: no usable X11 display (is DISPLAY set?)");
  }

  static UiState state;  // the loop's, until the process ends
  state.host = host;
  g_exit_host = host.get();
  XSetIOErrorHandler(on_x_connection_lost);
  state.theme = watch_portal_theme();

  if (auto tray = Tray::create(host)) {
    state.tray = std::move(*tray);
  } else {
    log_critical("no tray icon: {}", tray.error());
    log_info("the dashboard is still available at {}", host->dashboard_url());
  }
  state.hotkey = host->start_hotkey();
  state.windows = std::make_unique<WindowHost>(host, state.tray ? &state.tray->icons() : nullptr,
                                               state.theme.get());
  // An open window's page follows the desktop's scheme as it changes.
  state.theme->on_change([] { state.windows->refresh_theme(); });

  start_draining(state);
  static char term[] = "SIGTERM", interrupt[] = "SIGINT", hangup[] = "SIGHUP";
  g_unix_signal_add(SIGTERM, on_quit_signal, term);
  g_unix_signal_add(SIGINT, on_quit_signal, interrupt);
  g_unix_signal_add(SIGHUP, on_quit_signal, hangup);
  gtk_main();
  end_process(*host);
}

}  // namespace qb
