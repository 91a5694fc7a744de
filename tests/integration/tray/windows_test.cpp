// The dashboard and pairing windows with real web views under Xvfb. The pages
// come from a small loopback server of the test; what they fetch back tells
// the test that they ran, and the order of their messages is the order in
// which the window's handler sees them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "integration/paste/x_session.hpp"
#include "support/canned_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "ui/windows.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Runs the main context until `done` holds; false when the deadline passed.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (!done()) std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The web processes below this one (directly or through a sandbox launcher).
std::vector<int> web_processes() {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (state == 'Z') continue;
    parent[std::stoi(pid)] = ppid;
    name[std::stoi(pid)] = text.substr(open + 1, close - open - 1);
  }
  std::vector<int> found;
  for (const auto& [pid, ppid] : parent) {
    if (!name[pid].starts_with("WebKitWebProces")) continue;
    for (int up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class FixedTheme : public ThemeWatch {
 public:
  explicit FixedTheme(bool dark) : dark_(dark) {}
  bool prefers_dark() const override { return dark_; }

 private:
  bool dark_;
};

class WindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before GTK or WebKit start threads: no accessibility bus, and the web
    // views' data in a folder of the test.
    home_ = new test::TempDir();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_GL", "disable", 1);
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->path() / "cache").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    xvfb_ = test::Xvfb::start().release();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete home_;
  }

  void make_app(std::uint16_t port) {
    auto [app, rx] = App::create(Config::defaults(), [](bool) {
      return std::expected<std::string, std::string>(std::string("ok"));
    });
    app_ = app;
    app_->set_dashboard_port(port);
    // The loop's part: record the event and close the pairing window on the
    // next turn of the loop, as the real queue does.
    app_->set_ui_callback([this](UiEvent e) {
      events_.push_back(e);
      if (e == UiEvent::ClosePairing) {
        // Which page asked: the handler runs while that page is shown.
        GtkWidget* window = host_->window(WindowKind::Pairing);
        const char* uri =
            window ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))))
                   : nullptr;
        close_uris_.push_back(uri ? uri : "");
        g_idle_add(
            [](gpointer self) {
              static_cast<WindowsTest*>(self)->host_->close(WindowKind::Pairing);
              return G_SOURCE_REMOVE;
            },
            this);
      }
    });
  }

  static test::TempDir* home_;
  static test::Xvfb* xvfb_;
  std::shared_ptr<App> app_;
  std::vector<UiEvent> events_;  // main thread only
  std::vector<std::string> close_uris_;
  std::unique_ptr<WindowHost> host_;
  test::LogCapture log_;
};

test::TempDir* WindowsTest::home_ = nullptr;
test::Xvfb* WindowsTest::xvfb_ = nullptr;

TEST_F(WindowsTest, DashboardLoadsItsPageOnceAndClosingEndsTheWebProcess) {
  test::CannedHttpServer server;
  server.set_page("/",
                  "<!doctype html><script>fetch('/loaded?ipc=' + typeof window.ipc +"
                  " '&flag=' + typeof window.quillboardPairingWindow)</script>");
  make_app(server.port());
  FixedTheme dark(true);
  host_ = std::make_unique<WindowHost>(app_, nullptr, &dark);

  host_->open(WindowKind::Dashboard);
  GtkWidget* window = host_->window(WindowKind::Dashboard);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(pump_until([&] { return server.hits("/loaded?ipc=object&flag=undefined") > 0; }))
      << "the dashboard page did not run in the window; requests: " << server.seen()
      << "; web processes: " << web_processes().size();
  EXPECT_EQ(app_->open_windows.load(), 1u);
  EXPECT_TRUE(log_.has("quillBOARD window opened"));

  // Dark desktop: the web view paints the dark background until the page does.
  GdkRGBA bg{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))), &bg);
  EXPECT_EQ(std::lround(bg.red * 255), 20);
  EXPECT_EQ(std::lround(bg.green * 255), 23);
  EXPECT_EQ(std::lround(bg.blue * 255), 27);

  // A second open raises the same window.
  host_->open(WindowKind::Dashboard);
  EXPECT_EQ(host_->window(WindowKind::Dashboard), window);
  EXPECT_EQ(host_->open_count(), 1u);
  EXPECT_EQ(log_.count("quillBOARD window opened"), 1u);

  std::vector<int> web;
  ASSERT_TRUE(pump_until([&] { return !(web = web_processes()).empty(); }));

  // The user closes it: destroyed, counted, and its web process ends.
  gtk_window_close(GTK_WINDOW(window));
  ASSERT_TRUE(pump_until([&] { return host_->open_count() == 0; }));
  EXPECT_EQ(app_->open_windows.load(), 0u);
  EXPECT_TRUE(log_.has("quillBOARD window closed"));
  EXPECT_TRUE(pump_until([&] {
    auto now = web_processes();
    for (int pid : web)
      if (std::find(now.begin(), now.end(), pid) != now.end()) return false;
    return true;
  })) << "the web process outlived its window";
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
            "                   '{\"close\":true}']) window.ipc.postMessage(m);"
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
  make_app(server.port());
  host_ = std::make_unique<WindowHost>(app_, nullptr, nullptr);

  host_->open(WindowKind::Pairing);
  ASSERT_NE(host_->window(WindowKind::Pairing), nullptr);
  EXPECT_TRUE(log_.has("quillBOARD \u2014 Phone Pairing window opened"));
  ASSERT_TRUE(pump_until([&] { return host_->open_count() == 0; }))
      << "the pairing window did not close";
  EXPECT_GT(server.hits("/flag?true"), 0);
  EXPECT_GT(server.hits("/foreign?undefined&undefined"), 0)
      << "scripts injected into a foreign page";
  EXPECT_GT(server.hits("/pair2.html"), 0);
  EXPECT_EQ(events_, std::vector<UiEvent>{UiEvent::ClosePairing});
  ASSERT_EQ(close_uris_.size(), 1u);
  EXPECT_TRUE(close_uris_[0].ends_with("/pair2.html")) << "closed by " << close_uris_[0];
  EXPECT_TRUE(log_.has("quillBOARD \u2014 Phone Pairing window closed"));
  EXPECT_EQ(app_->open_windows.load(), 0u);
}

}  // namespace
}  // namespace qb
