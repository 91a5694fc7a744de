// The global hotkey and the send-selection worker against a real X server:
// xdotool presses the keys, xsel owns the selections, and the text has to
// arrive in App's PC clips with the push to the phone.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "integration/paste/hostile_owner.hpp"
#include "integration/paste/x_session.hpp"
#include "selection/hotkey.hpp"
#include "selection/send_selection.hpp"
#include "support/counted_clips_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "x11/shared_clipboard.hpp"
#include "x11/xcb_handles.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::HostileOwner;
using Strings = std::vector<std::string>;

// "primary" or "clipboard" served by xsel until it is killed or replaced.
std::unique_ptr<Child> own_with_xsel(const std::string& which, const std::string& text) {
  auto owner = Child::start({"xsel", "--" + which, "--input", "--nodetach"});
  owner->write(text);
  owner->close_stdin();
  for (int i = 0; i < 500; ++i) {
    if (test::run({"xsel", "--" + which, "--output"}).out == text) return owner;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "xsel did not take " << which;
  return owner;
}

void clear_owner(const char* selection) {
  auto conn = x11::Connection::open();
  ASSERT_TRUE(conn) << conn.error();
  auto atom = conn->intern(selection);
  ASSERT_TRUE(atom) << atom.error();
  xcb_set_selection_owner(conn->get(), XCB_NONE, *atom, XCB_CURRENT_TIME);
  conn->sync();
}

void run_ok(const std::vector<std::string>& argv) {
  auto r = test::run(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
}

class SelectionX11 : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    home_ = new test::TempDir();
    env_ = new test::ScopedEnv();
    test::use_private_config(*env_, *home_);
    env_->unset("WAYLAND_DISPLAY");
    xvfb_ = test::Xvfb::start().release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete env_;
    delete home_;
  }

 protected:
  void SetUp() override {
    auto [app, rx] = App::create(Config::defaults(), nullptr);
    app_ = app;
    commands_.emplace(std::move(rx));
    host_ = std::make_shared<test::CountedClipsHost>(selection_host_for(app_),
                                                     [pushes = pushes_] { pushes->fetch_add(1); });
    clear_owner("PRIMARY");
    clear_owner("CLIPBOARD");
  }

  // Waits for the worker's push to the phone (the signal that it ran to the
  // end) and takes it.
  bool pushed(std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pushes_->load() > 0) {
        pushes_->fetch_sub(1);
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits for a worker that may still be running, then takes what it left.
  void settle() {
    for (int i = 0; i < 2000 && app_->selection_busy.load(); ++i) std::this_thread::sleep_for(5ms);
    pushes_->store(0);
  }

  static inline test::TempDir* home_ = nullptr;
  static inline test::ScopedEnv* env_ = nullptr;
  static inline test::Xvfb* xvfb_ = nullptr;
  test::LogCapture log_;
  std::shared_ptr<App> app_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  std::shared_ptr<const SelectionHost> host_;
  // Shared with the host, which a detached worker may hold.
  std::shared_ptr<std::atomic<int>> pushes_ = std::make_shared<std::atomic<int>>(0);
};

// ---------------------------------------------------------------------------
// The hotkey

class HotkeyX11 : public SelectionX11 {
 protected:
  void SetUp() override {
    SelectionX11::SetUp();
    registration_.emplace(start_hotkey_manager(host_));
    ASSERT_TRUE(log_.has("Ctrl+Alt+Shift+C sends the selected text to the phone"))
        << ::testing::PrintToString(log_.lines());
  }
  void TearDown() override {
    settle();
    registration_.reset();
  }

  // Presses until a send arrives: after a keyboard change the grab follows a
  // moment later, and a press before that goes to nobody.
  bool press_until_pushed(int presses) {
    for (int i = 0; i < presses; ++i) {
      if (test::run({"xdotool", "key", "ctrl+alt+shift+c"}).exit_code != 0) return false;
      if (pushed(i + 1 == presses ? 10s : 1s)) return true;
    }
    return false;
  }

  std::optional<HotkeyRegistration> registration_;
};

TEST_F(HotkeyX11, PressSendsTheSelectionWhateverLocksAreOn) {
  struct Case {
    const char* name;
    Strings locks;  // toggled on before the press and off after it
  };
  const Case cases[] = {
      {"no lock", {}},
      {"Num Lock", {"Num_Lock"}},
      {"Caps Lock", {"Caps_Lock"}},
      {"Num Lock and Caps Lock", {"Num_Lock", "Caps_Lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("selected with ") + c.name;
    auto owner = own_with_xsel("primary", text);
    for (const auto& lock : c.locks) run_ok({"xdotool", "key", lock});
    run_ok({"xdotool", "key", "ctrl+alt+shift+c"});
    EXPECT_TRUE(pushed());
    for (const auto& lock : c.locks) run_ok({"xdotool", "key", lock});
    ASSERT_FALSE(app_->pc_clips().empty());
    EXPECT_EQ(app_->pc_clips().front(), text);
    settle();
  }
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

TEST_F(HotkeyX11, KeyboardLayoutChangeIsFollowed) {
  // In Dvorak the C sits on another key: the grab has to move with it.
  run_ok({"setxkbmap", "-layout", "us", "-variant", "dvorak"});
  auto owner = own_with_xsel("primary", "typed on dvorak");
  const bool sent = press_until_pushed(20);
  run_ok({"setxkbmap", "-layout", "us"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(app_->pc_clips().front(), "typed on dvorak");
  settle();
  // And back on the first layout.
  auto second = own_with_xsel("primary", "typed on qwerty");
  ASSERT_TRUE(press_until_pushed(20));
  EXPECT_EQ(app_->pc_clips().front(), "typed on qwerty");
}

TEST_F(HotkeyX11, SwitchedOffKeyIsReleased) {
  Settings s = app_->settings();
  s.capture_hotkey_enabled = false;
  ASSERT_TRUE(app_->apply_settings(s));
  sync_hotkey_registration(*registration_, *host_);
  EXPECT_TRUE(log_.has("Ctrl+Alt+Shift+C is switched off"));
  // Another program can grab the combination now.
  auto other = start_x11_hotkey_service();
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE((*other)->register_hotkey(send_selection_hotkey));
}

TEST(HotkeyTaken, OtherClientsGrabGivesTheLine) {
  test::TempDir home;
  test::ScopedEnv env;
  test::use_private_config(env, home);
  auto xvfb = test::Xvfb::start();
  test::LogCapture log;
  // The other client holds the plain combination, or only the one with Num
  // Lock on: either way the key is not ours, and no half of it stays grabbed.
  for (bool with_num_lock : {false, true}) {
    SCOPED_TRACE(with_num_lock ? "Num Lock combination taken" : "plain combination taken");
    log.clear();
    auto opened = x11::Connection::open();
    ASSERT_TRUE(opened) << opened.error();
    std::optional<x11::Connection> conn(std::move(*opened));
    // Keycode 54 is C and Mod2 is Num Lock in Xvfb's default map.
    const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT |
                               (with_num_lock ? XCB_MOD_MASK_2 : 0);
    ASSERT_TRUE(
        x11::check(conn->get(), xcb_grab_key_checked(conn->get(), 1, conn->root(), mods, 54,
                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
    auto [app, rx] = App::create(Config::defaults(), nullptr);
    auto reg = start_hotkey_manager(selection_host_for(app));
    EXPECT_EQ(log.lines(), Strings{"cannot register Ctrl+Alt+Shift+C (another program has grabbed "
                                   "the key combination (BadAccess)); the tray's Send Selection "
                                   "still works"});
    // The half that was granted went back: once the other client lets go,
    // a third one gets the whole combination.
    conn.reset();
    auto third = start_x11_hotkey_service();
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE((*third)->register_hotkey(send_selection_hotkey));
  }
}

// ---------------------------------------------------------------------------
// The worker

TEST_F(SelectionX11, SelectionIsSentUntrimmed) {
  auto primary = own_with_xsel("primary", "  hello  ");
  auto clipboard = own_with_xsel("clipboard", "not this one");
  send_selection_to_phone(*host_);
  EXPECT_TRUE(pushed());
  EXPECT_EQ(app_->pc_clips(), Strings{"  hello  "});
  EXPECT_TRUE(log_.has("kept 9 selected characters for the phone; it gets them when it connects"));
}

TEST_F(SelectionX11, ClipboardStandsInForAnEmptySelection) {
  auto clipboard = own_with_xsel("clipboard", "from the clipboard");
  send_selection_to_phone(*host_);
  EXPECT_TRUE(pushed());
  EXPECT_EQ(app_->pc_clips(), Strings{"from the clipboard"});
  EXPECT_TRUE(
      log_.has("kept 18 clipboard characters for the phone; it gets them when it connects"));
}

TEST_F(SelectionX11, TwoSendsAtOnceRunOnce) {
  // A slow owner keeps the first worker reading.
  auto slow = HostileOwner::start(HostileOwner::Mode::Drip, "PRIMARY");
  auto clipboard = own_with_xsel("clipboard", "one send");
  std::thread first([host = host_] { send_selection_to_phone(*host); });
  while (slow->chunks_sent() == 0) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(app_->selection_busy.load());
  send_selection_to_phone(*host_);
  // The second returned at once: the first is still reading.
  EXPECT_EQ(slow->chunks_sent() < HostileOwner::kDripChunks, true);
  EXPECT_TRUE(app_->selection_busy.load());
  first.join();
  EXPECT_TRUE(pushed());
  EXPECT_EQ(pushes_->load(), 0) << "one push only";
  EXPECT_EQ(app_->pc_clips(), Strings{"one send"});
}

TEST_F(SelectionX11, HostileSelectionOwnerDoesNotHoldTheWorker) {
  SelectionDesktop desktop = SelectionDesktop::system();
  desktop.limits.deadline = 1500ms;
  desktop.limits.max_bytes = std::size_t{1} << 20;
  for (auto mode :
       {HostileOwner::Mode::Endless, HostileOwner::Mode::Oversized, HostileOwner::Mode::Drip}) {
    SCOPED_TRACE(static_cast<int>(mode));
    log_.clear();
    auto owner = HostileOwner::start(mode, "PRIMARY");
    auto clipboard = own_with_xsel("clipboard", "fallback text");
    send_selection_to_phone(*host_, desktop);
    EXPECT_TRUE(pushed());
    EXPECT_EQ(app_->pc_clips().front(), "fallback text");
    EXPECT_TRUE(log_.any_contains(" clipboard characters for the phone"));
    EXPECT_FALSE(owner->exhausted());
  }
}

// ---------------------------------------------------------------------------
// The frontmost application

class ActiveWindow {
 public:
  // A window with `wm_class` (absent: none), made the active one.
  explicit ActiveWindow(std::optional<std::string> wm_class) {
    auto conn = x11::Connection::open();
    if (!conn) throw std::runtime_error(conn.error());
    conn_.emplace(std::move(*conn));
    xcb_connection_t* c = conn_->get();
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_->screen().root_visual, 0, nullptr);
    if (wm_class) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(wm_class->size()), wm_class->data());
    }
    set_active(window_);
  }
  ~ActiveWindow() { set_active(XCB_WINDOW_NONE); }
  void set_active(xcb_window_t w) {
    auto atom = conn_->intern("_NET_ACTIVE_WINDOW");
    if (!atom) throw std::runtime_error(atom.error());
    xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, conn_->root(), *atom, XCB_ATOM_WINDOW,
                        32, 1, &w);
    conn_->sync();
  }

 private:
  std::optional<x11::Connection> conn_;
  xcb_window_t window_ = 0;
};

TEST_F(SelectionX11, FrontmostAppIsTheActiveWindowsClass) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::optional<std::string> wm_class;
    std::string shown;
  };
  const Case cases[] = {
      {"instance and class", "navigator\0Firefox\0"s, "Firefox"},
      {"class only", "Gimp\0"s, "Gimp"},
      {"without the last NUL", "term\0XTerm"s, "XTerm"},
      {"control characters removed", "x\0Evil\x1b[2J\r\nApp\xc2\x85\0"s, "Evil[2JApp"},
      {"no WM_CLASS", std::nullopt, "the frontmost app"},
      {"empty parts only", "\0\0"s, "the frontmost app"},
      {"not UTF-8", "x\0caf\xe9\0"s, "the frontmost app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveWindow window(c.wm_class);
    EXPECT_EQ(frontmost_app_name(), c.shown);
  }
  EXPECT_EQ(frontmost_app_name(), "the frontmost app");  // no active window
}

TEST_F(SelectionX11, NothingToSendNamesTheFrontApp) {
  using namespace std::string_literals;
  ActiveWindow window("editor\0Gedit\0"s);
  send_selection_to_phone(*host_);
  EXPECT_EQ(log_.lines(),
            Strings{"send to phone: no text is selected in Gedit and the clipboard holds none"});
  EXPECT_TRUE(app_->pc_clips().empty());
  EXPECT_EQ(pushes_->load(), 0);
}

}  // namespace
}  // namespace qb
