/*
 * Global hotkeys on X11 are passive key grabs on the root window, served by one listener thread
 * that owns the display connection, the keyboard map and the grab list. register_hotkey and
 * unregister_hotkey queue a Request under mu_, wake the thread through an eventfd and wait up to
 * answer_deadline for its reply. The thread loops: drain X events, serve requests, drain again,
 * poll both descriptors. Matching presses and releases reach the handler, and a mapping change
 * grabs every hotkey again. A lost connection ends the thread and refuses later requests.
 */
#include "x11/hotkey.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "x11/xcb_handles.hpp"

namespace qb {
namespace {

constexpr xcb_keysym_t kNumLock = 0xff7f;
constexpr xcb_keysym_t kScrollLock = 0xff14;
constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kAltR = 0xffea;
constexpr xcb_keysym_t kSuperL = 0xffeb;
constexpr xcb_keysym_t kSuperR = 0xffec;
// X's BadAccess: another client holds a grab on the same key and modifiers.
constexpr std::uint8_t kBadAccess = 10;

// Bits 0 to 7 of an event's state; the pointer-button bits above them are dropped before matching.
constexpr std::uint16_t kRealModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK |
                                         XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2 |
                                         XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

// The keyboard as the server maps it now: what the grabs are made of.
struct KeyMap {
  xcb_keycode_t min_keycode = 8;
  std::vector<xcb_keysym_t> syms;  // keysyms_per_keycode per keycode from min_keycode
  int per_keycode = 0;
  // Mod1 and Mod4 stay when the modifier map puts no Alt or Super key anywhere, since load_key_map
  // only overrides with a non-zero result.
  std::uint16_t alt = XCB_MOD_MASK_1;
  std::uint16_t super = XCB_MOD_MASK_4;
  // Caps Lock, Num Lock and Scroll Lock: each combination of them is grabbed too.
  std::vector<std::uint16_t> lock_masks;

  // Keycodes whose first group (plain and shifted) gives `keysym` or its
  // upper-case form.
  std::vector<xcb_keycode_t> keycodes_for(xcb_keysym_t keysym) const {
    std::vector<xcb_keycode_t> out;
    // Only ASCII letters get a capital: for 'q' both 'q' and 'Q' match, so a key whose row lists
    // only the capital is still found.
    xcb_keysym_t upper = keysym;
    if (keysym >= 'a' && keysym <= 'z') upper = keysym - 'a' + 'A';
    // Guards the division below against a map with no columns.
    if (per_keycode <= 0) return out;
    const std::size_t count = syms.size() / static_cast<std::size_t>(per_keycode);
    for (std::size_t i = 0; i < count; ++i) {
      const xcb_keysym_t* row = &syms[i * static_cast<std::size_t>(per_keycode)];
      // Only the plain and shifted columns of the first group count; a key that gives the keysym
      // only at another group or level is not grabbed.
      const int columns = std::min(per_keycode, 2);
      for (int col = 0; col < columns; ++col) {
        if (row[col] == keysym || row[col] == upper) {
          // Row i is keycode min_keycode + i; the break keeps a key from being added twice when
          // both of its columns match.
          out.push_back(static_cast<xcb_keycode_t>(min_keycode + i));
          break;
        }
      }
    }
    return out;
  }

  // Looks through all of the keycode's columns, not just the first two; a keycode outside the
  // loaded table answers false.
  bool keycode_has(xcb_keycode_t code, xcb_keysym_t keysym) const {
    if (code < min_keycode || per_keycode <= 0) return false;
    const std::size_t at = static_cast<std::size_t>(code - min_keycode) * per_keycode;
    if (at + per_keycode > syms.size()) return false;
    return std::find(syms.begin() + at, syms.begin() + at + per_keycode, keysym) !=
           syms.begin() + at + per_keycode;
  }

