// Asks the top-level X window with the given title to close, the way a
// window manager's close button does (WM_DELETE_WINDOW).
//   close_window TITLE
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Interns `name`, creating the atom if the server has none yet (only_if_exists is 0); a failed
// request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// Tries _NET_WM_NAME as UTF8_STRING first, then WM_NAME as STRING, reading at most 256 32-bit
// units (1024 bytes) of each; a missing property or one of another type yields an empty value and
// falls through to the next, so a window with neither gets "".
std::string title(xcb_connection_t* c, xcb_window_t w, xcb_atom_t net_wm_name, xcb_atom_t utf8) {
  for (auto [prop, type] : {std::pair<xcb_atom_t, xcb_atom_t>{net_wm_name, utf8},
                            std::pair<xcb_atom_t, xcb_atom_t>{XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 256), nullptr);
    if (!reply) continue;
    std::string t(static_cast<const char*>(xcb_get_property_value(reply)),
                  xcb_get_property_value_length(reply));
    std::free(reply);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window TITLE\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
  xcb_atom_t del = atom(c, "WM_DELETE_WINDOW");
  xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
  xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  // Only the root's direct children are examined.
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 1;
  xcb_window_t* children = xcb_query_tree_children(tree);
  int found = 0;
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    // The title must match the argument exactly, byte for byte.
    if (title(c, children[i], net_wm_name, utf8) != argv[1]) continue;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = children[i];
    ev.type = protocols;
    ev.data.data32[0] = del;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the message goes to the client that created the window.
    xcb_send_event(c, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    ++found;
  }
  std::free(tree);
  xcb_flush(c);
  xcb_disconnect(c);
  // Exit 0 when at least one window matched (each one is asked to close), 1 when none did.
  return found ? 0 : 1;
}
