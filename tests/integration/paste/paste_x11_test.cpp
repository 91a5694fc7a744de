// The paste, the clipboard, the keys, the bell and the cursor check against a
// real X server (Xvfb), with a real GTK entry as the paste target and xclip
// and xsel as the other clipboard parties.
#include <signal.h>
#include <xcb/xfixes.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "focus/text_field_focus.hpp"
#include "hostile_owner.hpp"
#include "paste_queue/paste.hpp"
#include "paste_queue/paste_queue.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "x11/key_injector.hpp"
#include "x11/shared_clipboard.hpp"
#include "x11/xcb_handles.hpp"
#include "x_session.hpp"
#include "xkb_watch.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::HostileOwner;

std::string hex(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::uint64_t rgba_hash(const RgbaImage& img) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::uint8_t b : img.pixels) {
    hash ^= b;
    hash *= 1099511628211ull;
  }
  return hash;
}

RgbaImage test_picture(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 5);
      p[1] = static_cast<std::uint8_t>(y * 7);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 255;  // opaque: GTK's picture keeps the colours of opaque pixels exactly
    }
  }
  return img;
}

// A text owner in the foreground: xsel serves `text` until it is replaced or killed.
std::unique_ptr<Child> own_with_xsel(const std::string& text) {
  auto owner = Child::start({"xsel", "--clipboard", "--input", "--nodetach"});
  owner->write(text);
  owner->close_stdin();
  // xsel owns the selection once it has read its input.
  if (!test::wait_until([&] {
        return test::run({"xclip", "-selection", "clipboard", "-o"}).out == text;
      })) {
    ADD_FAILURE() << "xsel did not take the clipboard";
  }
  return owner;
}

class PasteX11 : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    home_ = new test::TempDir();
    env_ = new test::ScopedEnv();
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      env_->set(v, home_->path().string());
    }
    env_->set("XDG_RUNTIME_DIR", home_->path().string());
    env_->set("NO_AT_BRIDGE", "1");
    env_->set("GSETTINGS_BACKEND", "memory");
    env_->unset("WAYLAND_DISPLAY");
    env_->unset("XDG_SESSION_TYPE");
    xvfb_ = test::Xvfb::start().release();
    window_ = Child::start({QB_GTK_ENTRY}).release();
    auto ready = window_->read_line(30s);
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << (ready ? *ready : "no answer");
  }
  static void TearDownTestSuite() {
    delete window_;
    delete xvfb_;
    delete env_;
    delete home_;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    clear_entry();
  }

  void clear_entry() {
    window_->write("clear\n");
    // The entry reports every change; drain until it reports empty (or is already).
    while (auto line = window_->read_line(300ms)) {
    }
  }

  // Waits for the entry to show `text`; the image lines seen meanwhile are kept.
  bool entry_shows(const std::string& text) {
    const std::string want = "text " + hex(text);
    while (auto line = window_->read_line(60s)) {
      if (*line == want) return true;
      if (line->starts_with("image ")) images_.push_back(*line);
    }
    return false;
  }

  std::string image_line() {
    for (;;) {
      for (auto& l : images_) {
        if (l != "image none") return l;
      }
      auto line = window_->read_line(60s);
      if (!line) return "";
      if (line->starts_with("image ")) images_.push_back(*line);
    }
  }

  static Paster paster() { return Paster(PasteDesktop::system()); }

  static inline test::TempDir* home_ = nullptr;
  static inline test::ScopedEnv* env_ = nullptr;
  static inline test::Xvfb* xvfb_ = nullptr;
  static inline Child* window_ = nullptr;
  std::vector<std::string> images_;
};

