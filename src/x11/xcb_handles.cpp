/*
 * Implements the header's XCB helpers: opening a connection and picking its screen, interning
 * atoms, round-trip syncing, and turning protocol and connection error codes into text. Every
 * failure comes back as the error string of a std::expected. open holds the raw connection in a
 * unique_ptr until the screen is found, so each early return disconnects it.
 */
#include "x11/xcb_handles.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace qb::x11 {

std::expected<Connection, std::string> Connection::open(const char* display) {
  // With no name given, xcb_connect reads DISPLAY itself, so an unset or empty DISPLAY is reported
  // as such rather than as a generic connection error.
  if (!display) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return std::unexpected(std::string("DISPLAY is not set"));
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_number);
  // xcb_connect never returns null: a failed connection is an error object
  // that must still be disconnected.
  std::unique_ptr<xcb_connection_t, ConnectionDeleter> owner(c);
  if (int code = xcb_connection_has_error(c)) {
    return std::unexpected(describe_connection_error(code));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps screen_number roots: screen 1 of two takes one step and leaves rem at 1, while screen 2
  // of two runs rem down to 0 and fails below.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || !it.data)
    return std::unexpected(std::string("the display has no such screen"));
  // Ownership passes to the Connection only here, after every check has passed.
  return Connection(owner.release(), it.data);
}

std::string Connection::error() const {
  int code = xcb_connection_has_error(conn_.get());
  return code ? describe_connection_error(code) : std::string();
}

std::expected<xcb_atom_t, std::string> Connection::intern(std::string_view name,
                                                          bool only_if_exists) const {
  auto cookie = xcb_intern_atom(conn_.get(), only_if_exists ? 1 : 0,
                                static_cast<std::uint16_t>(name.size()), name.data());
  auto reply = wait_reply(conn_.get(), cookie, xcb_intern_atom_reply);
  if (!reply) return std::unexpected(reply.error());
  return (*reply)->atom;
}

bool Connection::sync() const {
  // GetInputFocus works as a cheap request whose reply shows the server has handled everything
  // sent before it.
  auto reply = wait_reply(conn_.get(), xcb_get_input_focus(conn_.get()), xcb_get_input_focus_reply);
  return reply.has_value();
}

std::string describe(const xcb_generic_error_t& e) {
  return fmt::format("X error {} (request {}.{})", e.error_code, e.major_code, e.minor_code);
}

std::string describe_connection_error(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "cannot connect to the X display";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an X extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "an X request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the X display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a descriptor to the X server failed";
    default:
      return fmt::format("X connection error {}", code);
  }
}

std::expected<void, std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  // A null result can mean success or a broken connection, so the connection state is checked
  // next.
  Error error(xcb_request_check(c, cookie));
  if (error) return std::unexpected(describe(*error));
  if (int code = xcb_connection_has_error(c))
    return std::unexpected(describe_connection_error(code));
  return {};
}

}  // namespace qb::x11