  // Alt and Super go to whichever ModN the current map gave them: Ctrl+Alt with Alt on Mod1 gives
  // 0x04 | 0x08 = 0x0c.
  std::uint16_t mask_for(std::uint16_t hotkey_modifiers) const {
    std::uint16_t mask = 0;
    if (hotkey_modifiers & kHotkeyShift) mask |= XCB_MOD_MASK_SHIFT;
    if (hotkey_modifiers & kHotkeyControl) mask |= XCB_MOD_MASK_CONTROL;
    if (hotkey_modifiers & kHotkeyAlt) mask |= alt;
    if (hotkey_modifiers & kHotkeySuper) mask |= super;
    return mask;
  }

  // The bits on_key strips from an event's state before comparing it with a grab's mask.
  std::uint16_t all_locks() const {
    std::uint16_t m = 0;
    for (auto l : lock_masks) m |= l;
    return m;
  }
};

// Two round trips, the whole keysym table and then the modifier map; either failing returns its
// error text.
std::expected<KeyMap, std::string> load_key_map(xcb_connection_t* c) {
  KeyMap map;
  const xcb_setup_t* setup = xcb_get_setup(c);
  map.min_keycode = setup->min_keycode;
  // The setup gives min_keycode at least 8 and max_keycode at most 255, so the count fits the
  // uint8_t cast.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto keys = x11::wait_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
      xcb_get_keyboard_mapping_reply);
  if (!keys) return std::unexpected(keys.error());
  map.per_keycode = (*keys)->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keys->get());
  const int n = xcb_get_keyboard_mapping_keysyms_length(keys->get());
  map.syms.assign(syms, syms + std::max(n, 0));

  auto mods = x11::wait_reply(c, xcb_get_modifier_mapping(c), xcb_get_modifier_mapping_reply);
  if (!mods) return std::unexpected(mods.error());
  const int per_mod = (*mods)->keycodes_per_modifier;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods->get());
  std::uint16_t num_lock = 0;
  std::uint16_t scroll_lock = 0;
  std::uint16_t alt = 0;
  std::uint16_t super = 0;
  // Shift, Lock and Control are fixed; Alt, Super, Num Lock and Scroll Lock
  // sit on whichever of Mod1..Mod5 the map puts them.
  for (int mod = 3; mod < 8; ++mod) {
    const auto bit = static_cast<std::uint16_t>(1u << mod);
    for (int k = 0; k < per_mod; ++k) {
      const xcb_keycode_t code = codes[mod * per_mod + k];
      // Zero marks an unused slot in a modifier's row.
      if (code == 0) continue;
      if (map.keycode_has(code, kNumLock)) num_lock |= bit;
      if (map.keycode_has(code, kScrollLock)) scroll_lock |= bit;
      if (map.keycode_has(code, kAltL) || map.keycode_has(code, kAltR)) alt |= bit;
      if (map.keycode_has(code, kSuperL) || map.keycode_has(code, kSuperR)) super |= bit;
    }
  }
  if (alt) map.alt = alt;
  if (super) map.super = super;
  // The Lock bit (Caps Lock) is always the first lock mask.
  map.lock_masks.push_back(XCB_MOD_MASK_LOCK);
  for (std::uint16_t m : {num_lock, scroll_lock}) {
    // Num Lock or Scroll Lock is added only when its bits touch neither Alt, Super nor a lock mask
    // already listed, so a lock combination never changes the hotkey's own modifiers or repeats
    // another.
    if (m && !(m & (map.alt | map.super | map.all_locks()))) map.lock_masks.push_back(m);
  }
  return map;
}

// One registered hotkey and the grabs that stand for it now.
struct Grab {
  Hotkey hotkey;
  std::uint16_t mask = 0;
  std::vector<xcb_keycode_t> keycodes;
  // With n lock masks there are 2^n combos; keycodes times combos are exactly the grabs that
  // ungrab_keys releases.
  std::vector<std::uint16_t> combos;  // mask with each combination of the lock keys
};

// Held through shared_ptr by both the asker and the queue, so an asker that gives up at its
// deadline leaves the request alive for the listener's later reply.
struct Request {
  enum class Op : std::uint8_t { Register, Unregister } op = Op::Register;
  Hotkey hotkey;
  std::mutex mu;
  std::condition_variable done;
  std::optional<std::expected<void, std::string>> answer;

