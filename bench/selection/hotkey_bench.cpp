// From a press of Ctrl+Alt+Shift+C to the push of the PC clips, under a
// private Xvfb: the real key grab, listener thread, worker thread, PRIMARY
// read from another program (xsel) and App.
//
// Baselines, in the same repetitions: a bare XCB client on a thread of its
// own that grabs Ctrl+Alt+Shift+V on the root window and answers its
// KeyPress (a) at once, the X key event round trip alone, and (b) after
// reading PRIMARY from xsel on its open connection (ConvertSelection,
// SelectionNotify, GetProperty), the least a hotkey that sends the selection
// must do. Each press is timed the same way for all three, from before the
// XTest request to the answer seen by the pressing thread.
//
// Then the parts of ours, each timed alone: starting a thread, the PRIMARY
// read on a connection of its own (as the worker does it), and App's part
// (add the clip, publish the status, push the clips).
//
//   hotkey_bench [presses=300] [repetitions=3]
#include <stdlib.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/log.hpp"
#include "integration/paste/x_session.hpp"
#include "selection/hotkey.hpp"
#include "support/bench_report.hpp"
#include "support/counted_clips_host.hpp"
#include "support/temp_env.hpp"
#include "x11/shared_clipboard.hpp"
#include "x11/xcb_handles.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Xvfb's default keyboard map.
constexpr xcb_keycode_t kControl = 37, kAlt = 64, kShift = 50, kC = 54, kV = 55, kB = 56;
constexpr std::uint16_t kMods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT;

// Thrown to main, so that Xvfb and xsel are ended on the way out.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

void key(const qb::x11::Connection& conn, std::uint8_t type, xcb_keycode_t code) {
  auto done = qb::x11::check(
      conn.get(),
      xcb_test_fake_input_checked(conn.get(), type, code, XCB_CURRENT_TIME, conn.root(), 0, 0, 0));
  if (!done) fail("XTest: " + done.error());
}

template <class Done>
void wait_until(Clock::time_point t0, Done done) {
  while (!done()) {
    if (Clock::now() - t0 > 10s) fail("no answer within 10 s");
    std::this_thread::yield();
  }
}

