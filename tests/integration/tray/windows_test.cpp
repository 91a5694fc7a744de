// The dashboard and pairing windows under Xvfb, each shown by its own
// process: the real program started in its window mode, with a real web
// view. The pages come from a small loopback server of the test; what they
// fetch back tells the test that they ran, and the order of their messages
// is the order in which the window's handler sees them.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/status.hpp"
#include "dashboard/connect_url.hpp"
#include "dashboard/dashboard_pages.hpp"
#include "dashboard/qr_svg.hpp"
#include "integration/paste/x_session.hpp"
#include "support/canned_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/ui_host_stub.hpp"
#include "ui/windows.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Runs the main context until `done` holds; false when the deadline passed.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (!done()) std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct ProcEntry {
  int ppid = 0;
  char state = 0;
  std::string name;
};

std::map<int, ProcEntry> processes() {
  std::map<int, ProcEntry> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcEntry e;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &e.state, &e.ppid) != 2) continue;
    e.name = text.substr(open + 1, close - open - 1);
    all[std::stoi(pid)] = e;
  }
  return all;
}

// The web processes below this one (through the window's process, and a
// sandbox launcher where there is one).
std::vector<int> web_processes() {
  auto all = processes();
  std::vector<int> found;
  for (const auto& [pid, e] : all) {
    if (e.state == 'Z' || !e.name.starts_with("WebKitWebProces")) continue;
    for (int up = e.ppid; up > 1; up = all.count(up) ? all[up].ppid : 0) {
      if (up == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// True while `pid` runs (a zombie has ended).
bool running(pid_t pid) {
  auto all = processes();
  auto e = all.find(pid);
  return e != all.end() && e->second.state != 'Z';
}

bool maps_webkit(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), {});
  return text.find("libwebkit2gtk") != std::string::npos;
}

// A few direct X requests: the test's view of the windows on the screen.
class XView {
 public:
  XView() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XView() { xcb_disconnect(c_); }

  // The top-level window with this title, or 0.
  xcb_window_t find(std::string_view title) {
    xcb_window_t found = 0;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return 0;
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      // The toolkit's own hidden windows may carry the title too.
      auto* attrs =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr);
      bool shown = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (!shown) continue;
      auto* reply = xcb_get_property_reply(
          c_,
          xcb_get_property(c_, 0, children[i], atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 256),
          nullptr);
      if (!reply) continue;
      std::string t(static_cast<const char*>(xcb_get_property_value(reply)),
                    xcb_get_property_value_length(reply));
      std::free(reply);
      if (t == title) found = children[i];
    }
    std::free(tree);
    return found;
  }

  struct Size {
    int width = 0, height = 0;
  };
  Size size(xcb_window_t w) {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    if (!g) return {};
    Size s{g->width, g->height};
    std::free(g);
    return s;
  }

  // The pixel at (x, y) of the window as the screen shows it: 0xRRGGBB, or -1.
  long pixel(xcb_window_t w, int x, int y) {
    auto* img = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, x, y, 1, 1, ~0u), nullptr);
    if (!img) return -1;
    long value = -1;
    if (xcb_get_image_data_length(img) >= 4) {
      const std::uint8_t* d = xcb_get_image_data(img);  // 24-bit depth: B, G, R, pad
      value = (long{d[2]} << 16) | (long{d[1]} << 8) | d[0];
    }
    std::free(img);
    return value;
  }

  // Asks the window to close, as a window manager's close button does.
  void request_close(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
};

class FixedTheme : public ThemeWatch {
 public:
  explicit FixedTheme(bool dark) : dark_(dark) {}
  bool prefers_dark() const override { return dark_; }

 private:
  bool dark_;
};

