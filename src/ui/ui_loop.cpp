#include "ui/ui_loop.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "app/app.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "selection/hotkey.hpp"

namespace qb {
namespace {

// Events posted from any thread, handled on the main thread one at a time in
// the order they were posted.
struct UiQueue {
  std::mutex mu;
  std::deque<UiEvent> events;
  bool scheduled = false;
  std::shared_ptr<App> app;
  // Made by run_ui on the main thread; only the main thread touches it.
  std::optional<HotkeyRegistration> hotkey;
};

UiQueue& ui_queue() {
  static UiQueue* q = new UiQueue;  // lives until the process ends
  return *q;
}

void handle_ui_event(App& app, UiEvent event) {
  switch (event) {
    case UiEvent::Refresh:
      // A settings change may have switched the hotkey on or off.
      if (ui_queue().hotkey) sync_hotkey_registration(*ui_queue().hotkey, app);
      break;
    case UiEvent::OpenDashboard:
    case UiEvent::OpenPairing:
    case UiEvent::ClosePairing:
      // The tray and its windows hang off these events.
      break;
    case UiEvent::Quit:
      app.shutting_down.store(true);
      gtk_main_quit();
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
    handle_ui_event(*q.app, event);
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
  q.events.push_back(event);
  if (!q.scheduled) {
    q.scheduled = true;
    // g_idle_add is thread-safe and wakes the default main context; before
    // the loop runs, the source waits in that context until it does.
    g_idle_add(drain_events, nullptr);
  }
}

}  // namespace

void install_ui_queue(std::shared_ptr<App> app) {
  UiQueue& q = ui_queue();
  {
    std::lock_guard lock(q.mu);
    if (q.app) return;
    q.app = app;
  }
  app->set_ui_callback(send_ui_event);
}

void run_ui(std::shared_ptr<App> app) {
  install_ui_queue(app);
  if (!gtk_init_check(nullptr, nullptr)) {
    panic("cannot start the GTK event loop: no usable X11 display (is DISPLAY set?)");
  }

  ui_queue().hotkey = start_hotkey_manager(app);

  gtk_main();

  // Changes made just before Quit are on disk before the process ends.
  if (!app->flush_config_saves(std::chrono::seconds(10))) {
    log_info("the config file may miss the last changes: its save did not finish in time");
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace qb
