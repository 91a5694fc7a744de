/*
 * Records the core keyboard's XKB bell and state events on a thread of its own until finish rings
 * a bell named QB_TEST_END. The constructor opens a display, selects both event kinds and starts
 * loop; finish rings the marker from a second connection, joins the thread and returns events,
 * which only the thread writes until then.
 */
#include "xkb_watch.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <stdexcept>
#include <thread>

namespace qb::test {

struct XkbWatch::Impl {
  Display* dpy = nullptr;
  int event_base = 0;
  Atom end = None;
  std::thread thread;
  std::vector<std::string> events;

  void loop() {
    for (;;) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      // All XKB events share event_base as their type; xkb_type tells them apart.
      if (ev.type != event_base) continue;
      auto* xkb = reinterpret_cast<XkbEvent*>(&ev);
      if (xkb->any.xkb_type == XkbBellNotify) {
        if (xkb->bell.name == end) return;
        events.push_back("bell");
      } else if (xkb->any.xkb_type == XkbStateNotify) {
        events.push_back(std::string(xkb->state.event_type == KeyPress ? "press " : "release ") +
                         std::to_string(xkb->state.keycode));
      }
    }
  }
};

XkbWatch::XkbWatch() : impl_(std::make_unique<Impl>()) {
  impl_->dpy = XkbOpenDisplay(nullptr, &impl_->event_base, nullptr, nullptr, nullptr, nullptr);
  if (!impl_->dpy) throw std::runtime_error("no XKB display");
  impl_->end = XInternAtom(impl_->dpy, "QB_TEST_END", False);
  const unsigned mask = XkbBellNotifyMask | XkbStateNotifyMask;
  XkbSelectEvents(impl_->dpy, XkbUseCoreKbd, mask, mask);
  // The selection takes effect before the constructor returns, so nothing the test does afterwards
  // is missed.
  XSync(impl_->dpy, False);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

XkbWatch::~XkbWatch() {
  if (impl_->thread.joinable()) finish();
  XCloseDisplay(impl_->dpy);
}

std::vector<std::string> XkbWatch::finish() {
  // A connection of its own, since the watch's display is blocked in XNextEvent on the thread.
  Display* other = XkbOpenDisplay(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (other) {
    XkbBell(other, None, 0, XInternAtom(other, "QB_TEST_END", False));
    XSync(other, False);
    XCloseDisplay(other);
  }
  impl_->thread.join();
  return impl_->events;
}

}  // namespace qb::test