// The page's own colours for each scheme, unlike the window's backgrounds.
constexpr long kPageLight = 0xfafafa;
constexpr long kPageDark = 0x0a3c1e;
constexpr std::string_view kSchemePage =
    "<!doctype html><style>html, body { margin: 0; height: 100%; background: #fafafa }"
    "@media (prefers-color-scheme: dark) { html, body { background: #0a3c1e } }</style>"
    "<script>fetch('/loaded?ipc=' + typeof window.ipc + '&flag=' +"
    " typeof window.quillboardPairingWindow + '&dark=' +"
    " matchMedia('(prefers-color-scheme: dark)').matches);"
    "requestAnimationFrame(() => requestAnimationFrame(() => fetch('/painted')));</script>";

class WindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The window processes inherit this: no accessibility bus, no session
    // bus, and the web views' data in a folder of the test.
    home_ = new test::TempDir();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_GL", "disable", 1);
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    xvfb_ = test::Xvfb::start().release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete home_;
  }

  // The host as the windows see it: the loopback port, the count of open
  // windows, and the loop's part: record the event and close the pairing
  // window on the next turn of the loop, as the real queue does.
  void make_ui_host(std::uint16_t port) {
    struct Host final : test::UiHostStub {
      WindowsTest& t;
      std::uint16_t port;
      Host(WindowsTest& test, std::uint16_t p) : t(test), port(p) {}
      std::uint16_t dashboard_port() const override { return port; }
      std::string dashboard_url() const override {
        return fmt::format("http://127.0.0.1:{}/", port);
      }
      LinkState link() const override { return LinkState::starting(); }
      void set_open_windows(std::uint32_t n) const override { t.open_windows_ = n; }
      void post_ui(UiEvent e) const override {
        t.events_.push_back(e);
        if (e == UiEvent::ClosePairing) {
          g_idle_add(
              [](gpointer self) {
                static_cast<WindowsTest*>(self)->host_->close(WindowKind::Pairing);
                return G_SOURCE_REMOVE;
              },
              &t);
        }
      }
    };
    open_windows_ = 0;
    ui_ = std::make_shared<const Host>(*this, port);
  }

  void make_host(const ThemeWatch* theme, std::string program = QB_PROGRAM) {
    host_ = std::make_unique<WindowHost>(ui_, nullptr, theme, std::move(program));
  }

  static test::TempDir* home_;
  static test::Xvfb* xvfb_;
  std::shared_ptr<const UiHost> ui_;
  std::uint32_t open_windows_ = 0;  // what the host was told last
  std::vector<UiEvent> events_;     // main thread only
  std::unique_ptr<WindowHost> host_;
  test::LogCapture log_;
};

test::TempDir* WindowsTest::home_ = nullptr;
test::Xvfb* WindowsTest::xvfb_ = nullptr;

