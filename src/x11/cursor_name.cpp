/*
 * Opens its own display connection, checks that XFIXES is present, does the version handshake,
 * then asks for the cursor's image and name. A second request turns the name atom into text. Any
 * failure, a None atom, or a name that is not UTF-8 gives nullopt.
 */
#include "x11/cursor_name.hpp"

#include <xcb/xfixes.h>

#include "core/utf8.hpp"
#include "x11/xcb_handles.hpp"

namespace qb {

std::optional<std::string> pointer_cursor_name() {
  auto conn = x11::Connection::open();
  if (!conn) return std::nullopt;
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return std::nullopt;
  // The server answers cursor requests only after the version handshake.
  if (!x11::wait_reply(c, xcb_xfixes_query_version(c, 2, 0), xcb_xfixes_query_version_reply)) {
    return std::nullopt;
  }
  auto cursor = x11::wait_reply(c, xcb_xfixes_get_cursor_image_and_name(c),
                                xcb_xfixes_get_cursor_image_and_name_reply);
  if (!cursor || (*cursor)->cursor_atom == XCB_NONE) return std::nullopt;
  auto name =
      x11::wait_reply(c, xcb_get_atom_name(c, (*cursor)->cursor_atom), xcb_get_atom_name_reply);
  if (!name) return std::nullopt;
  std::string text(xcb_get_atom_name_name(name->get()),
                   static_cast<std::size_t>(xcb_get_atom_name_name_length(name->get())));
  // The atom's name is the bytes some client interned, so it is checked before it leaves as a
  // string.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace qb
