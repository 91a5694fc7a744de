// Paste latency and the photo-to-clipboard cost, under a private Xvfb.
//
//   paste_bench latency [N [R]]  time from a PasteJob sent to the queue to the
//                             V key press arriving at the focused window, over
//                             N pastes (default 300) in each of R rounds
//                             (default 3), next to xclip + xdotool doing the
//                             same; run it under taskset (bench/paste/run.sh)
//   paste_bench ours [N [R]]  our paths alone (for strace -f -c)
//   paste_bench photo [N]     a 12-megapixel photo PNG from the paste job to
//                             xclip having fetched all of it, N times (default
//                             3), next to xclip serving the same bytes; a
//                             synthetic picture and a real photograph
//
// The fixed waits of the paste (key gaps, the restore delay) are set to 0:
// they are behaviour, not cost.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <optional>

#include "core/channels.hpp"
#include "core/log.hpp"
#include "integration/paste/x_session.hpp"
#include "paste_queue/paste.hpp"
#include "paste_queue/paste_queue.hpp"
#include "support/bench_report.hpp"
#include "x11/shared_clipboard.hpp"
#include "x11/xcb_handles.hpp"

extern char** environ;

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class NoSleep final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds) override {}
};

// Clock stamps along one paste, so the bench can say where the time goes.
struct Stamps {
  std::atomic<Clock::time_point> sent{}, queue_woke{}, decided{}, on_pool{}, save_begin{},
      save_end{}, write_begin{}, write_end{}, keys_begin{}, keys_open{}, pressed{};
};

// Notes when the Control press has been processed by the server (the press
// is a checked request: it returns after the server's answer).
class TimedKeys final : public KeyInjector {
 public:
  TimedKeys(KeyInjector& inner, Stamps& stamps) : inner_(inner), stamps_(stamps) {}
  std::expected<std::unique_ptr<KeySession>, std::string> open() override {
    stamps_.keys_begin = Clock::now();
    auto s = inner_.open();
    stamps_.keys_open = Clock::now();
    if (!s) return s;
    return std::make_unique<Session>(std::move(*s), stamps_);
  }

 private:
  class Session final : public KeySession {
   public:
    Session(std::unique_ptr<KeySession> s, Stamps& stamps) : s_(std::move(s)), stamps_(stamps) {}
    std::expected<void, std::string> press(Key key) override {
      auto r = s_->press(key);
      if (key == Key::ControlL) stamps_.pressed = Clock::now();
      return r;
    }
    std::expected<void, std::string> release(Key key) override { return s_->release(key); }

   private:
    std::unique_ptr<KeySession> s_;
    Stamps& stamps_;
  };
  KeyInjector& inner_;
  Stamps& stamps_;
};

// The real X11 clipboard with a stamp around saving the old text and writing the new one.
class TimedClipboard final : public Clipboard {
 public:
  TimedClipboard(std::unique_ptr<Clipboard> inner, Stamps& stamps)
      : inner_(std::move(inner)), stamps_(stamps) {}
  std::expected<std::string, ClipboardError> read_text(Selection which,
                                                       const ReadBound& bound) override {
    const auto begin = Clock::now();
    auto r = inner_->read_text(which, bound);
    stamps_.save_begin = begin;
    stamps_.save_end = Clock::now();
    return r;
  }
  std::expected<void, ClipboardError> write_text(std::string text) override {
    const auto begin = Clock::now();
    auto r = inner_->write_text(std::move(text));
    // The paste's own write, not the restore after the key press.
    if (stamps_.pressed.load() < stamps_.on_pool.load()) {
      stamps_.write_begin = begin;
      stamps_.write_end = Clock::now();
    }
    return r;
  }
  std::expected<void, ClipboardError> write_image(const RgbaImage& image) override {
    return inner_->write_image(image);
  }
  std::expected<void, ClipboardError> write_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) override {
    return inner_->write_png(std::move(png));
  }
  std::expected<void, ClipboardError> clear() override { return inner_->clear(); }

 private:
  std::unique_ptr<Clipboard> inner_;
  Stamps& stamps_;
};