TEST_F(WindowsTest, TheWindowsProcessShowsThePageInTheDesktopsSchemeAndEndsWithTheWindow) {
  // Dark and light desktop: the page's prefers-color-scheme follows, so what
  // it paints is its own colour for that scheme.
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    test::CannedHttpServer server;
    server.set_page("/", std::string(kSchemePage));
    make_ui_host(server.port());
    FixedTheme theme(dark);
    make_host(&theme);
    std::size_t opened_before = log_.count("quillBOARD window opened");

    host_->open(WindowKind::Dashboard);
    pid_t child = host_->window_process(WindowKind::Dashboard);
    ASSERT_GT(child, 0);
    EXPECT_EQ(open_windows_, 1u);
    std::string loaded =
        std::string("/loaded?ipc=object&flag=undefined&dark=") + (dark ? "true" : "false");
    ASSERT_TRUE(pump_until([&] { return server.hits(loaded) > 0 && server.hits("/painted") > 0; }))
        << "the dashboard page did not run in the window; requests: " << server.seen();
    ASSERT_TRUE(pump_until([&] { return log_.count("quillBOARD window opened") > opened_before; }));

    // The web engine lives in the window's process, never in this one.
    EXPECT_TRUE(maps_webkit(child));
    EXPECT_FALSE(maps_webkit(::getpid()));

    // A screenshot's pixel in the middle of the page.
    XView x;
    xcb_window_t w = 0;
    ASSERT_TRUE(pump_until([&] { return (w = x.find("quillBOARD")) != 0; }));
    auto size = x.size(w);
    EXPECT_EQ(size.width, 860);
    EXPECT_EQ(size.height, 640);
    long want = dark ? kPageDark : kPageLight;
    long seen = -1;
    EXPECT_TRUE(pump_until(
        [&] { return (seen = x.pixel(w, size.width / 2, size.height / 2)) == want; }, 20s))
        << std::hex << "page background 0x" << seen << ", wanted 0x" << want;

    // A second open raises the same window.
    host_->open(WindowKind::Dashboard);
    EXPECT_EQ(host_->window_process(WindowKind::Dashboard), child);
    EXPECT_EQ(host_->open_count(), 1u);

    std::vector<int> web;
    ASSERT_TRUE(pump_until([&] { return !(web = web_processes()).empty(); }));

    // The user closes it: forgotten, counted, and its process and web
    // process end.
    x.request_close(w);
    ASSERT_TRUE(pump_until([&] { return host_->open_count() == 0; }));
    EXPECT_EQ(open_windows_, 0u);
    EXPECT_TRUE(log_.has("quillBOARD window closed"));
    EXPECT_TRUE(pump_until([&] { return !running(child); })) << "the window's process lives on";
    EXPECT_TRUE(pump_until([&] {
      auto now = web_processes();
      for (int pid : web)
        if (std::find(now.begin(), now.end(), pid) != now.end()) return false;
      return true;
    })) << "the web process outlived its window";
    EXPECT_TRUE(pump_until([&] { return x.find("quillBOARD") == 0; }));
    host_.reset();
  }
  EXPECT_EQ(log_.count("quillBOARD window opened"), 2u);
  EXPECT_EQ(log_.count("quillBOARD window closed"), 2u);
}

// The built dashboard and pairing pages under the policy the program sends
// with them, in the window's own web engine: the first inline script runs
// (allowed by its hash) and opens the event stream of its own origin. A
// policy whose hash does not match blocks the same script and reports it,
// so the engine does enforce what the header says.
TEST_F(WindowsTest, TheDashboardPagesRunUnderTheirPolicyInTheWindow) {
  const auto html = [](std::string_view name) {
    for (const auto& p : dashboard_pages())
      if (p.name == name) return std::string(p.bytes);
    return std::string();
  };
  const auto answer = [](const std::string& body, std::string_view policy) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
        "no-store\r\nContent-Security-Policy: {}\r\nConnection: close\r\nContent-Length: "
        "{}\r\n\r\n{}",
        policy, body.size(), body);
  };
  const struct {
    WindowKind kind;
    const char* name;
    const char* path;
  } pages[] = {{WindowKind::Dashboard, "index.html", "/"},
               {WindowKind::Pairing, "pair.html", "/pair.html"}};
  for (const auto& page : pages) {
    for (bool matching : {true, false}) {
      SCOPED_TRACE(std::string(page.name) +
                   (matching ? " under its policy" : " under a wrong hash"));
      const std::string policy = matching
                                     ? std::string(dashboard_page_policy(page.name))
                                     : std::string("default-src 'self'; script-src 'sha256-AAAA'");
      ASSERT_FALSE(policy.empty());
      test::CannedHttpServer server;
      server.set(page.path, answer(html(page.name), policy + "; report-uri /csp-report"));
      make_ui_host(server.port());
      FixedTheme theme(false);
      make_host(&theme);
      host_->open(page.kind);
      if (matching) {
        ASSERT_TRUE(pump_until([&] { return server.hits("/api/events") > 0; }))
            << "the page's script did not run; requests: " << server.seen();
        EXPECT_EQ(server.hits("/csp-report"), 0) << server.seen();
      } else {
        ASSERT_TRUE(pump_until([&] { return server.hits("/csp-report") > 0; }))
            << "no report of the blocked script; requests: " << server.seen();
        EXPECT_EQ(server.hits("/api/events"), 0);
      }
      host_.reset();
    }
  }
}

