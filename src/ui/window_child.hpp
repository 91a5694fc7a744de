// A window's own process: the program started again in an internal mode to
// show one dashboard or pairing window, so that the web engine is loaded
// only there and everything it holds goes when the window closes.
#pragma once

namespace qb {

// The first argument of that mode; the program's entry checks for it first.
inline constexpr const char* kWindowChildFlag = "--window-child";

// argv: the program, kWindowChildFlag, the kind word, the dashboard port,
// "dark" or "light", the icon colour word or "none", the parent's pid. The
// socket to the parent is descriptor 3. Never returns.
[[noreturn]] void run_window_child(int argc, char** argv);

}  // namespace qb
