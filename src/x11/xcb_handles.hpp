// RAII owners for XCB handles and the few helpers every X11 user here needs.
// Included only by the .cpp files of the X11 area (and its tests), so the XCB
// headers stay out of everything else.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qb::x11 {

// Replies, events and errors come from malloc and are released with free.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using Event = Reply<xcb_generic_event_t>;
using Error = Reply<xcb_generic_error_t>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

// One connection to an X server. Thread-safe like XCB itself.
class Connection {
 public:
  // Opens the display named by DISPLAY (or `display` when given).
  static std::expected<Connection, std::string> open(const char* display = nullptr);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  xcb_connection_t* get() const noexcept { return conn_.get(); }
  const xcb_screen_t& screen() const noexcept { return *screen_; }
  xcb_window_t root() const noexcept { return screen_->root; }
  // Non-empty when the connection has broken.
  std::string error() const;

  // Interns `name` and gives its atom (XCB_ATOM_NONE with only_if_exists and
  // no such atom), or the error text.
  std::expected<xcb_atom_t, std::string> intern(std::string_view name,
                                                bool only_if_exists = false) const;
  // A round trip: every request sent before it has been processed when it returns.
  bool sync() const;

 private:
  Connection(xcb_connection_t* c, const xcb_screen_t* screen) : conn_(c), screen_(screen) {}
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> conn_;
  const xcb_screen_t* screen_ = nullptr;
};

// "X error {code} (request {major}.{minor})" for a protocol error.
std::string describe(const xcb_generic_error_t& e);
// The text of xcb_connection_has_error's code.
std::string describe_connection_error(int code);

// Checks a request sent with a *_checked function: the error text, if any.
std::expected<void, std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie);

// Waits for the reply of `cookie` with `reply_fn` (xcb_*_reply): the reply or
// the error's text.
template <class R, class Cookie>
std::expected<Reply<R>, std::string> wait_reply(xcb_connection_t* c, Cookie cookie,
                                                R* (*reply_fn)(xcb_connection_t*, Cookie,
                                                               xcb_generic_error_t**)) {
  xcb_generic_error_t* raw_error = nullptr;
  Reply<R> reply(reply_fn(c, cookie, &raw_error));
  Error error(raw_error);
  if (error) return std::unexpected(describe(*error));
  if (!reply) {
    int code = xcb_connection_has_error(c);
    return std::unexpected(code ? describe_connection_error(code) : std::string("no reply"));
  }
  return reply;
}

}  // namespace qb::x11