// The program's own pairing page, as its dashboard serves it, with a script of
// the test's that reports the page's layout once the code is shown.
std::string measured_pairing_page() {
  std::string page;
  for (const DashboardPage& p : dashboard_pages())
    if (p.name == "pair.html") page = std::string(p.bytes);
  // The page's policy is about the program's pages; the test's own script
  // must run here whatever it allows.
  if (auto at = page.find("<meta http-equiv=\"Content-Security-Policy\""); at != std::string::npos)
    page.erase(at, page.find('>', at) + 1 - at);
  const std::string probe = R"js(<script>
(function () {
  const ready = () => {
    const qr = document.getElementById("qr");
    return !qr.hidden && qr.complete && qr.naturalWidth > 0 &&
      document.getElementById("notice").textContent !== "" && document.documentElement.lang !== "";
  };
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    let bottom = 0, right = 0, hidden = 0;
    for (const el of document.querySelectorAll("body *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      // Inside a box that scrolls on its own (the link line) is that box's business.
      if (el.closest(".link") && !el.classList.contains("link")) continue;
      bottom = Math.max(bottom, r.bottom);
      right = Math.max(right, r.right);
      if (el.tagName === "BUTTON" && r.bottom > innerHeight) hidden++;
    }
    const q = new URLSearchParams({
      lang: document.documentElement.lang,
      dark: matchMedia("(prefers-color-scheme: dark)").matches,
      iw: innerWidth, ih: innerHeight,
      sw: document.documentElement.scrollWidth, sh: document.documentElement.scrollHeight,
      bottom: Math.ceil(bottom), right: Math.ceil(right), hidden,
      qr: getComputedStyle(document.getElementById("qr")).width,
    });
    fetch("/fit?" + q);
  }));
  const wait = setInterval(() => {
    if (!ready()) return;
    clearInterval(wait);
    document.fonts.ready.then(report);
  }, 50);
})();
</script>)js";
  const auto end = page.rfind("</body>");
  if (end == std::string::npos) return page;
  return page.insert(end, probe);
}

// The value of `key` in a query of numbers and words.
std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  for (std::size_t at = q; at != std::string::npos && at < target.size();) {
    const auto next = target.find('&', at + 1);
    const std::string pair = target.substr(at + 1, next - at - 1);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    at = next;
  }
  return {};
}