TEST_F(PasteX11, TextIsPastedAndThePreviousTextComesBack) {
  auto owner = own_with_xsel("before the paste");
  auto p = paster();
  auto done = p.paste_text("héllo ✓", false, false);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(entry_shows("héllo ✓"));
  EXPECT_EQ(test::run({"xclip", "-selection", "clipboard", "-o"}).out, "before the paste");
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

TEST_F(PasteX11, EmptyClipboardIsEmptyAgain) {
  test::clear_clipboard_owner();
  auto p = paster();
  ASSERT_TRUE(p.paste_text("one line", false, false));
  EXPECT_TRUE(entry_shows("one line"));
  EXPECT_EQ(test::clipboard_owner(), 0u);
  EXPECT_NE(test::run({"xclip", "-selection", "clipboard", "-o"}).exit_code, 0);
}

TEST_F(PasteX11, KeptTextStaysOnTheClipboard) {
  auto p = paster();
  ASSERT_TRUE(p.paste_text("kept", true, false));
  EXPECT_TRUE(entry_shows("kept"));
  EXPECT_EQ(test::run({"xclip", "-selection", "clipboard", "-o"}).out, "kept");
  // Every text form is offered, STRING as Latin-1.
  auto targets = test::run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}).out;
  for (const char* t : {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8", "TIMESTAMP"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  }
  ASSERT_TRUE(p.paste_text("café ✓", true, false));
  EXPECT_EQ(test::run({"xclip", "-selection", "clipboard", "-o", "-t", "STRING"}).out, "caf\xe9 ?");
}

TEST_F(PasteX11, ImageKeepsItsPixels) {
  auto owner = own_with_xsel("text before the image");
  const RgbaImage picture = test_picture(120, 80);
  auto png = encode_png(picture).value();
  auto p = paster();
  auto done = p.paste_image(png, false, false);
  ASSERT_TRUE(done) << done.error().display();
  char want[96];
  std::snprintf(want, sizeof want, "image 120 80 %016llx",
                static_cast<unsigned long long>(rgba_hash(picture)));
  EXPECT_EQ(image_line(), want);
  EXPECT_EQ(test::run({"xclip", "-selection", "clipboard", "-o"}).out, "text before the image");
}

TEST_F(PasteX11, KeptImageIsServedAsPng) {
  const RgbaImage picture = test_picture(300, 200);
  auto p = paster();
  const auto png = encode_png(picture).value();
  ASSERT_TRUE(p.paste_image(png, true, false));
  auto served = test::run({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
  ASSERT_EQ(served.exit_code, 0);
  // A sound plain picture travels as it came, byte for byte.
  EXPECT_TRUE(served.out == std::string(png.begin(), png.end()));
  auto back = decode_png(
      std::span(reinterpret_cast<const std::uint8_t*>(served.out.data()), served.out.size()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, picture);
}

TEST_F(PasteX11, TwoMegabytesTravelInIncrChunksBothWays) {
  std::string big;
  for (int i = 0; big.size() < 2'000'000; ++i) big += "line " + std::to_string(i) + " é✓\n";
  // The size is what is tested here, not the speed: on a loaded machine the
  // other program may stall for seconds between chunks, so this connection
  // and this read wait far longer than the product's defaults.
  // Our side's chunks are held small here whatever the default, so that
  // this stays an incremental transfer.
  SharedClipboard patient(std::make_shared<X11ClipboardConnector>(
      X11ClipboardOptions{.read_timeout = 60s, .send_timeout = 60s, .chunk_bytes = 256 * 1024}));
  ClipboardReadLimits limits;
  limits.deadline = 120s;
  SystemSleeper& sleeper = SystemSleeper::instance();
  // Ours to xclip.
  ASSERT_TRUE(write_clipboard_text(patient, sleeper, big));
  const unsigned ours = test::clipboard_owner();
  auto out = test::run({"xclip", "-selection", "clipboard", "-o"});
  EXPECT_EQ(out.out.size(), big.size());
  EXPECT_TRUE(out.out == big);
  // xclip's to ours, once xclip has read all of its input and taken the clipboard.
  std::string other = big;
  other[0] = 'L';
  auto owner = Child::start({"xclip", "-selection", "clipboard", "-i", "-quiet"});
  owner->write(other);
  owner->close_stdin();
  ASSERT_TRUE(test::wait_until([&] {
    const unsigned now = test::clipboard_owner();
    return now != 0 && now != ours;
  })) << "xclip did not take the clipboard";
  auto read = read_clipboard_text(patient, sleeper, limits);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->size(), other.size());
  EXPECT_TRUE(*read == other);
}

// A write takes the timestamp that was asked for with the read before it;
// when another program took the clipboard after that time, the server ignores
// the ownership, and the write asks for a new time rather than failing.
TEST_F(PasteX11, WriteAfterAnotherProgramTookTheClipboardSinceTheRead) {
  auto ours = open_x11_clipboard().value();
  auto other = open_x11_clipboard().value();
  ASSERT_TRUE(other->write_text("before"));
  ASSERT_EQ(ours->read_text(Selection::Clipboard, ReadBound({})).value(), "before");
  std::this_thread::sleep_for(20ms);  // the server's millisecond clock moves on
  ASSERT_TRUE(other->write_text("taken since the read"));
  auto written = ours->write_text("ours after all");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(test::run({"xclip", "-selection", "clipboard", "-o"}).out, "ours after all");
}

TEST_F(PasteX11, KilledOrStuckOwnerCountsAsEmpty) {
  // A fresh connection with short waits, so the stuck owner costs little time.
  SharedClipboard quick(std::make_shared<X11ClipboardConnector>(
      X11ClipboardOptions{std::chrono::milliseconds(100), std::chrono::milliseconds(1000)}));
  SystemSleeper& sleeper = SystemSleeper::instance();

  auto stuck = own_with_xsel("stuck");
  stuck->signal(SIGSTOP);
  auto read = read_clipboard_text(quick, sleeper);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text,
            "gave up after 5 attempts: Unknown error while interacting with the clipboard: timed "
            "out waiting for the clipboard owner's answer");
  stuck->kill_and_wait(SIGKILL);

  auto killed = own_with_xsel("killed");
  killed->kill_and_wait(SIGKILL);
  test::run({"xclip", "-selection", "clipboard", "-o"});  // a round trip after the kill
  read = read_clipboard_text(quick, sleeper);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().content_not_available);

  // The paste then clears the clipboard afterwards.
  auto p = paster();
  ASSERT_TRUE(p.paste_text("after the owner died", false, false));
  EXPECT_TRUE(entry_shows("after the owner died"));
  EXPECT_EQ(test::clipboard_owner(), 0u);
}

// Owners that would hold a reader for ever or fill its memory: the read stops
// at its byte cap or deadline, the saved clipboard counts as empty, and the
// paste goes ahead.
struct HostileCase {
  const char* name;
  HostileOwner::Mode mode;
  ClipboardReadLimits limits;  // the deadline only ends the drip: the others end at the cap
  ClipboardErrorKind kind;
};
constexpr std::size_t kReadCap = std::size_t{1} << 20;
const HostileCase kHostileCases[] = {
    {"endless INCR", HostileOwner::Mode::Endless, {30s, kReadCap}, ClipboardErrorKind::TooLarge},
    {"a chunk every 0.9 s",
     HostileOwner::Mode::Drip,
     {1500ms, kReadCap},
     ClipboardErrorKind::TimedOut},
    {"one property over the cap",
     HostileOwner::Mode::Oversized,
     {30s, kReadCap},
     ClipboardErrorKind::TooLarge},
};
// What the process may grow by besides the text itself (one chunk, buffers).
constexpr std::size_t kMemoryMargin = std::size_t{16} << 20;
// The slack a loaded machine gets beyond the deadline and the paste's own
// 460 ms. The limit text and the owner outlasting the read show that the
// deadline ended the read; this only catches a read that waited on the owner
// (which never stops), so it can be wide.
constexpr auto kTimeMargin = 30s;

// A clipboard connection whose wait for one step of a read is far above the
// reads' deadlines, so that the deadline or the cap ends a hostile read
// however slow the machine is. It lives to the end of the process, as the
// shared one does: it serves what it put on the clipboard.
SharedClipboard& patient_clipboard() {
  static auto* patient = new SharedClipboard(
      std::make_shared<X11ClipboardConnector>(X11ClipboardOptions{.read_timeout = 60s}));
  return *patient;
}

void check_owner_outlasted_the_read(const HostileOwner& owner, HostileOwner::Mode mode) {
  EXPECT_FALSE(owner.exhausted()) << "the read ended only because the owner stopped";
  if (mode == HostileOwner::Mode::Endless) {
    // The reader stopped asking for chunks at its cap.
    EXPECT_LE(owner.bytes_sent(), kReadCap + 2 * HostileOwner::kChunkBytes);
  }
}

std::string limit_text(const HostileCase& c) {
  return c.kind == ClipboardErrorKind::TooLarge
             ? ClipboardError::too_large(kReadCap).text()
             : ClipboardError::timed_out(c.limits.deadline).text();
}

TEST_F(PasteX11, HostileOwnerCannotHoldUpThePaste) {
  test::LogCapture log;
  for (const auto& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    clear_entry();
    log.clear();
    auto owner = HostileOwner::start(c.mode, "CLIPBOARD");
    Paster p(PasteDesktop{patient_clipboard(),
                          XTestKeyInjector::instance(),
                          X11Bell::instance(),
                          SystemSleeper::instance(),
                          [] { return false; },
                          {},
                          {},
                          c.limits});
    const std::string text = std::string("pasted past ") + c.name;
    test::PeakMemory memory;
    const auto started = std::chrono::steady_clock::now();
    auto done = p.paste_text(text, false, false);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::size_t grew = memory.growth();

    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(entry_shows(text));
    check_owner_outlasted_the_read(*owner, c.mode);
    EXPECT_LT(grew, kReadCap + kMemoryMargin);
    EXPECT_LT(took, c.limits.deadline + 460ms + kTimeMargin);
    EXPECT_EQ(test::clipboard_owner(), 0u) << "cleared afterwards, as an empty clipboard is";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"the previous clipboard was not saved: " + limit_text(c),
                                        fmt::format("pasted {} characters", text.size())}));
  }
}