  void reply(std::expected<void, std::string> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    done.notify_all();
  }
};

class X11HotkeyService final : public HotkeyService {
 public:
  X11HotkeyService(x11::Connection conn, UniqueFd wake, X11HotkeyOptions options)
      : conn_(std::move(conn)), wake_(std::move(wake)), options_(options) {}

  ~X11HotkeyService() override {
    // stop_ is set before the wake so the woken listener sees it after its next drain and returns;
    // after the join no thread touches the members.
    stop_.store(true);
    poke();
    if (thread_.joinable()) thread_.join();
  }

  // map_ is set before the thread starts; from then on only the listener reads map_ and grabs_.
  void start(KeyMap map) {
    map_ = std::move(map);
    thread_ = std::thread([this] { run(); });
  }

  void set_handler(HotkeyHandler handler) override {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(handler);
  }

  std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) override {
    return ask(Request::Op::Register, hotkey);
  }
  std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) override {
    return ask(Request::Op::Unregister, hotkey);
  }

 private:
  std::expected<void, std::string> ask(Request::Op op, const Hotkey& hotkey) {
    auto req = std::make_shared<Request>();
    req->op = op;
    req->hotkey = hotkey;
    {
      std::lock_guard lock(mu_);
      // gone_ is checked under the same lock as the push, so a request is either refused here or
      // is in the queue when end swaps it out, and end answers it.
      if (!gone_.empty()) return std::unexpected(gone_);
      requests_.push_back(req);
    }
    poke();
    std::unique_lock lock(req->mu);
    // On timeout the request stays queued, and the listener still carries it out when it gets to
    // it.
    if (!req->done.wait_for(lock, options_.answer_deadline,
                            [&] { return req->answer.has_value(); })) {
      return std::unexpected(fmt::format("the hotkey listener did not answer within {} ms",
                                         options_.answer_deadline.count()));
    }
    return *req->answer;
  }

  // Adds one to the eventfd counter; a failed write is ignored, because a counter that is already
  // non-zero wakes poll anyway.
  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  // The listener thread.
  void run() {
    xcb_connection_t* c = conn_.get();
    const int xfd = xcb_get_file_descriptor(c);
    for (;;) {
      // Draining again after serving matters: the round trips in add and remove read events into
      // xcb's queue, where poll on the socket no longer sees them.
      drain_events();
      serve_requests();
      drain_events();
      if (stop_.load()) return;
      if (int code = xcb_connection_has_error(c)) {
        end(fmt::format("the X display connection is lost: {}",
                        x11::describe_connection_error(code)));
        return;
      }
      std::array<pollfd, 2> fds{pollfd{xfd, POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      // No timeout: only X traffic or a poke wakes the thread, and EINTR just goes round the loop
      // again.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        end(fmt::format("the hotkey listener cannot wait: {}", std::strerror(errno)));
        return;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        // Reading resets the counter to zero so the next poll blocks.
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  // Answers what waits and refuses what comes later.
  void end(std::string why) {
    std::deque<std::shared_ptr<Request>> left;
    {
      std::lock_guard lock(mu_);
      gone_ = why;
      left.swap(requests_);
    }
    // Replies are sent after mu_ is released; each reply takes only that request's own lock.
    for (auto& r : left) r->reply(std::unexpected(why));
  }

  void serve_requests() {
    // One request at a time is taken under mu_ and answered without it, so askers can queue while
    // a grab round trip is in flight.
    for (;;) {
      std::shared_ptr<Request> req;
      {
        std::lock_guard lock(mu_);
        if (requests_.empty()) return;
        req = std::move(requests_.front());
        requests_.pop_front();
      }
      if (req->op == Request::Op::Register) {
        req->reply(add(req->hotkey));
      } else {
        req->reply(remove(req->hotkey));
      }
    }
  }

  std::expected<void, std::string> add(const Hotkey& hotkey) {
    auto found = std::find_if(grabs_.begin(), grabs_.end(),
                              [&](const Grab& g) { return g.hotkey == hotkey; });
    // Registering a hotkey that is already grabbed succeeds without any new grab.
    if (found != grabs_.end()) return {};
    Grab grab{hotkey, 0, {}, {}};
    auto done = grab_keys(grab);
    if (!done) return done;
    // A Grab is kept only when every grab of it succeeded.
    grabs_.push_back(std::move(grab));
    return {};
  }

  std::expected<void, std::string> remove(const Hotkey& hotkey) {
    auto found = std::find_if(grabs_.begin(), grabs_.end(),
                              [&](const Grab& g) { return g.hotkey == hotkey; });
    if (found == grabs_.end()) return std::unexpected(std::string("it is not registered"));
    ungrab_keys(*found);
    grabs_.erase(found);
    // The sync sends the flushed ungrabs to the server and surfaces a lost connection before the
    // answer goes out.
    if (!conn_.sync()) return std::unexpected(conn_.error());
    return {};
  }

  // Grabs every keycode of the hotkey with every combination of the lock
  // keys, so Caps Lock or Num Lock being on does not hide the press. All or
  // nothing: a refused combination undoes the others.
  std::expected<void, std::string> grab_keys(Grab& grab) {
    xcb_connection_t* c = conn_.get();
    grab.mask = map_.mask_for(grab.hotkey.modifiers);
    grab.keycodes = map_.keycodes_for(grab.hotkey.keysym);
    grab.combos.clear();
    const std::size_t locks = map_.lock_masks.size();
    // bits counts from 0 to 2^n - 1, and each set bit adds one lock mask. Ctrl (0x04) with Lock
    // (0x02) and Mod2 (0x10) gives 0x04, 0x06, 0x14 and 0x16.
    for (std::size_t bits = 0; bits < (std::size_t{1} << locks); ++bits) {
      std::uint16_t combo = grab.mask;
      for (std::size_t i = 0; i < locks; ++i) {
        if (bits & (std::size_t{1} << i)) combo |= map_.lock_masks[i];
      }
      grab.combos.push_back(combo);
    }
    if (grab.keycodes.empty()) {
      return std::unexpected(std::string("no key of the keyboard map produces it"));
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t code : grab.keycodes) {
      for (std::uint16_t combo : grab.combos) {
        // Every grab is sent before any error is checked, so the server answers them all in one
        // round trip.
        cookies.push_back(xcb_grab_key_checked(c, 1, conn_.root(), combo, code, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
      }
    }
    std::optional<std::string> failure;
    for (auto cookie : cookies) {
      x11::Error error(xcb_request_check(c, cookie));
      // Only the first error names the failure, but every cookie is still checked so no reply is
      // left waiting.
      if (error && !failure) {
        failure = error->error_code == kBadAccess
                      ? std::string("another program has grabbed the key combination (BadAccess)")
                      : x11::describe(*error);
      }
    }
    if (!failure) {
      if (int code = xcb_connection_has_error(c)) failure = x11::describe_connection_error(code);
    }
    if (failure) {
      // Releases every combination, including the ones that were granted.
      ungrab_keys(grab);
      conn_.sync();
      return std::unexpected(*failure);
    }
    return {};
  }

  void ungrab_keys(const Grab& grab) {
    for (xcb_keycode_t code : grab.keycodes) {
      for (std::uint16_t combo : grab.combos)
        xcb_ungrab_key(conn_.get(), code, conn_.root(), combo);
    }
    // Only flushed, not synced: a caller that needs the server to have processed them syncs on its
    // own.
    xcb_flush(conn_.get());
  }

  // After a keyboard or modifier map change the key may sit elsewhere and
  // the lock keys on other modifiers: the grabs follow.
  void remap() {
    auto map = load_key_map(conn_.get());
    if (!map) {
      log_info("hotkey: cannot read the new keyboard map: {}", map.error());
      return;
    }
    // Old grabs are released with the keycodes they were made with, before map_ changes.
    for (auto& grab : grabs_) ungrab_keys(grab);
    map_ = std::move(*map);
    for (auto& grab : grabs_) {
      auto done = grab_keys(grab);
      // A hotkey that cannot be grabbed again stays in grabs_ with its new keycodes and is only
      // logged.
      if (!done) {
        log_info("hotkey: cannot grab {} again after a keyboard change: {}", grab.hotkey.text(),
                 done.error());
      }
    }
  }

  void drain_events() {
    while (x11::Event event{xcb_poll_for_event(conn_.get())}) {
      // The top bit of response_type marks an event sent by a client; masking it off lets such
      // events match too.
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        on_key(key->detail, key->state, type == XCB_KEY_PRESS);
      } else if (type == XCB_MAPPING_NOTIFY) {
        const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
        // Pointer mapping changes are ignored.
        if (m->request == XCB_MAPPING_KEYBOARD || m->request == XCB_MAPPING_MODIFIER) remap();
      }
    }
  }

  void on_key(xcb_keycode_t code, std::uint16_t state, bool pressed) {
    // With Num Lock on Mod2, Ctrl+Q arrives with state 0x14 and compares as 0x04 against the
    // grab's mask.
    const std::uint16_t mods = state & kRealModifiers & ~map_.all_locks();
    for (const auto& grab : grabs_) {
      // An exact match is needed: any extra modifier means the press belongs to another
      // combination.
      if (mods != grab.mask) continue;
      if (std::find(grab.keycodes.begin(), grab.keycodes.end(), code) == grab.keycodes.end()) {
        continue;
      }
      HotkeyHandler handler;
      {
        std::lock_guard lock(handler_mu_);
        // Copied under the lock and called after it is released, so the handler can call
        // set_handler itself.
        handler = handler_;
      }
      if (handler) {
        handler(
            HotkeyEvent{grab.hotkey.id(), pressed ? HotkeyState::Pressed : HotkeyState::Released});
      }
      // The first matching grab wins; a later hotkey with the same mask and keycode is not told.
      return;
    }
  }

  x11::Connection conn_;
  UniqueFd wake_;
  X11HotkeyOptions options_;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::deque<std::shared_ptr<Request>> requests_;  // under mu_
  std::string gone_;                               // under mu_: why the listener ended

  std::mutex handler_mu_;
  HotkeyHandler handler_;  // under handler_mu_

  // The listener thread's own.
  KeyMap map_;
  std::vector<Grab> grabs_;
  std::thread thread_;
};

}  // namespace

// Modifiers come in a fixed order: Ctrl, Alt, Shift, Super. Letters print in upper case, other
// printable ASCII prints as itself, and any other keysym prints in hex, as in Ctrl+0xff0d.
std::string Hotkey::text() const {
  std::string out;
  if (modifiers & kHotkeyControl) out += "Ctrl+";
  if (modifiers & kHotkeyAlt) out += "Alt+";
  if (modifiers & kHotkeyShift) out += "Shift+";
  if (modifiers & kHotkeySuper) out += "Super+";
  if (keysym >= 'a' && keysym <= 'z') {
    out += static_cast<char>(keysym - 'a' + 'A');
  } else if (keysym >= 0x20 && keysym < 0x7f) {
    out += static_cast<char>(keysym);
  } else {
    out += fmt::format("0x{:x}", keysym);
  }
  return out;
}

std::expected<std::unique_ptr<HotkeyService>, std::string> start_x11_hotkey_service(
    X11HotkeyOptions options) {
  // The connection and the key map are loaded on the calling thread, so a missing display or an
  // unreadable map fails here, before any listener exists.
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());
  auto map = load_key_map(conn->get());
  if (!map) return std::unexpected(map.error());
  // Non-blocking so poke never waits on a full counter, and close-on-exec so started programs do
  // not inherit it.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  auto service = std::make_unique<X11HotkeyService>(std::move(*conn), std::move(wake), options);
  try {
    service->start(std::move(*map));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot start the hotkey listener: {}", e.what()));
  }
  return service;
}

}  // namespace qb