// The pairing window at its own size shows the whole page, the code at its
// full size and every button, in each language of the page, with the
// longest link the page shows (unshortened) and the notice that goes with
// it; on a dark desktop the page itself is dark (the window's own
// background is the same colour, so the pixel is read once the page said it
// painted).
TEST_F(WindowsTest, ThePairingPageFitsItsWindowInEveryLanguageAndFollowsTheScheme) {
  const std::string link =
      "https://relay.example.org/quillBOARD/phone/phone.html?id=0123456789abcdef01234567"
      "&token=0123456789abcdef0123456789abcdef&ws=wss%3A%2F%2Frelay.example.org%2FchannelByPhone"
      "&t=1765500000000&lang=zh-Hant&h=Ab%2B9";
  const auto svg = qr_svg(link);
  ASSERT_TRUE(svg) << svg.error();
  const std::string page = measured_pairing_page();
  ASSERT_NE(page.find("fetch(\"/fit?\""), std::string::npos);

  struct Case {
    const char* lang;
    bool dark;
  };
  for (const Case& c : {Case{"en", false}, Case{"zh-Hant", false}, Case{"zh-Hans", false},
                        Case{"en", true}, Case{"zh-Hant", true}}) {
    SCOPED_TRACE(std::string(c.lang) + (c.dark ? " dark" : " light"));
    test::CannedHttpServer server;
    Config config = Config::defaults();
    config.lang = c.lang;
    make_ui_host(server.port());
    auto [app, commands] = App::create(config, nullptr);
    app->set_relay_channel("relay.example.org", "0123456789abcdef01234567");
    app->set_link(LinkState::relay());
    const auto snapshot = app->status_snapshot().to_json();
    ASSERT_TRUE(snapshot) << snapshot.error();
    const std::string events = "retry: 600000\ndata: " + *snapshot + "\n\n";
    server.set("/api/events",
               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
               "no-store\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(events.size()) + "\r\n\r\n" + events);
    const std::string connect = PhoneConnectUrl{link, std::nullopt, std::nullopt}.to_json();
    server.set("/api/phoneConnectUrl",
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
               "close\r\nContent-Length: " +
                   std::to_string(connect.size()) + "\r\n\r\n" + connect);
    server.set("/api/qrcodeConnect",
               "HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml\r\nConnection: "
               "close\r\nContent-Length: " +
                   std::to_string(svg->size()) + "\r\n\r\n" + *svg);
    server.set_page("/pair.html", page);

    FixedTheme theme(c.dark);
    make_host(&theme);
    host_->open(WindowKind::Pairing);
    std::string fit;
    ASSERT_TRUE(pump_until([&] {
      std::string seen = server.seen();
      const auto at = seen.find("/fit?");
      if (at == std::string::npos) return false;
      fit = seen.substr(at, seen.find(' ', at) - at);
      return true;
    })) << "the page did not show its code; requests: "
        << server.seen();

    EXPECT_EQ(query_value(fit, "lang"), c.lang) << fit;
    EXPECT_EQ(query_value(fit, "dark"), c.dark ? "true" : "false") << fit;
    EXPECT_EQ(query_value(fit, "iw"), "460") << fit;
    EXPECT_EQ(query_value(fit, "ih"), "700") << fit;
    EXPECT_LE(std::stoi(query_value(fit, "sh")), 700) << "the page scrolls: " << fit;
    EXPECT_LE(std::stoi(query_value(fit, "sw")), 460) << "the page scrolls sideways: " << fit;
    EXPECT_LE(std::stoi(query_value(fit, "bottom")), 700) << "something is cut off: " << fit;
    EXPECT_LE(std::stoi(query_value(fit, "right")), 460) << "something is cut off: " << fit;
    EXPECT_EQ(query_value(fit, "hidden"), "0") << "buttons below the window: " << fit;
    EXPECT_EQ(query_value(fit, "qr"), "280px") << fit;

    // The screen: the window's size, and the page's background colour for
    // the scheme in the left margin, half-way down.
    XView x;
    xcb_window_t w = 0;
    ASSERT_TRUE(pump_until([&] { return (w = x.find("quillBOARD \u2014 Phone Pairing")) != 0; }));
    const auto size = x.size(w);
    EXPECT_EQ(size.width, 460);
    EXPECT_EQ(size.height, 700);
    const long want = c.dark ? 0x14171b : 0xf6f7f9;
    long seen = -1;
    EXPECT_TRUE(pump_until([&] { return (seen = x.pixel(w, 4, size.height / 2)) == want; }, 20s))
        << std::hex << "page background 0x" << seen << ", wanted 0x" << want;

    host_->close(WindowKind::Pairing);
    ASSERT_TRUE(pump_until([&] { return host_->open_count() == 0; }));
    host_.reset();
  }
}

TEST_F(WindowsTest, PairingWindowClosesOnlyOnCloseFromItsOwnPage) {
  // Messages that must not close it, then a page of another origin that
  // reaches the handler directly, then the own page's "close".
  test::CannedHttpServer server;
  for (const auto& [path, html] : std::map<std::string, std::string>{
           {"/pair.html",
            "<!doctype html><script>"
            "fetch('/flag?' + window.quillboardPairingWindow).then(() => {"
            "  for (const m of ['Close', 'close ', ' close', 'CLOSE', '', 'close\\n', 'closed',"
            "                   '{\"close\":true}', 'close'.repeat(1000)]) "
            "window.ipc.postMessage(m);"
            "  window.webkit.messageHandlers.quillboardIpc.postMessage(5);"
            "  location.href = 'http://localhost:' + location.port + '/foreign.html';"
            "});</script>"},
           {"/foreign.html",
            "<!doctype html><script>"
            "fetch('/foreign?' + typeof window.ipc + '&' + typeof window.quillboardPairingWindow)"
            ".then(() => {"
            "  window.webkit.messageHandlers.quillboardIpc.postMessage('close');"
            "  location.href = 'http://127.0.0.1:' + location.port + '/pair2.html';"
            "});</script>"},
           {"/pair2.html", "<!doctype html><script>window.ipc.postMessage('close')</script>"},
       }) {
    server.set_page(path, html);
  }
  make_ui_host(server.port());
  make_host(nullptr);

  host_->open(WindowKind::Pairing);
  pid_t child = host_->window_process(WindowKind::Pairing);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(pump_until([&] { return host_->open_count() == 0; }))
      << "the pairing window did not close; requests: " << server.seen();
  EXPECT_TRUE(log_.has("quillBOARD \u2014 Phone Pairing window opened"));
  EXPECT_GT(server.hits("/flag?true"), 0);
  EXPECT_GT(server.hits("/foreign?undefined&undefined"), 0)
      << "scripts injected into a foreign page";
  EXPECT_GT(server.hits("/pair2.html"), 0);
  EXPECT_EQ(events_, std::vector<UiEvent>{UiEvent::ClosePairing});
  EXPECT_TRUE(log_.has("quillBOARD \u2014 Phone Pairing window closed"));
  EXPECT_EQ(open_windows_, 0u);
  EXPECT_TRUE(pump_until([&] { return !running(child); }));
}

TEST_F(WindowsTest, AWindowWhoseProcessDiesCountsAsClosedAndOpensAgain) {
  test::CannedHttpServer server;
  server.set_page("/", std::string(kSchemePage));
  make_ui_host(server.port());
  make_host(nullptr);

  host_->open(WindowKind::Dashboard);
  pid_t first = host_->window_process(WindowKind::Dashboard);
  ASSERT_TRUE(pump_until([&] { return log_.has("quillBOARD window opened"); }));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return host_->open_count() == 0; }));
  EXPECT_EQ(open_windows_, 0u);
  EXPECT_TRUE(log_.has("the quillBOARD window's process ended: signal: 9 (SIGKILL)"));
  EXPECT_TRUE(log_.has("quillBOARD window closed"));

  host_->open(WindowKind::Dashboard);
  pid_t second = host_->window_process(WindowKind::Dashboard);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(pump_until([&] { return log_.count("quillBOARD window opened") == 2; }));
  EXPECT_EQ(open_windows_, 1u);

  // The end of the program (Quit): dropped without a word, its process ended.
  std::size_t closed = log_.count("window closed");
  host_->drop_all();
  EXPECT_EQ(log_.count("window closed"), closed);
  EXPECT_FALSE(running(second));
  EXPECT_TRUE(pump_until([&] { return web_processes().empty(); }));
}

TEST_F(WindowsTest, AWindowThatCannotStartIsReportedAndNotCounted) {
  struct Case {
    std::string program;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"/nonexistent/quillBOARD",
            "cannot start /nonexistent/quillBOARD: No such file or directory"},
           {"/bin/true", "the window's process ended: exit status: 0"},
       }) {
    SCOPED_TRACE(c.program);
    make_ui_host(28899);
    make_host(nullptr, c.program);
    std::string line =
        "cannot open the quillBOARD window: " + c.error + ". On Windows this usually means";
    host_->open(WindowKind::Dashboard);
    ASSERT_TRUE(pump_until([&] { return log_.any_starts_with(line); })) << "no line " << line;
    EXPECT_EQ(host_->open_count(), 0u);
    EXPECT_EQ(open_windows_, 0u);
    EXPECT_FALSE(log_.has("quillBOARD window opened"));
    host_.reset();
  }
}

}  // namespace
}  // namespace qb