// The baseline's listener: its own connection, a passive grab of
// Ctrl+Alt+Shift+`code`, and a window to receive the selection on.
class BareHotkey {
 public:
  BareHotkey(xcb_keycode_t code, bool read_primary) : code_(code), read_primary_(read_primary) {
    auto conn = qb::x11::Connection::open();
    if (!conn) fail("bare connection: " + conn.error());
    conn_.emplace(std::move(*conn));
    xcb_connection_t* c = conn_->get();
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    utf8_ = *conn_->intern("UTF8_STRING");
    property_ = *conn_->intern("QB_BENCH_SELECTION");
    auto grabbed =
        qb::x11::check(c, xcb_grab_key_checked(c, 1, conn_->root(), kMods, code_,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (!grabbed) fail("bare grab: " + grabbed.error());
    thread_ = std::thread([this] { listen(); });
  }
  ~BareHotkey() {
    stop_ = true;
    // Shutting the connection down wakes the listener with no event.
    xcb_ungrab_key(conn_->get(), code_, conn_->root(), kMods);
    xcb_flush(conn_->get());
    ::shutdown(xcb_get_file_descriptor(conn_->get()), SHUT_RDWR);
    thread_.join();
  }

  xcb_keycode_t code() const { return code_; }
  std::atomic<unsigned> answered{0};
  std::string last_text;  // written by the listener before `answered` moves

 private:
  void listen() {
    xcb_connection_t* c = conn_->get();
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_wait_for_event(c);
      if (!ev) return;
      const auto type = ev->response_type & 0x7f;
      std::free(ev);
      if (type != XCB_KEY_PRESS) continue;
      if (read_primary_) last_text = read();
      answered.fetch_add(1);
    }
  }

  // UTF8_STRING, or STRING when the owner refuses that.
  std::string read() {
    for (xcb_atom_t target : {utf8_, xcb_atom_t{XCB_ATOM_STRING}}) {
      if (auto text = convert(target)) return *text;
    }
    return {};
  }

  std::optional<std::string> convert(xcb_atom_t target) {
    xcb_connection_t* c = conn_->get();
    xcb_convert_selection(c, window_, XCB_ATOM_PRIMARY, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_atom_t property = XCB_NONE;
    for (;;) {
      xcb_generic_event_t* ev = xcb_wait_for_event(c);
      if (!ev) return std::nullopt;
      const bool notify = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      if (notify) property = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
      std::free(ev);
      if (notify) break;
    }
    if (property == XCB_NONE) return std::nullopt;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
        nullptr);
    if (!reply) return std::nullopt;
    std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return text;
  }

  xcb_keycode_t code_;
  bool read_primary_;
  std::optional<qb::x11::Connection> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t utf8_ = 0, property_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int bench(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int warm_up = 20;
  qb::set_console_threshold(0);  // one log line per press would time the terminal
  qb::test::TempDir home;
  qb::test::ScopedEnv env;
  qb::test::use_private_config(env, home);
  qb::bench::Report report("hotkey_bench: Ctrl+Alt+Shift+C -> the push of the PC clips");
  auto xvfb = qb::test::Xvfb::start();
  const std::string selected = "a short selection";
  // A UTF-8 locale, as on a desktop: xsel refuses UTF8_STRING in the C locale.
  auto owner = qb::test::Child::start(
      {"env", "LC_ALL=C.UTF-8", "xsel", "--primary", "--input", "--nodetach"});
  owner->write(selected);
  owner->close_stdin();
  while (qb::test::run({"xsel", "--primary", "--output"}).out != selected) {
    std::this_thread::sleep_for(10ms);
  }

  auto [app, commands] = qb::App::create(qb::Config::defaults(), nullptr);
  // The push is the worker's last call to the host before the bell.
  std::atomic<unsigned> pushes{0};
  auto host = std::make_shared<qb::test::CountedClipsHost>(qb::selection_host_for(app),
                                                           [&pushes] { pushes.fetch_add(1); });
  auto registration = qb::start_hotkey_manager(host);
  if (!registration.registered || !registration.manager) fail("no hotkey registration");

  auto conn = qb::x11::Connection::open();
  if (!conn) fail("connection");
  for (auto code : {kControl, kAlt, kShift}) key(*conn, XCB_KEY_PRESS, code);

  const auto time_ours = [&] {
    std::vector<double> us;
    for (int i = 0; i < warm_up + n; ++i) {
      const unsigned before = pushes.load();
      const auto t0 = Clock::now();
      key(*conn, XCB_KEY_PRESS, kC);
      wait_until(t0, [&] { return pushes.load() != before; });
      const auto t1 = Clock::now();
      key(*conn, XCB_KEY_RELEASE, kC);
      // The worker ends with the bell and its log line; the next press must
      // not find it still running.
      while (app->selection_busy.load()) std::this_thread::yield();
      if (i >= warm_up) us.push_back(Micros(t1 - t0).count());
    }
    return us;
  };
  const auto time_bare = [&](BareHotkey& bare) {
    std::vector<double> us;
    for (int i = 0; i < warm_up + n; ++i) {
      const unsigned before = bare.answered.load();
      const auto t0 = Clock::now();
      key(*conn, XCB_KEY_PRESS, bare.code());
      wait_until(t0, [&] { return bare.answered.load() != before; });
      const auto t1 = Clock::now();
      key(*conn, XCB_KEY_RELEASE, bare.code());
      if (i >= warm_up) us.push_back(Micros(t1 - t0).count());
    }
    return us;
  };
  // The parts of ours, one at a time; the PRIMARY read also split into its
  // connection's set-up, the read on it, and its close.
  struct Parts {
    std::vector<double> thread, read, app, connect, convert, close;
  };
  const auto time_parts = [&] {
    Parts p;
    qb::X11ClipboardConnector connector;
    for (int i = 0; i < warm_up + n; ++i) {
      const auto t0 = Clock::now();
      std::atomic<bool> ran{false};
      std::thread([&ran] { ran.store(true); }).detach();
      while (!ran.load()) std::this_thread::yield();
      const auto t1 = Clock::now();
      auto text = qb::read_selection_once(connector, qb::Selection::Primary);
      const auto t2 = Clock::now();
      if (!text) fail("PRIMARY read");
      app->add_pc_clip(std::move(*text));
      app->publish_status();
      app->pc_clips_changed.notify();
      const auto t3 = Clock::now();
      auto made = connector.connect();
      const auto t4 = Clock::now();
      if (!made) fail("connect");
      const qb::ReadBound bound(qb::ClipboardReadLimits{});
      if (!(*made)->read_text(qb::Selection::Primary, bound)) fail("read on the connection");
      const auto t5 = Clock::now();
      made->reset();
      const auto t6 = Clock::now();
      if (i >= warm_up) {
        p.thread.push_back(Micros(t1 - t0).count());
        p.read.push_back(Micros(t2 - t1).count());
        p.app.push_back(Micros(t3 - t2).count());
        p.connect.push_back(Micros(t4 - t3).count());
        p.convert.push_back(Micros(t5 - t4).count());
        p.close.push_back(Micros(t6 - t5).count());
      }
    }
    return p;
  };

  BareHotkey key_only(kV, false);
  BareHotkey with_read(kB, true);
  std::vector<double> p50, p99, mean, k50, k99, r50, r99, t50, rd50, a50, c50, v50, x50;
  const auto median = [](const std::vector<double>& v) { return qb::bench::percentile(v, 0.5); };
  for (int rep = 0; rep < reps; ++rep) {
    std::vector<double> ours, keyed, read;
    if (rep % 2 == 0) {
      ours = time_ours();
      keyed = time_bare(key_only);
      read = time_bare(with_read);
    } else {
      read = time_bare(with_read);
      keyed = time_bare(key_only);
      ours = time_ours();
    }
    if (with_read.last_text != selected) fail("the bare read got \"" + with_read.last_text + "\"");
    p50.push_back(median(ours));
    p99.push_back(qb::bench::percentile(ours, 0.99));
    double sum = 0;
    for (double v : ours) sum += v;
    mean.push_back(sum / static_cast<double>(ours.size()));
    k50.push_back(median(keyed));
    k99.push_back(qb::bench::percentile(keyed, 0.99));
    r50.push_back(median(read));
    r99.push_back(qb::bench::percentile(read, 0.99));
    const auto parts = time_parts();
    t50.push_back(median(parts.thread));
    rd50.push_back(median(parts.read));
    a50.push_back(median(parts.app));
    c50.push_back(median(parts.connect));
    v50.push_back(median(parts.convert));
    x50.push_back(median(parts.close));
    std::printf(
        "repetition %d (%d presses): ours p50 %.1f us p99 %.1f us; bare key p50 %.1f us; bare "
        "key + PRIMARY p50 %.1f us; parts p50: thread %.1f us, PRIMARY %.1f us, App %.1f us\n",
        rep + 1, n, p50.back(), p99.back(), k50.back(), r50.back(), t50.back(), rd50.back(),
        a50.back());
    std::fflush(stdout);
  }
  for (auto code : {kShift, kAlt, kControl}) key(*conn, XCB_KEY_RELEASE, code);
  report.add("press -> push, p50, vs bare key + PRIMARY", "us", p50, r50);
  report.add("press -> push, p99, vs bare key + PRIMARY", "us", p99, r99);
  report.add("press -> push, p50, vs bare key alone", "us", p50, k50);
  report.add("press -> push, p99, vs bare key alone", "us", p99, k99);
  report.add("press -> push, mean", "us", mean);
  report.add("part: starting a thread, p50", "us", t50);
  report.add("part: PRIMARY read, own connection, p50", "us", rd50);
  report.add("  of it: opening the connection, p50", "us", c50);
  report.add("  of it: the read on it, p50", "us", v50);
  report.add("  of it: closing it, p50", "us", x50);
  report.add("part: App (clip, status, push), p50", "us", a50);
  report.note("a bare XCB grab answering its KeyPress after reading PRIMARY on its connection");
  report.note("bare key alone: the same grab answering its KeyPress at once");
  report.print();
  app->flush_config_saves(10s);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotkey_bench: %s\n", e.what());
    return 1;
  }
}
