// What each tray item does, on a fake host: no tray, no App.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "ui/tray.hpp"
#include "ui/ui_host.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Every call the tray makes on its host, as one word each, in order.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool start_at_login = false;  // the stored setting
  std::string apply_error;      // a failed save's text, or empty
  std::thread::id apply_thread;

  void add(std::string call) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(call));
    cv.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

std::string event_word(UiEvent e) {
  switch (e) {
    case UiEvent::Refresh:
      return "Refresh";
    case UiEvent::OpenDashboard:
      return "OpenDashboard";
    case UiEvent::OpenPairing:
      return "OpenPairing";
    case UiEvent::ClosePairing:
      return "ClosePairing";
    case UiEvent::Quit:
      return "Quit";
  }
  return "?";
}

std::shared_ptr<const UiHost> fake_host(const std::shared_ptr<Calls>& calls) {
  UiHost host;
  host.post_ui = [calls](UiEvent e) { calls->add("post " + event_word(e)); };
  host.send_selection = [calls] { calls->add("send selection"); };
  host.send_command = [calls](RelayCommand c) {
    calls->add(c == RelayCommand::Reconnect   ? "command Reconnect"
               : c == RelayCommand::DropPhone ? "command DropPhone"
                                              : "command other");
  };
  host.request_update = [calls] { calls->add("request update"); };
  host.settings = [calls] {
    Settings s;
    std::lock_guard lock(calls->mu);
    s.start_at_login = calls->start_at_login;
    return s;
  };
  host.apply_settings = [calls](const Settings& s) -> std::expected<void, std::string> {
    std::string error;
    {
      std::lock_guard lock(calls->mu);
      calls->apply_thread = std::this_thread::get_id();
      error = calls->apply_error;
      if (error.empty()) calls->start_at_login = s.start_at_login;
    }
    calls->add(s.start_at_login ? "apply start at login on" : "apply start at login off");
    if (!error.empty()) return std::unexpected(error);
    return {};
  };
  return std::make_shared<const UiHost>(std::move(host));
}

TEST(TrayItems, EachItemAsksTheHostForItsOneThing) {
  struct Case {
    TrayItem item;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {TrayItem::OpenDashboard, {"post OpenDashboard"}},
      {TrayItem::PhonePairing, {"post OpenPairing"}},
      {TrayItem::SendSelection, {"send selection"}},
      {TrayItem::Reconnect, {"command Reconnect"}},
      {TrayItem::DisconnectPhone, {"command DropPhone"}},
      {TrayItem::Update, {"request update"}},
      {TrayItem::Quit, {"post Quit"}},
  };
  test::LogCapture log{test::LogCapture::QuietConsole{}};
  auto calls = std::make_shared<Calls>();
  auto host = fake_host(calls);
  for (const Case& c : cases) {
    run_tray_item(host, c.item);
    EXPECT_EQ(calls->taken(), c.calls) << c.calls.front();
  }
  // Only Quit writes a line, once for its one click.
  EXPECT_EQ(log.count("quit requested from the tray menu"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// The check item flips the stored setting on a thread of its own (the save
// waits for the disk, which the GTK loop must not); a failed change is
// logged and the menu refreshed, so the check mark shows the stored state.
TEST(TrayItems, StartAtLoginFlipsTheSettingOffTheMainThread) {
  test::LogCapture log{test::LogCapture::QuietConsole{}};
  auto calls = std::make_shared<Calls>();
  auto host = fake_host(calls);

  run_tray_item(host, TrayItem::StartAtLogin);
  ASSERT_TRUE(calls->wait_for_count(1));
  EXPECT_EQ(calls->taken(), std::vector<std::string>{"apply start at login on"});
  EXPECT_NE(calls->apply_thread, std::this_thread::get_id());

  run_tray_item(host, TrayItem::StartAtLogin);
  ASSERT_TRUE(calls->wait_for_count(1));
  EXPECT_EQ(calls->taken(), std::vector<std::string>{"apply start at login off"});

  {
    std::lock_guard lock(calls->mu);
    calls->apply_error = "cannot create /home/u/.config/autostart: Not a directory";
  }
  run_tray_item(host, TrayItem::StartAtLogin);
  ASSERT_TRUE(calls->wait_for_count(2));
  EXPECT_EQ(calls->taken(), (std::vector<std::string>{"apply start at login on", "post Refresh"}));
  EXPECT_TRUE(log.has(
      "cannot change start at login: cannot create /home/u/.config/autostart: Not a directory"));
  std::lock_guard lock(calls->mu);
  EXPECT_FALSE(calls->start_at_login);
}

}  // namespace
}  // namespace qb
