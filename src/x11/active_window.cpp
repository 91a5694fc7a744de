#include "x11/active_window.hpp"

#include <string_view>

#include "x11/xcb_handles.hpp"

namespace qb {

std::optional<std::string> active_window_class() {
  auto conn = x11::Connection::open();
  if (!conn) return std::nullopt;
  xcb_connection_t* c = conn->get();
  auto active_atom = conn->intern("_NET_ACTIVE_WINDOW", true);
  if (!active_atom || *active_atom == XCB_ATOM_NONE) return std::nullopt;

  auto active =
      x11::wait_reply(c, xcb_get_property(c, 0, conn->root(), *active_atom, XCB_ATOM_WINDOW, 0, 1),
                      xcb_get_property_reply);
  if (!active || (*active)->format != 32 || xcb_get_property_value_length(active->get()) < 4) {
    return std::nullopt;
  }
  const auto window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active->get()));
  if (window == XCB_WINDOW_NONE) return std::nullopt;

  // 256 units of 32 bits: the reply carries at most 1 KiB whatever the window stored.
  auto wm_class =
      x11::wait_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                      xcb_get_property_reply);
  if (!wm_class || (*wm_class)->format != 8) return std::nullopt;
  const int length = xcb_get_property_value_length(wm_class->get());
  if (length <= 0) return std::nullopt;
  std::string_view value(static_cast<const char*>(xcb_get_property_value(wm_class->get())),
                         static_cast<std::size_t>(length));

  // Instance name and class name, each ended by a NUL byte: the class is the
  // last part that is not empty.
  std::string_view last;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find('\0', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) last = value.substr(start, end - start);
    start = end + 1;
  }
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

}  // namespace qb