// The one-shot read that the send-selection worker makes of PRIMARY.
TEST_F(PasteX11, HostileOwnerCannotHoldUpASelectionRead) {
  // A wait for one step far above the read's deadline: on a loaded machine a
  // step of the drip may take longer than the product's second, and the read
  // must end at its deadline or cap, whatever the speed.
  X11ClipboardConnector connector(X11ClipboardOptions{.read_timeout = 60s});
  for (const auto& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    auto owner = HostileOwner::start(c.mode, "PRIMARY");
    test::PeakMemory memory;
    const auto started = std::chrono::steady_clock::now();
    auto read = read_selection_once(connector, Selection::Primary, c.limits);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::size_t grew = memory.growth();

    ASSERT_FALSE(read) << read->size() << " bytes read";
    EXPECT_EQ(read.error().text(), limit_text(c));
    check_owner_outlasted_the_read(*owner, c.mode);
    EXPECT_LT(grew, kReadCap + kMemoryMargin);
    EXPECT_LT(took, c.limits.deadline + kTimeMargin);
  }
}

TEST_F(PasteX11, OneBellBeforeTheFirstKeyPress) {
  test::XkbWatch watch;
  auto p = paster();
  ASSERT_TRUE(p.paste_text("with a beep", true, true));
  EXPECT_TRUE(entry_shows("with a beep"));
  auto events = watch.finish();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "bell");
  EXPECT_EQ(std::count(events.begin(), events.end(), "bell"), 1)
      << ::testing::PrintToString(events);
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(events[1].starts_with("press ")) << ::testing::PrintToString(events);
  EXPECT_TRUE(events.back().starts_with("release ")) << ::testing::PrintToString(events);

  test::XkbWatch quiet;
  ASSERT_TRUE(p.paste_text("no beep", true, false));
  EXPECT_TRUE(entry_shows("with a beepno beep"));
  events = quiet.finish();
  EXPECT_EQ(std::count(events.begin(), events.end(), "bell"), 0);
}

