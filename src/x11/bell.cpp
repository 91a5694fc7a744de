#include "x11/bell.hpp"

#include "x11/xcb_handles.hpp"

namespace qb {

void X11Bell::ring() {
  auto conn = x11::Connection::open();
  if (!conn) return;
  xcb_bell(conn->get(), 0);
  // A round trip rather than a bare flush: the bell is then rung before
  // anything that follows on another connection, such as the paste keystroke.
  conn->sync();
}

X11Bell& X11Bell::instance() {
  static X11Bell bell;
  return bell;
}

void beep() {
  X11Bell::instance().ring();
}

}  // namespace qb
