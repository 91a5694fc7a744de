// The hotkey registration following the setting, over a scripted service.
#include "selection/hotkey.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "app/app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"

namespace qb {
namespace {

using Strings = std::vector<std::string>;

// Plays the hotkey service back from a script. Each register or unregister call is recorded in the
// shared Calls, and its outcome is taken from the queued refusals. Calls sits behind a shared_ptr
// so the test can still read and refill it after the service has been moved into the manager.
class ScriptedService final : public HotkeyService {
 public:
  // Shared by the test and the service. asked lists each call in order as "register <text>" or
  // "unregister <text>". refusals is used up one entry per call, front first. handler keeps
  // whatever the manager installed, so a test can fire a press itself.
  struct Calls {
    Strings asked;
    std::deque<std::string> refusals;  // "" lets the call through
    HotkeyHandler handler;
  };
  explicit ScriptedService(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void set_handler(HotkeyHandler handler) override { calls_->handler = std::move(handler); }
  std::expected<void, std::string> register_hotkey(const Hotkey& h) override {
    return answer("register " + h.text());
  }
  std::expected<void, std::string> unregister_hotkey(const Hotkey& h) override {
    return answer("unregister " + h.text());
  }

 private:
  // The call is recorded before its outcome is chosen, so refused calls still appear in asked. An
  // empty queue and an empty front entry both succeed. For example, refusals {"x"} makes the first
  // call fail with "x", and the second call finds the queue empty and succeeds.
  std::expected<void, std::string> answer(std::string call) {
    calls_->asked.push_back(std::move(call));
    if (calls_->refusals.empty()) return {};
    std::string why = calls_->refusals.front();
    calls_->refusals.pop_front();
    if (why.empty()) return {};
    return std::unexpected(why);
  }
  std::shared_ptr<Calls> calls_;
};

// The text lists modifiers in a fixed order whatever order their bits were combined in:
// Super|Shift is expected to read "Shift+Super+V". The ids of two hotkeys that differ in their
// modifiers must differ.
TEST(HotkeyText, NamesModifiersInOrder) {
  EXPECT_EQ(send_selection_hotkey.text(), "Ctrl+Alt+Shift+C");
  EXPECT_EQ(send_selection_hotkey.text(), kCaptureHotkeyText);
  EXPECT_EQ((Hotkey{kHotkeySuper | kHotkeyShift, 0x76}.text()), "Shift+Super+V");
  EXPECT_NE(send_selection_hotkey.id(), (Hotkey{kHotkeyControl, 0x63}.id()));
}

// Each test gets a private config directory, so apply_settings saves never touch the user's own.
// commands_ keeps the relay's command receiver alive for as long as the App runs.
class HotkeySync : public ::testing::Test {
 protected:
  void SetUp() override { test::use_private_config(env_, dir_); }