class TimedConnector final : public ClipboardConnector {
 public:
  explicit TimedConnector(Stamps& stamps) : stamps_(stamps) {}
  std::expected<std::unique_ptr<Clipboard>, ClipboardError> connect() override {
    auto c = open_x11_clipboard();
    if (!c) return c;
    return std::make_unique<TimedClipboard>(std::move(*c), stamps_);
  }

 private:
  Stamps& stamps_;
};

class BenchActions final : public PasteActions {
 public:
  BenchActions(Paster& p, Stamps& stamps) : p_(p), stamps_(stamps) {}
  FocusState check_text_field_focus() override { return FocusState::Unknown; }
  std::expected<void, PasteError> paste_text(std::string t, bool copy, bool beep) override {
    stamps_.on_pool = Clock::now();
    auto r = p_.paste_text(std::move(t), copy, beep);
    done_.fetch_add(1);
    done_.notify_all();
    return r;
  }
  std::expected<void, PasteError> paste_image(std::vector<std::uint8_t>, bool, bool) override {
    return {};
  }
  void wait_done(int n) {
    for (int v = done_.load(); v < n; v = done_.load()) done_.wait(v);
  }

 private:
  Paster& p_;
  Stamps& stamps_;
  std::atomic<int> done_{0};
};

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
void print(const char* name, const Stats& s) {
  std::printf("%-44s p50 %9.1f us   p99 %9.1f us   mean %9.1f us\n", name, s.p50, s.p99, s.mean);
}

// Where the time of one paste goes, from the job sent to the Control press.
struct Segments {
  std::vector<double> total, queue_wake, queue_work, pool_hop, save, between, write, keys_open,
      press;
};

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// The window that has the keyboard focus, on a client of its own: the end
// point of every path is the V key press arriving there, as it would at the
// user's text field. Its thread sleeps in XCB until an event comes.
class FocusedWindow {
 public:
  FocusedWindow() {
    auto conn = x11::Connection::open();
    if (!conn) fail("cannot open the display: " + conn.error());
    conn_.emplace(std::move(*conn));
    xcb_connection_t* c = conn_->get();
    stop_atom_ = conn_->intern("QB_BENCH_STOP").value_or(XCB_NONE);
    window_ = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn_->root(), 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &mask);
    xcb_map_window(c, window_);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    auto focus = x11::wait_reply(c, xcb_get_input_focus(c), xcb_get_input_focus_reply);
    if (!focus || (*focus)->focus != window_) fail("the bench window did not get the focus");
    v_code_ = keycode_of(c, 'v');
    if (v_code_ == 0) fail("no key produces v");
    thread_ = std::thread([this] { run(); });
  }
  ~FocusedWindow() {
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = window_;
    stop.type = stop_atom_;
    xcb_send_event(conn_->get(), 0, window_, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&stop));
    xcb_flush(conn_->get());
    thread_.join();
  }
  std::uint64_t presses() {
    std::lock_guard lock(mu_);
    return presses_;
  }
  // When press number `n` of V arrived (waits for it, 10 s at most).
  Clock::time_point wait_press(std::uint64_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return presses_ >= n; })) {
      fail("the V key press did not reach the focused window");
    }
    return last_;
  }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  }
  static xcb_keycode_t keycode_of(xcb_connection_t* c, xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = x11::wait_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        xcb_get_keyboard_mapping_reply);
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map->get());
    const int per = (*map)->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
      if (syms[k * per] == sym) return static_cast<xcb_keycode_t>(setup->min_keycode + k);
    }
    return 0;
  }
  void run() {
    while (x11::Event ev{xcb_wait_for_event(conn_->get())}) {
      const std::uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) return;
      if (type != XCB_KEY_PRESS) continue;
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
      if (key->detail != v_code_) continue;
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      last_ = now;
      ++presses_;
      cv_.notify_all();
    }
  }

  std::optional<x11::Connection> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t stop_atom_ = XCB_NONE;
  xcb_keycode_t v_code_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t presses_ = 0;
  Clock::time_point last_{};
  std::thread thread_;
};