// The real paste operations, telling when each paste has ended (restore included).
class CountedActions final : public PasteActions {
 public:
  FocusState check_text_field_focus() override { return real_->check_text_field_focus(); }
  std::expected<void, PasteError> paste_text(std::string text, bool copy, bool beep) override {
    auto r = real_->paste_text(std::move(text), copy, beep);
    done();
    return r;
  }
  std::expected<void, PasteError> paste_image(std::vector<std::uint8_t> png, bool keep,
                                              bool beep) override {
    auto r = real_->paste_image(std::move(png), keep, beep);
    done();
    return r;
  }
  bool wait_for(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
  }

 private:
  void done() {
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  std::shared_ptr<PasteActions> real_ = system_paste_actions();
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

// The queue task as start-up runs it: a job handed to App ends up in the entry.
TEST_F(PasteX11, QueueTaskPastesWhatAppIsGiven) {
  auto [app, commands] = App::create(Config::defaults(), nullptr);
  auto actions = std::make_shared<CountedActions>();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_paste_queue(app, PasteQueueOptions{actions, {}, 250ms}),
                        boost::asio::detached);
  io.poll();  // the task starts the queue on its own thread
  app->enqueue_paste(PasteText{"through the queue"});
  EXPECT_TRUE(entry_shows("through the queue"));
  ASSERT_TRUE(actions->wait_for(1, 10s));  // the old clipboard is back, the keys are up
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

// The kept XTest connection follows a keyboard map that changes between two
// pastes: keys read from the old map would press the wrong keys (Dvorak puts
// "v" where "." was; swapping Control and Caps Lock moves Control_L).
TEST_F(PasteX11, KeptKeyConnectionFollowsAChangedKeyboardMap) {
  const std::vector<std::string> plain{"setxkbmap", "-layout", "us", "-variant", "", "-option", ""};
  struct Case {
    const char* name;
    std::vector<std::string> setxkbmap;
  };
  const Case cases[] = {
      {"v moves (Dvorak)", {"setxkbmap", "-layout", "us", "-variant", "dvorak", "-option", ""}},
      {"Control moves (ctrl:swapcaps)",
       {"setxkbmap", "-layout", "us", "-variant", "", "-option", "ctrl:swapcaps"}},
  };
  auto p = paster();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test::run(plain).exit_code, 0);
    clear_entry();
    ASSERT_TRUE(p.paste_text("first ", true, false));  // the connection keeps the plain map's keys
    ASSERT_TRUE(entry_shows("first "));
    // setxkbmap returns once the server has the new map and has told every
    // client, the kept connection included.
    ASSERT_EQ(test::run(c.setxkbmap).exit_code, 0);
    ASSERT_TRUE(p.paste_text("second", true, false));
    EXPECT_TRUE(entry_shows("first second"));
    EXPECT_EQ(test::keys_down(), std::vector<int>{});
  }
  EXPECT_EQ(test::run(plain).exit_code, 0);
}

