// What each tray item does, on a fake host: no tray, no App.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/ui_host_stub.hpp"
#include "ui/tray.hpp"
#include "ui/tray_menu.hpp"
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

class FakeHost final : public test::UiHostStub {
 public:
  explicit FakeHost(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  void post_ui(UiEvent e) const override { calls_->add("post " + event_word(e)); }
  void send_selection() const override { calls_->add("send selection"); }
  void send_command(RelayCommand c) const override {
    calls_->add(c == RelayCommand::Reconnect   ? "command Reconnect"
                : c == RelayCommand::DropPhone ? "command DropPhone"
                                               : "command other");
  }
  void request_update() const override { calls_->add("request update"); }
  Settings settings() const override {
    Settings s;
    std::lock_guard lock(calls_->mu);
    s.start_at_login = calls_->start_at_login;
    return s;
  }
  std::expected<void, std::string> apply_settings(const Settings& s) const override {
    std::string error;
    {
      std::lock_guard lock(calls_->mu);
      calls_->apply_thread = std::this_thread::get_id();
      error = calls_->apply_error;
      if (error.empty()) calls_->start_at_login = s.start_at_login;
    }
    calls_->add(s.start_at_login ? "apply start at login on" : "apply start at login off");
    if (!error.empty()) return std::unexpected(error);
    return {};
  }

 private:
  std::shared_ptr<Calls> calls_;
};

std::shared_ptr<const UiHost> fake_host(const std::shared_ptr<Calls>& calls) {
  return std::make_shared<const FakeHost>(calls);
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

// A host call that throws (an unset host member once threw
// std::bad_function_call here) ends in a log line, on the main thread and on
// Start at Login's own one: an exception through GTK's signal, or out of a
// thread, would end the program.
TEST(TrayItems, AHostCallThatThrowsIsLoggedAndGoesNoFurther) {
  struct Throwing final : test::UiHostStub {
    [[noreturn]] static void fail() { throw std::runtime_error("the host is gone"); }
    void post_ui(UiEvent) const override { fail(); }
    void send_selection() const override { fail(); }
    void send_command(RelayCommand) const override { fail(); }
    void request_update() const override { fail(); }
    Settings settings() const override { fail(); }
  };
  test::LogCapture log{test::LogCapture::QuietConsole{}};
  const auto host = std::make_shared<const Throwing>();
  for (std::size_t i = 0; i < kTrayItemCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NO_THROW(run_tray_item(host, static_cast<TrayItem>(i)));
  }
  EXPECT_TRUE(log.wait_for("changing start at login failed: the host is gone"));
  EXPECT_EQ(log.count("a tray menu click failed: the host is gone"), kTrayItemCount - 1);
}

}  // namespace
}  // namespace qb
