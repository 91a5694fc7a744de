// From a press of Ctrl+Alt+Shift+C to the push of the PC clips, under a
// private Xvfb: the real key grab, listener thread, worker thread, PRIMARY
// read from another program (xsel) and App.
#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/log.hpp"
#include "integration/paste/x_session.hpp"
#include "selection/hotkey.hpp"
#include "support/temp_env.hpp"
#include "x11/shared_clipboard.hpp"
#include "x11/xcb_handles.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Xvfb's default keyboard map.
constexpr xcb_keycode_t kControl = 37, kAlt = 64, kShift = 50, kC = 54;

void key(const qb::x11::Connection& conn, std::uint8_t type, xcb_keycode_t code) {
  auto done = qb::x11::check(
      conn.get(),
      xcb_test_fake_input_checked(conn.get(), type, code, XCB_CURRENT_TIME, conn.root(), 0, 0, 0));
  if (!done) {
    std::fprintf(stderr, "XTest: %s\n", done.error().c_str());
    std::exit(1);
  }
}

struct Stats {
  double p50, p99, mean;
};
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)],
          sum / static_cast<double>(us.size())};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const int warm_up = 20;
  qb::set_console_threshold(0);  // one log line per press would time the terminal
  qb::test::TempDir home;
  qb::test::ScopedEnv env;
  qb::test::use_private_config(env, home);
  auto xvfb = qb::test::Xvfb::start();
  auto owner = qb::test::Child::start({"xsel", "--primary", "--input", "--nodetach"});
  owner->write("a short selection");
  owner->close_stdin();
  while (qb::test::run({"xsel", "--primary", "--output"}).out != "a short selection") {
    std::this_thread::sleep_for(10ms);
  }

  auto [app, commands] = qb::App::create(qb::Config::defaults(), nullptr);
  auto registration = qb::start_hotkey_manager(app);
  if (!registration.registered || !registration.manager) return 1;

  auto conn = qb::x11::Connection::open();
  if (!conn) return 1;
  for (auto code : {kControl, kAlt, kShift}) key(*conn, XCB_KEY_PRESS, code);

  std::vector<double> us;
  for (int i = 0; i < warm_up + n; ++i) {
    const auto t0 = Clock::now();
    key(*conn, XCB_KEY_PRESS, kC);
    for (;;) {
      if (auto c = commands.try_recv(); c && *c == qb::RelayCommand::PushPcClips) break;
      if (Clock::now() - t0 > 10s) {
        std::fprintf(stderr, "no push within 10 s\n");
        return 1;
      }
      std::this_thread::yield();
    }
    const auto t1 = Clock::now();
    key(*conn, XCB_KEY_RELEASE, kC);
    // The worker ends with the bell and its log line; the next press must
    // not find it still running.
    while (app->selection_busy.load()) std::this_thread::yield();
    if (i >= warm_up) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  for (auto code : {kShift, kAlt, kControl}) key(*conn, XCB_KEY_RELEASE, code);
  const Stats s = stats(us);
  std::printf(
      "hotkey press -> PC clips pushed (%d presses)  p50 %8.1f us   p99 %8.1f us   mean %8.1f us\n",
      n, s.p50, s.p99, s.mean);

  // The part of it spent reading PRIMARY from xsel on a connection of its own.
  std::vector<double> read_us;
  qb::X11ClipboardConnector connector;
  for (int i = 0; i < warm_up + n; ++i) {
    const auto t0 = Clock::now();
    auto text = qb::read_selection_once(connector, qb::Selection::Primary);
    const auto t1 = Clock::now();
    if (!text) return 1;
    if (i >= warm_up) read_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const Stats r = stats(read_us);
  std::printf(
      "PRIMARY read alone (%d reads)               p50 %8.1f us   p99 %8.1f us   mean %8.1f us\n",
      n, r.p50, r.p99, r.mean);
  app->flush_config_saves(10s);
  return 0;
}
