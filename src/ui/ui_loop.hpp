// The GTK event loop on the main thread.
#pragma once

#include <memory>

namespace qb {

class App;

// Turns the calling (main) thread into the UI loop. Other threads reach it
// only through App::post_ui. Ends the process with exit code 0 on Quit.
[[noreturn]] void run_ui(std::shared_ptr<App> app);

}  // namespace qb