// The process's CPU time and context switches, to give the cost per paste.
struct Usage {
  double cpu_us = 0;
  double switches = 0;
};
Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

struct PathResult {
  std::vector<double> total;  // job sent -> V press at the focused window, µs
  Segments seg;
  double cpu_us_per_paste = 0;    // this process, every thread
  double switches_per_paste = 0;  // this process, every thread
};

// Pastes through the real queue task with the real X11 clipboard and XTest.
// `other_owner`: before each paste another client takes the clipboard, so the
// save needs a round trip to it (the usual case on a desktop).
PathResult queue_latency(int n, bool other_owner, FocusedWindow& focus) {
  NoSleep no_sleep;
  Stamps st;
  TimedKeys keys(XTestKeyInjector::instance(), st);
  SharedClipboard clipboard(std::make_shared<TimedConnector>(st));
  Paster paster(PasteDesktop{clipboard, keys, X11Bell::instance(), no_sleep, [] { return false; },
                             ImageLimits{}, PasteTimings{0ms, 0ms}});
  auto actions = std::make_shared<BenchActions>(paster, st);
  auto other = open_x11_clipboard().value();

  auto [tx, rx] = make_unbounded_queue<PasteJob>();
  boost::asio::io_context io;
  PasteQueueHost host{[&st] {
                        // The first look at the settings is the queue's first step after waking.
                        const auto now = Clock::now();
                        if (st.queue_woke.load() < st.sent.load()) st.queue_woke = now;
                        st.decided = now;
                        return PasteSettings{.wait_for_text_field = false,
                                             .copy_to_clipboard = false,
                                             .keep_image_on_clipboard = false,
                                             .beep_on_paste = false};
                      },
                      [](std::uint64_t) {}};
  boost::asio::co_spawn(io, run_paste_queue_loop(std::move(rx), host, {actions, {}, 250ms}),
                        boost::asio::detached);
  std::thread loop([&io] { io.run(); });

  PathResult out;
  Segments& seg = out.seg;
  Usage before{};
  for (int i = 0; i < n + 20; ++i) {
    if (other_owner) (void)other->write_text("held by another program " + std::to_string(i));
    std::this_thread::sleep_for(1ms);  // the queue is idle, waiting for a job
    if (i == 20) before = usage_now();
    const std::uint64_t press = focus.presses() + 1;
    st.sent = Clock::now();
    tx.send(PasteText{"héllo ✓ " + std::to_string(i)});
    const auto arrived = focus.wait_press(press);
    actions->wait_done(i + 1);
    if (i < 20) continue;  // the first ones warm up connections and caches
    out.total.push_back(us_between(st.sent, arrived));
    seg.total.push_back(us_between(st.sent, st.pressed));
    seg.queue_wake.push_back(us_between(st.sent, st.queue_woke));
    seg.pool_hop.push_back(us_between(st.decided, st.on_pool));
    seg.queue_work.push_back(us_between(st.queue_woke, st.decided));
    seg.save.push_back(us_between(st.save_begin, st.save_end));
    seg.between.push_back(us_between(st.on_pool, st.save_begin) +
                          us_between(st.save_end, st.write_begin) +
                          us_between(st.write_end, st.keys_begin));
    seg.write.push_back(us_between(st.write_begin, st.write_end));
    seg.keys_open.push_back(us_between(st.keys_begin, st.keys_open));
    seg.press.push_back(us_between(st.keys_open, st.pressed));
  }
  const Usage after = usage_now();
  // The sleeps between pastes cost no CPU; the 1 ms idle wait is no wake-up
  // of ours but the harness's own, counted here as one switch per paste.
  out.cpu_us_per_paste = (after.cpu_us - before.cpu_us) / n;
  out.switches_per_paste = (after.switches - before.switches) / n;
  { auto drop = std::move(tx); }
  loop.join();
  return out;
}

