#include "x11/key_injector.hpp"

#include <xcb/xtest.h>

#include <array>

#include "x11/xcb_handles.hpp"

namespace qb {
namespace {

constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kLowerV = 0x0076;
constexpr xcb_keysym_t kUpperV = 0x0056;

class XTestSession final : public KeySession {
 public:
  XTestSession(x11::Connection conn, xcb_keycode_t control, xcb_keycode_t v)
      : conn_(std::move(conn)), codes_{control, v} {}

  ~XTestSession() override {
    // Never leave a key down: whatever went wrong, release what is held.
    bool sent = false;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (!held_[i]) continue;
      xcb_test_fake_input(conn_.get(), XCB_KEY_RELEASE, codes_[i], XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                          0);
      sent = true;
    }
    if (sent) conn_.sync();
  }

  std::expected<void, std::string> press(Key key) override { return send(key, true); }
  std::expected<void, std::string> release(Key key) override { return send(key, false); }

 private:
  std::expected<void, std::string> send(Key key, bool down) {
    const auto i = static_cast<std::size_t>(key);
    if (codes_[i] == 0) {
      return std::unexpected(std::string(key == Key::V
                                             ? "no key of the keyboard map types v"
                                             : "no key of the keyboard map is Control_L"));
    }
    // Marked before sending: a press whose answer is lost may still have
    // reached the server, and an extra release is harmless.
    if (down) held_[i] = true;
    auto done = x11::check(conn_.get(), xcb_test_fake_input_checked(
                                            conn_.get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                                            codes_[i], XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    if (!down && done) held_[i] = false;
    return done;
  }

  x11::Connection conn_;
  std::array<xcb_keycode_t, 2> codes_;
  std::array<bool, 2> held_{};
};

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

}  // namespace

std::expected<std::unique_ptr<KeySession>, std::string> XTestKeyInjector::open() {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());
  xcb_connection_t* c = conn->get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) {
    return std::unexpected(std::string("the X server has no XTEST extension"));
  }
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
  return std::make_unique<XTestSession>(std::move(*conn), control, v);
}

XTestKeyInjector& XTestKeyInjector::instance() {
  static XTestKeyInjector injector;
  return injector;
}

}  // namespace qb
