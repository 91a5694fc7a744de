#include "x11/key_injector.hpp"

#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "x11/xcb_handles.hpp"

namespace qb {
namespace {

constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kLowerV = 0x0076;
constexpr xcb_keysym_t kUpperV = 0x0056;

// The first key code whose unshifted symbol is `sym`; 0 when none.
xcb_keycode_t find_keycode(const xcb_get_keyboard_mapping_reply_t& map, xcb_keycode_t first,
                           int count, xcb_keysym_t sym) {
  const int per = map.keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(&map);
  for (int i = 0; i < count; ++i) {
    if (per > 0 && syms[i * per] == sym) return static_cast<xcb_keycode_t>(first + i);
  }
  return 0;
}

class XTestSession final : public KeySession {
 public:
  XTestSession(XTestKeyInjector::Kept kept, XTestKeyInjector& home)
      : kept_(std::move(kept)), home_(home) {}

  ~XTestSession() override {
    xcb_connection_t* c = kept_.conn->get();
    // Never leave a key down: whatever went wrong, release what is held.
    bool sent = false;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (!held_[i]) continue;
      xcb_test_fake_input(c, XCB_KEY_RELEASE, kept_.codes[i], XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      sent = true;
    }
    if (sent && !kept_.conn->sync()) return;  // broken: closed, the next paste opens anew
    if (xcb_connection_has_error(c) == 0) home_.give_back(std::move(kept_));
  }

  std::expected<void, std::string> press(Key key) override { return send(key, true); }
  std::expected<void, std::string> release(Key key) override { return send(key, false); }

 private:
  std::expected<void, std::string> send(Key key, bool down) {
    const auto i = static_cast<std::size_t>(key);
    if (kept_.codes[i] == 0) {
      return std::unexpected(std::string(key == Key::V
                                             ? "no key of the keyboard map types v"
                                             : "no key of the keyboard map is Control_L"));
    }
    // Marked before sending: a press whose answer is lost may still have
    // reached the server, and an extra release is harmless.
    if (down) held_[i] = true;
    xcb_connection_t* c = kept_.conn->get();
    auto done = x11::check(
        c, xcb_test_fake_input_checked(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kept_.codes[i],
                                       XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    if (!down && done) held_[i] = false;
    return done;
  }

  XTestKeyInjector::Kept kept_;
  XTestKeyInjector& home_;
  std::array<bool, 2> held_{};
};

// The key codes of Control_L and v from the server's keyboard map.
std::expected<std::array<std::uint8_t, 2>, std::string> read_codes(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_keycode_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto map =
      x11::wait_reply(c, xcb_get_keyboard_mapping(c, first, static_cast<std::uint8_t>(count)),
                      xcb_get_keyboard_mapping_reply);
  if (!map) return std::unexpected(map.error());
  // A missing key is reported when it is pressed (0 = none).
  const xcb_keycode_t control = find_keycode(**map, first, count, kControlL);
  xcb_keycode_t v = find_keycode(**map, first, count, kLowerV);
  if (!v) v = find_keycode(**map, first, count, kUpperV);
  return std::array<std::uint8_t, 2>{control, v};
}

// Whether the server announced a changed keyboard map since the last look.
// Every client gets MappingNotify unasked; nothing else is expected here.
bool mapping_changed(xcb_connection_t* c) {
  bool changed = false;
  while (x11::Event e{xcb_poll_for_event(c)}) {
    if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY) changed = true;
  }
  return changed;
}

}  // namespace

std::expected<std::unique_ptr<KeySession>, std::string> XTestKeyInjector::open() {
  // The connection and key codes of the last paste are used again: opening a
  // connection and reading the keyboard map cost more than the paste itself.
  // A different DISPLAY, a broken connection or a changed map means anew.
  const char* display_env = std::getenv("DISPLAY");
  const std::string display = display_env ? display_env : "";
  std::optional<Kept> kept;
  {
    std::lock_guard lock(mu_);
    if (kept_) kept.swap(kept_);
  }
  if (kept && (kept->display != display || xcb_connection_has_error(kept->conn->get()) != 0)) {
    kept.reset();
  }
  if (kept && mapping_changed(kept->conn->get())) {
    auto codes = read_codes(kept->conn->get());
    if (codes) {
      kept->codes = *codes;
    } else {
      kept.reset();
    }
  }
  if (!kept) {
    auto conn = x11::Connection::open();
    if (!conn) return std::unexpected(conn.error());
    xcb_connection_t* c = conn->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) {
      return std::unexpected(std::string("the X server has no XTEST extension"));
    }
    auto codes = read_codes(c);
    if (!codes) return std::unexpected(codes.error());
    mapping_changed(c);  // the map just read is current
    kept.emplace(Kept{display, std::make_shared<x11::Connection>(std::move(*conn)), *codes});
  }
  return std::make_unique<XTestSession>(std::move(*kept), *this);
}

void XTestKeyInjector::give_back(Kept kept) {
  std::lock_guard lock(mu_);
  if (!kept_) kept_.emplace(std::move(kept));
}

XTestKeyInjector& XTestKeyInjector::instance() {
  static XTestKeyInjector injector;
  return injector;
}

}  // namespace qb