TEST_F(PasteX11, KeysHeldWhenASessionEndsAreReleased) {
  {
    auto session = XTestKeyInjector::instance().open();
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->press(Key::ControlL));
    ASSERT_TRUE((*session)->press(Key::V));
    EXPECT_EQ(test::keys_down().size(), 2u);
  }  // ended without a single release
  EXPECT_EQ(test::keys_down(), std::vector<int>{});
}

TEST_F(PasteX11, NoDisplayIsAKeyboardError) {
  test::ScopedEnv env;
  env.unset("DISPLAY");
  auto p = paster();
  EXPECT_EQ(p.simulate_paste_keystroke().error().display(),
            "keyboard: cannot open an input device: DISPLAY is not set");
}

TEST_F(PasteX11, CursorNameTable) {
  auto conn = x11::Connection::open().value();
  xcb_connection_t* c = conn.get();
  ASSERT_TRUE(
      x11::wait_reply(c, xcb_xfixes_query_version(c, 2, 0), xcb_xfixes_query_version_reply));
  // A window over the whole screen, on top, with the pointer in it.
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t override_redirect = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn.root(), 0, 0, 1024, 768, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                    &override_redirect);
  xcb_map_window(c, w);
  xcb_warp_pointer(c, XCB_NONE, conn.root(), 0, 0, 0, 0, 500, 400);
  const xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");

  struct Case {
    std::optional<std::string> name;
    FocusState expected;
  };
  const Case cases[] = {
      {"xterm", FocusState::TextField},     {"text", FocusState::TextField},
      {"ibeam", FocusState::TextField},     {"Xterm", FocusState::Unknown},
      {"text-cursor", FocusState::Unknown}, {"left_ptr", FocusState::Unknown},
      {"hand2", FocusState::Unknown},       {std::nullopt, FocusState::Unknown},
  };
  for (const auto& cs : cases) {
    const xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_glyph_cursor(c, cursor, font, font, 152, 153, 0, 0, 0, 0xffff, 0xffff, 0xffff);
    if (cs.name) {
      xcb_xfixes_set_cursor_name(c, cursor, static_cast<std::uint16_t>(cs.name->size()),
                                 cs.name->data());
    }
    xcb_change_window_attributes(c, w, XCB_CW_CURSOR, &cursor);
    ASSERT_TRUE(conn.sync());
    EXPECT_EQ(check_text_field_focus(), cs.expected) << cs.name.value_or("(no name)");
    xcb_free_cursor(c, cursor);
  }
  xcb_destroy_window(c, w);
  conn.sync();
}

}  // namespace
}  // namespace qb