  // Starts from the default Config and changes only the hotkey flag. Calling it again, as the loop
  // below does, replaces the stored receiver.
  std::shared_ptr<App> app_with(bool enabled) {
    Config c = Config::defaults();
    c.capture_hotkey_enabled = enabled;
    auto [app, rx] = App::create(std::move(c), nullptr);
    commands_.emplace(std::move(rx));
    return app;
  }
  // Copies the current settings and flips only the hotkey flag. The ASSERT records a fatal failure
  // but returns only from this helper.
  void set_enabled(App& app, bool enabled) {
    Settings s = app.settings();
    s.capture_hotkey_enabled = enabled;
    ASSERT_TRUE(app.apply_settings(s));
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  test::LogCapture log_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  std::shared_ptr<ScriptedService::Calls> calls_ = std::make_shared<ScriptedService::Calls>();
};

// Each case starts the manager with the setting at_start and one queued answer for the start call.
// It then walks through steps that apply a setting and sync. Every stage checks the service calls
// made, the log lines and reg.registered.
TEST_F(HotkeySync, FollowsTheSettingWithItsLines) {
  struct Step {
    bool enabled;
    std::string refusal;  // of the service call this step makes, if any
    Strings asked;
    Strings lines;
  };
  struct Case {
    const char* name;
    bool at_start;
    std::string start_refusal;
    Strings start_asked;
    Strings start_lines;
    std::vector<Step> steps;
  };
  // Used as the start refusal in one case; the start line then shows it inside parentheses.
  const std::string taken = "another program has grabbed the key combination (BadAccess)";
  const Case cases[] = {
      {"on at start",
       true,
       "",
       {"register Ctrl+Alt+Shift+C"},
       {"Ctrl+Alt+Shift+C sends the selected text to the phone"},
       {{true, "", {}, {}}}},
      {"off at start says nothing", false, "", {}, {}, {{false, "", {}, {}}}},
      {"taken at start, not retried on refresh, refused unregister",
       true,
       taken,
       {"register Ctrl+Alt+Shift+C"},
       {"cannot register Ctrl+Alt+Shift+C (" + taken + "); the tray's Send Selection still works"},
       {{true, "", {}, {}},
        {false,
         "it is not registered",
         {"unregister Ctrl+Alt+Shift+C"},
         {"cannot unregister Ctrl+Alt+Shift+C: it is not registered",
          "Ctrl+Alt+Shift+C is switched off"}},
        {true,
         "",
         {"register Ctrl+Alt+Shift+C"},
         {"Ctrl+Alt+Shift+C sends the selected text to the phone"}}}},
      {"switched off and on",
       true,
       "",
       {"register Ctrl+Alt+Shift+C"},
       {"Ctrl+Alt+Shift+C sends the selected text to the phone"},
       {{false, "", {"unregister Ctrl+Alt+Shift+C"}, {"Ctrl+Alt+Shift+C is switched off"}},
        {false, "", {}, {}},
        {true,
         "",
         {"register Ctrl+Alt+Shift+C"},
         {"Ctrl+Alt+Shift+C sends the selected text to the phone"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // A fresh Calls for every case, so asked and refusals cannot carry over. The new service below
    // holds this pointer.
    calls_ = std::make_shared<ScriptedService::Calls>();
    calls_->refusals.push_back(c.start_refusal);
    auto app = app_with(c.at_start);
    auto reg =
        start_hotkey_manager(selection_host_for(app), std::make_unique<ScriptedService>(calls_));
    EXPECT_EQ(calls_->asked, c.start_asked);
    EXPECT_EQ(log_.lines(), c.start_lines);
    // registered is expected to equal the starting setting even when the start call was refused,
    // as the "taken" case shows. As a result, its first step, with the setting still on, makes no
    // call and nothing is retried.
    EXPECT_EQ(reg.registered, c.at_start);
    // A handler is installed in every case, including off at start and refused.
    EXPECT_TRUE(calls_->handler);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      log_.clear();
      calls_->asked.clear();
      // Exactly one queued answer per step. A step that makes no call leaves it unused, and ""
      // lets a call succeed.
      calls_->refusals = {step.refusal};
      set_enabled(*app, step.enabled);
      log_.clear();  // the settings change logs lines of its own
      // A fresh host is built from the App for each sync. Steps that repeat the previous setting
      // expect no service call, so the service is asked only when the setting differs from
      // reg.registered.
      sync_hotkey_registration(reg, *selection_host_for(app));
      EXPECT_EQ(calls_->asked, step.asked);
      EXPECT_EQ(log_.lines(), step.lines);
      // Holds even when the unregister was refused: in the "taken" case the refused step still
      // ends unregistered and logs both lines.
      EXPECT_EQ(reg.registered, step.enabled);
    }
  }
}

// start_hotkey_manager also accepts a service that failed to start. Its error text then fills the
// same "cannot register" line that a refused registration gives, and no manager is kept.
TEST_F(HotkeySync, ServiceThatCannotStartGivesTheRegistrationLine) {
  auto app = app_with(true);
  auto reg = start_hotkey_manager(selection_host_for(app),
                                  std::unexpected(std::string("DISPLAY is not set")));
  EXPECT_EQ(reg.manager, nullptr);
  EXPECT_EQ(log_.lines(), Strings{"cannot register Ctrl+Alt+Shift+C (DISPLAY is not set); the "
                                  "tray's Send Selection still works"});
  // Refreshes do not try again.
  log_.clear();
  sync_hotkey_registration(reg, *selection_host_for(app));
  EXPECT_TRUE(log_.lines().empty());
}

// DISPLAY is unset for this test, so the send started by the press has no desktop to read. The
// expected line is waited for, up to 30 seconds, rather than checked at once, so it may arrive
// after the handler returns.
TEST_F(HotkeySync, PressStartsASend) {
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto app = app_with(true);
  auto reg =
      start_hotkey_manager(selection_host_for(app), std::make_unique<ScriptedService>(calls_));
  log_.clear();
  ASSERT_TRUE(calls_->handler);
  // The event carries reg.id, the id of the registered combination.
  calls_->handler(HotkeyEvent{reg.id, HotkeyState::Pressed});
  // Without a display the worker finds no text and says so.
  EXPECT_TRUE(log_.wait_for(
      "send to phone: no text is selected in the frontmost app and the clipboard holds none",
      std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qb
