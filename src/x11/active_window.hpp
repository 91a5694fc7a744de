// The application class of the window that has the desktop's attention.
#pragma once

#include <optional>
#include <string>

namespace qb {

// The class name in the active window's WM_CLASS (_NET_ACTIVE_WINDOW of the
// default display's root): the last non-empty part between NUL bytes, as the
// window stored it (at most 1 KiB, not checked for UTF-8). Nothing when there
// is no display, no active window or no class.
std::optional<std::string> active_window_class();

}  // namespace qb