void print_segments(const Segments& s) {
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "    p50 of each step (us): queue wake %.1f, queue's choice %.1f, pool hop %.1f, save old "
      "%.1f, write + own "
      "%.1f, key session %.1f, Ctrl press %.1f, rest %.1f; job -> Ctrl press processed %.1f\n",
      p50(s.queue_wake), p50(s.queue_work), p50(s.pool_hop), p50(s.save), p50(s.write),
      p50(s.keys_open), p50(s.press), p50(s.between), p50(s.total));
}

PathResult xclip_xdotool_latency(int n, FocusedWindow& focus) {
  PathResult out;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t press = focus.presses() + 1;
    const auto start = Clock::now();
    test::run({"xclip", "-selection", "clipboard"}, "héllo ✓ " + std::to_string(i));
    // No sleep between the key events, as ours: the like-for-like baseline.
    test::run({"xdotool", "key", "--delay", "0", "ctrl+v"});
    const auto arrived = focus.wait_press(press);
    out.total.push_back(us_between(start, arrived));
  }
  return out;
}

// Three rounds (or `rounds`) of n pastes on each path, the order of the paths
// turned in each round; the ratios are taken within a round.
int latency(int n, int rounds, bool with_baseline) {
  const char* cpus = std::getenv("QB_BENCH_CPUS_NOTE");
  bench::Report report(std::string("paste latency, job -> V press at the focused window") +
                       (cpus ? std::string(" (") + cpus + ")" : std::string()));
  FocusedWindow focus;
  std::vector<double> own_p50, other_p50, base_p50, own_p99, other_p99, base_p99, own_cpu,
      other_cpu, own_sw, other_sw;
  for (int r = 0; r < rounds; ++r) {
    PathResult own, others, base;
    auto run_ours = [&] {
      own = queue_latency(n, false, focus);
      others = queue_latency(n, true, focus);
    };
    if (r % 2 == 0) {
      run_ours();
      if (with_baseline) base = xclip_xdotool_latency(n, focus);
    } else {
      if (with_baseline) base = xclip_xdotool_latency(n, focus);
      run_ours();
    }
    std::printf("round %d (load %s):\n", r + 1, bench::load_average().c_str());
    print("  queue -> V press, clipboard ours before", stats(own.total));
    print_segments(own.seg);
    std::printf("    CPU %.0f us and %.1f context switches per paste (whole process)\n",
                own.cpu_us_per_paste, own.switches_per_paste);
    print("  queue -> V press, clipboard another's before", stats(others.total));
    print_segments(others.seg);
    std::printf("    CPU %.0f us and %.1f context switches per paste (whole process)\n",
                others.cpu_us_per_paste, others.switches_per_paste);
    if (with_baseline) print("  xclip; xdotool key --delay 0 ctrl+v -> V press", stats(base.total));
    std::fflush(stdout);
    own_p50.push_back(bench::percentile(own.total, 0.5) / 1000);
    other_p50.push_back(bench::percentile(others.total, 0.5) / 1000);
    own_p99.push_back(bench::percentile(own.total, 0.99) / 1000);
    other_p99.push_back(bench::percentile(others.total, 0.99) / 1000);
    own_cpu.push_back(own.cpu_us_per_paste);
    other_cpu.push_back(others.cpu_us_per_paste);
    own_sw.push_back(own.switches_per_paste);
    other_sw.push_back(others.switches_per_paste);
    if (with_baseline) {
      base_p50.push_back(bench::percentile(base.total, 0.5) / 1000);
      base_p99.push_back(bench::percentile(base.total, 0.99) / 1000);
    }
  }
  report.add("p50, clipboard ours before", "ms", own_p50, base_p50);
  report.add("p50, another program's clipboard before", "ms", other_p50, base_p50);
  report.add("p99, clipboard ours before", "ms", own_p99, base_p99);
  report.add("p99, another program's clipboard before", "ms", other_p99, base_p99);
  if (with_baseline) report.add("p50, xclip + xdotool (the baseline itself)", "ms", base_p50);
  report.add("CPU per paste, ours before (process)", "us", own_cpu);
  report.add("CPU per paste, another's before (process)", "us", other_cpu);
  report.add("context switches per paste, ours before", "", own_sw);
  report.add("context switches per paste, another's before", "", other_sw);
  if (with_baseline) {
    report.note("xclip -selection clipboard (text on stdin), then xdotool key --delay 0 ctrl+v");
  }
  report.print();
  return 0;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A PNG the way a browser canvas writes it (RGBA, zlib's default level), as
// the phone page sends a photo.
std::vector<std::uint8_t> canvas_png(const RgbaImage& img) {
  png_image desc;
  std::memset(&desc, 0, sizeof desc);
  desc.version = PNG_IMAGE_VERSION;
  desc.width = img.width;
  desc.height = img.height;
  desc.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(desc);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&desc, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "encoding the photo failed: %s\n", desc.message);
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// Sensor-like noise: a camera's picture never has two equal neighbours for long.
void add_noise(RgbaImage& img, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      img.pixels[i + c] =
          static_cast<std::uint8_t>(std::clamp(img.pixels[i + c] + noise(rng), 0, 255));
    }
  }
}

