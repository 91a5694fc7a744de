// The GTK event loop on the main thread: the tray, its menu and the windows.
#pragma once

#include <memory>

#include "ui/ui_host.hpp"

namespace qb {

// Makes the host's post_ui feed the UI loop's queue, before the loop runs:
// an event posted before then (a terminate that came early) waits there and
// is handled when the loop starts. Call it before any task can post.
void install_ui_queue(const UiHost& host);

// Turns the calling (main) thread into the UI loop (installing the queue if
// that has not been done): sets up the tray (or logs why there is none) and
// the hotkey, then handles the posted events. Other threads reach it only
// through the host's post_ui. Ends the process with exit code 0 on Quit.
[[noreturn]] void run_ui(std::shared_ptr<const UiHost> host);

}  // namespace qb