// A 4000x3000 picture with smooth shapes and sensor-like noise.
std::vector<std::uint8_t> synthetic_photo() {
  const std::uint32_t w = 4000, h = 3000;
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(((x / 300 + y / 300) % 2) * 90 + 60);
      p[3] = 255;
    }
  }
  add_noise(img, 7);
  return canvas_png(img);
}

// A real photograph (Debian's mate-backgrounds: a 2560x1920 camera picture of
// a storm over a road, GPL-2+), scaled to 4000x3000 as a 12 MP phone camera
// takes it, with sensor-like noise. Empty when the package is not installed.
constexpr const char* kPhotoPath = "/usr/share/backgrounds/mate/nature/Storm.jpg";
std::vector<std::uint8_t> real_photo() {
  GError* error = nullptr;
  GdkPixbuf* scaled = gdk_pixbuf_new_from_file_at_scale(kPhotoPath, 4000, 3000, FALSE, &error);
  if (!scaled) {
    if (error) g_error_free(error);
    return {};
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  g_object_unref(scaled);
  const auto w = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  const auto h = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(&img.pixels[std::size_t{y} * w * 4], px + std::size_t{y} * stride,
                std::size_t{w} * 4);
  }
  g_object_unref(rgba);
  add_noise(img, 11);
  return canvas_png(img);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// xclip fetching CLIPBOARD as image/png into /dev/null: only the receiving
// program's own work.
std::size_t fetch_to_null() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"xclip", "-selection", "clipboard", "-o", "-t", "image/png", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    std::fprintf(stderr, "cannot start xclip\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

// xclip fetching into a pipe that this process reads (how a script takes it).
std::size_t fetch_to_pipe() {
  return test::run({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}).out.size();
}

struct MinMedMax {
  double min, med, max;
};
MinMedMax spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
void print_row(const char* name, const MinMedMax& m, const MinMedMax* base = nullptr) {
  std::printf("  %-52s %8.1f %8.1f %8.1f ms", name, m.min, m.med, m.max);
  if (base) std::printf("   %.2fx the baseline's median", m.med / base->med);
  std::printf("\n");
}

// One photo's whole road, `reps` times each, side by side with xclip as the
// owner of the same bytes.
void photo_road(const char* name, const std::vector<std::uint8_t>& png, int reps) {
  std::printf("%s: %zu bytes of PNG\n", name, png.size());
  NoSleep no_sleep;
  SharedClipboard shared(std::make_shared<X11ClipboardConnector>());
  Paster paster(PasteDesktop{shared, XTestKeyInjector::instance(), X11Bell::instance(), no_sleep,
                             [] { return false; }, ImageLimits{}, PasteTimings{0ms, 0ms}});
  std::vector<double> check, paste, road_null, road_pipe, base_null, base_pipe, cpu;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    const double cpu0 = thread_cpu_ms();
    if (!check_png_as_is(png).value_or(false)) {
      std::fprintf(stderr, "the photo is not offered as it is\n");
      std::exit(1);
    }
    cpu.push_back(thread_cpu_ms() - cpu0);
    check.push_back(ms_since(t0));

    for (auto* road : {&road_null, &road_pipe}) {
      auto job = png;
      t0 = Clock::now();
      if (!paster.paste_image(std::move(job), true, false)) std::exit(1);
      if (road == &road_null) paste.push_back(ms_since(t0));
      const std::size_t got = road == &road_null ? fetch_to_null() : fetch_to_pipe();
      road->push_back(ms_since(t0));
      if (got == 0 || (road == &road_pipe && got != png.size())) {
        std::fprintf(stderr, "xclip did not fetch the whole photo\n");
        std::exit(1);
      }
    }

    // The baseline: the picture checked as ours must check it (a program
    // that puts a photo from elsewhere on the clipboard has to know it is
    // sound), then xclip owns the same bytes and xclip fetches them.
    t0 = Clock::now();
    if (!check_png_as_is(png).value_or(false)) std::exit(1);
    const double base_decode = ms_since(t0);
    auto owner =
        test::Child::start({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", "-quiet"});
    owner->write(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    owner->close_stdin();
    const unsigned ours = test::clipboard_owner();
    for (int w = 0; w < 3000 && test::clipboard_owner() == ours; ++w) {
      std::this_thread::sleep_for(1ms);  // xclip takes the selection once its input has ended
    }
    t0 = Clock::now();
    fetch_to_null();
    base_null.push_back(base_decode + ms_since(t0));
    t0 = Clock::now();
    const std::size_t got = fetch_to_pipe();
    base_pipe.push_back(base_decode + ms_since(t0));
    if (got != png.size()) {
      std::fprintf(stderr, "xclip as owner served %zu bytes\n", got);
      std::exit(1);
    }
  }
  const auto bn = spread(base_null), bp = spread(base_pipe);
  std::printf("  %-52s %8s %8s %8s\n", "(min / median / max)", "min", "median", "max");
  print_row("check_png_as_is", spread(check));
  print_row("  its CPU time", spread(cpu));
  print_row("paste_image (check, offer, Ctrl+V)", spread(paste));
  print_row("job -> xclip -o > /dev/null has it all", spread(road_null), &bn);
  print_row("job -> xclip -o | this process has it all", spread(road_pipe), &bp);
  print_row("baseline: check, xclip owns it, xclip -o > /dev/null", bn);
  print_row("baseline: check, xclip owns it, xclip -o | this process", bp);
}

int photo(int reps) {
  const long before = peak_rss_kib();
  photo_road("synthetic 4000x3000", synthetic_photo(), reps);
  auto real = real_photo();
  if (real.empty()) {
    std::printf(
        "real photograph: %s is missing; install Debian's mate-backgrounds "
        "(QB_BENCH_DEPS=1 scripts/install-deps.sh)\n",
        kPhotoPath);
  } else {
    photo_road("real photograph (Storm.jpg) 4000x3000", real, reps);
  }
  std::printf("peak RSS rise: %ld MiB\n", (peak_rss_kib() - before) / 1024);
  return 0;
}

}  // namespace
}  // namespace qb

int main(int argc, char** argv) {
  qb::set_console_threshold(qb::kLevelCritical);  // no "pasted" line per paste
  auto x = qb::test::Xvfb::start();
  const std::string mode = argc > 1 ? argv[1] : "latency";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (mode == "photo") return qb::photo(n > 0 ? n : 3);
  // "ours": our two paths alone, for counting system calls (strace -f -c).
  return qb::latency(n > 0 ? n : 300, rounds > 0 ? rounds : 3, mode != "ours");
}
