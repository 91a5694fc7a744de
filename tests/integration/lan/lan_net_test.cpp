// The LAN path for real, inside private network and mount namespaces (run
// through in_netns.sh): a real App, the real LAN manager with its listeners
// on bridge interfaces holding private addresses, and a phone on the other
// end of a plain WebSocket doing its half of the handshake with its own
// crypto.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "lan_server/lan_assets.hpp"
#include "lan_server/lan_manager.hpp"
#include "phone_sim/phone_crypto.hpp"
#include "protocol/crypto.hpp"
#include "protocol/relay_hosts.hpp"
#include "support/log_capture.hpp"
#include "support/page_policy.hpp"
#include "support/temp_env.hpp"

namespace qb {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ps = qb::phone_sim;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 28899;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
const std::string kMain = "10.77.0.2";
const std::string kDocker = "172.17.0.1";
const std::string kExtra = "192.168.77.5";

void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Polls a state with a deadline (the states here have no signal of their own).
// The deadline only ends a failing run; a busy machine may take long.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Every client step has a deadline, so a listener or socket that stops
// answering fails the test instead of hanging it.
constexpr auto kStepLimit = 10s;

// Runs the operation `start` begins on `io` for at most `limit`; one still
// pending then is cut off by closing `s` and ends with timed_out.
template <class Start>
beast::error_code bounded(net::io_context& io, tcp::socket& s, Start start,
                          std::chrono::milliseconds limit = kStepLimit) {
  beast::error_code ec;
  bool done = false;
  start([&](beast::error_code e, auto&&...) {
    ec = e;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    beast::error_code ignored;
    s.close(ignored);
    io.restart();
    io.run();
    ec = net::error::timed_out;
  }
  return ec;
}

tcp::endpoint lan_endpoint(const std::string& ip) {
  return {net::ip::make_address(ip), kPort};
}

// How a connection to the port on `ip` ends (no error: it was taken).
beast::error_code connect_error(const std::string& ip) {
  net::io_context io;
  tcp::socket s(io);
  return bounded(io, s, [&](auto h) { s.async_connect(lan_endpoint(ip), h); });
}

struct HttpAnswer {
  unsigned status = 0;
  bhttp::response<bhttp::string_body> msg;
  std::string header(std::string_view name) const {
    auto it = msg.find(name);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
};

HttpAnswer http_get(const std::string& ip, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET", std::optional<std::string> host = std::nullopt) {
  net::io_context io;
  tcp::socket s(io);
  HttpAnswer a;  // status 0 when the exchange failed
  bhttp::request<bhttp::empty_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, host.value_or(fmt::format("{}:{}", ip, kPort)));
  for (auto& [k, v] : headers) req.set(k, v);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(4 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  beast::error_code ec = bounded(io, s, [&](auto h) { s.async_connect(lan_endpoint(ip), h); });
  if (!ec) ec = bounded(io, s, [&](auto h) { bhttp::async_write(s, req, h); });
  if (!ec) ec = bounded(io, s, [&](auto h) { bhttp::async_read(s, buf, parser, h); });
  if (ec) {
    ADD_FAILURE() << method << " " << target << " on " << ip << ": " << ec.message();
    return a;
  }
  a.msg = parser.release();
  a.status = a.msg.result_int();
  return a;
}

// The phone: a plain WebSocket to the LAN listener and the phone's half of
// the session.
class LanPhone {
 public:
  // Opens the socket; the refusal's status when the upgrade is declined (0:
  // no answer at all).
  std::optional<unsigned> open(const std::string& ip, const std::string& query) {
    ws_.emplace(io_);
    auto& s = ws_->next_layer();
    beast::error_code ec = bounded(io_, s, [&](auto h) { s.async_connect(lan_endpoint(ip), h); });
    websocket::response_type res;
    if (!ec) {
      ec = bounded(io_, s, [&](auto h) {
        ws_->async_handshake(res, fmt::format("{}:{}", ip, kPort), "/channelByPhone?" + query, h);
      });
    }
    if (ec) return res.result_int();
    ws_->binary(true);
    ws_->read_message_max(64 * 1024 * 1024);
    return std::nullopt;
  }

  // The PC's HELLO must come first; then ours, then SetSendEnable.
  bool handshake(std::string_view token = kToken) {
    auto hello = read();
    if (!hello || hello->size() != 35 || (*hello)[0] != 0x00 || (*hello)[1] != 0x01) return false;
    ps::PhoneHandshake hs;
    keys_ = hs.complete(*hello, token);
    if (!keys_) return false;
    write(hs.hello_frame());
    auto first = read_secure();
    return first && first->op == ps::op::kSetSendEnable;
  }

  // False once the socket has failed.
  bool send(std::uint8_t op, std::string_view payload, std::uint8_t hint = ps::kHintMeta) {
    return write(ps::seal(*keys_, hint, op, ps::view(payload)));
  }
  bool write(const ps::Bytes& frame) { return write_message(net::buffer(frame), true); }
  bool write_text(std::string_view text) { return write_message(net::buffer(text), false); }

  // Reads one message, or gives up after a while (the socket is then cut).
  std::optional<ps::Bytes> read() {
    beast::flat_buffer buf;
    const beast::error_code ec =
        bounded(io_, ws_->next_layer(), [&](auto h) { ws_->async_read(buf, h); });
    if (ec) {
      close_code_ = ec == websocket::error::closed ? int(ws_->reason().code) : -1;
      return std::nullopt;
    }
    const auto* p = static_cast<const std::uint8_t*>(buf.cdata().data());
    return ps::Bytes(p, p + buf.size());
  }
  std::optional<ps::Opened> read_secure() {
    for (;;) {
      auto frame = read();
      if (!frame) return std::nullopt;
      if (!frame->empty() && (*frame)[0] == 0x00) continue;  // control frames
      return ps::open(*keys_, *frame);
    }
  }
  // Reads until the socket ends; the close code the PC sent (-1: none, or
  // the socket did not end in time).
  int close_code() {
    const auto end = std::chrono::steady_clock::now() + 3 * kStepLimit;
    while (read()) {
      if (std::chrono::steady_clock::now() > end) return -1;
    }
    return close_code_;
  }
  websocket::stream<tcp::socket>& ws() { return *ws_; }

 private:
  bool write_message(net::const_buffer bytes, bool binary) {
    ws_->binary(binary);
    const beast::error_code ec =
        bounded(io_, ws_->next_layer(), [&](auto h) { ws_->async_write(bytes, h); });
    ws_->binary(true);
    return !ec;
  }

  net::io_context io_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::optional<ps::PhoneKeys> keys_;
  int close_code_ = -2;
};

std::string query(std::string_view token) {
  return fmt::format("id=chan&token={}&urlTime=1700000000", token);
}

class LanNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* outer = std::getenv("QB_OUTER_NS");
    for (const char* ns : {"net", "mnt"}) {
      const auto own = std::filesystem::read_symlink(fmt::format("/proc/self/ns/{}", ns)).string();
      ASSERT_TRUE(outer != nullptr && std::string(outer).find(own) == std::string::npos)
          << "not in a private " << ns << " namespace: run through in_netns.sh";
    }
    // Stand-ins for the firewall tools, first on PATH, so the real ones are
    // never reached: no firewalld runs, and ufw's settings of the machine are
    // hidden behind an empty folder in this mount namespace.
    static test::TempDir bin;
    for (const char* tool : {"firewall-cmd", "ufw", "pkexec"}) {
      const auto path = bin.path() / tool;
      std::ofstream(path) << "#!/bin/sh\necho 'not running' >&2\nexit 252\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    ::setenv("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
    if (std::filesystem::exists("/etc/ufw")) sh("mount -t tmpfs tmpfs /etc/ufw");
    // A real adapter and a container bridge that sorts after it.
    sh("ip link add qbbr0 type bridge && ip addr add " + kMain +
       "/24 dev qbbr0 && ip link set qbbr0 up");
    sh("ip link add docker7 type bridge && ip addr add " + kDocker +
       "/16 dev docker7 && ip link set docker7 up");
  }

  void SetUp() override {
    test::use_private_config(env_, dir_);
    Config c = Config::defaults();
    c.token = std::string(kToken);
    c.lan_enabled = true;
    c.lan_firewall_rule = false;
    auto [app, commands] = App::create(std::move(c), nullptr);
    app_ = app;
    commands_.emplace(std::move(commands));
    pastes_ = app_->take_paste_rx();
    app_->set_dashboard_port(kPort);
    rt_ = std::move(*Runtime::create(2));
  }

  void TearDown() override { stop_runtime(); }

  // Stops and destroys the run time, with whatever sockets are still open.
  // A stop that does not come back is reported and ends the binary: the
  // stuck thread still holds this fixture.
  void stop_runtime() {
    if (!rt_) return;
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    std::thread([rt = std::move(rt_), stopped]() mutable {
      rt->shutdown();
      rt.reset();
      stopped->set_value();
    }).detach();
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the run time did not stop within 60 s";
      std::fflush(stdout);
      std::_Exit(1);
    }
  }

  void start(LanManagerOptions options = {}) {
    options.period = period_;
    options.listeners.socket.close_grace = 2s;
    spawn_task(rt_->executor(), run_lan_manager(lan_host_for(app_), options));
    ASSERT_TRUE(log_.wait_for(fmt::format("phone listener on http://{}:{}/phone", kMain, kPort)));
  }

  std::optional<PasteJob> next_paste() {
    auto wait = [this]() -> net::awaitable<std::optional<PasteJob>> {
      using namespace net::experimental::awaitable_operators;
      net::steady_timer timer(co_await net::this_coro::executor, 10s);
      auto got = co_await (pastes_->recv() || timer.async_wait(net::use_awaitable));
      if (got.index() == 0) co_return std::get<0>(got);
      co_return std::nullopt;
    };
    return rt_->block_on(wait());
  }

  void set_lan(bool on) {
    Settings s = app_->settings();
    s.lan_enabled = on;
    ASSERT_TRUE(app_->apply_settings(s));
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  test::LogCapture log_{test::LogCapture::QuietConsole{}};
  std::shared_ptr<App> app_;
  std::optional<QueueReceiver<RelayCommand>> commands_;
  std::optional<QueueReceiver<PasteJob>> pastes_;
  std::unique_ptr<Runtime> rt_;
  std::chrono::milliseconds period_ = 30s;
};

TEST_F(LanNet, ListensOnEachPrivateAddressAndServesOnlyThePhoneRoutes) {
  start();
  ASSERT_TRUE(log_.wait_for(fmt::format("phone listener on http://{}:{}/phone", kDocker, kPort)));
  // Real adapters first, the container bridge last.
  const auto lines = log_.lines();
  const auto at = [&](const std::string& ip) {
    return std::find(lines.begin(), lines.end(),
                     fmt::format("phone listener on http://{}:{}/phone", ip, kPort)) -
           lines.begin();
  };
  EXPECT_LT(at(kMain), at(kDocker));
  EXPECT_TRUE(eventually([&] { return app_->session().lan_listening; }));

  const EmbeddedAsset& page = *find_embedded_asset("phone.html");
  const auto gz = http_get(kMain, "/phone", {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(gz.status, 200u);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.msg.body(), page.gzip);
  const auto plain = http_get(kDocker, "/phone");
  EXPECT_EQ(plain.msg.body().size(), page.plain_length);
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(http_get(kMain, "/phone", {{"If-None-Match", plain.header("ETag")}}).status, 304u);
  const auto head = http_get(kMain, "/phone", {}, "HEAD");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.msg.body().empty());

  const auto probe = http_get(kMain, "/lanprobe");
  EXPECT_EQ(probe.msg.body(), lan_probe_value(kToken));
  app_->rotate_device_token();
  EXPECT_EQ(http_get(kMain, "/lanprobe").msg.body(), lan_probe_value(app_->device_token()));

  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } rows[] = {
      {"/js/vendor/libsodium.js", 200, ""},
      {"/js/vendor/libsodium-wrappers.js", 200, ""},
      {"/js/vendor/libsodium.JS", 404, "no such script"},
      {"/js/vendor/other.js", 404, "no such script"},
      {"/js/vendor/../phone", 404, ""},
      {"/api/info", 404, ""},
      {"/api/settings", 404, ""},
      {"/", 404, ""},
      {"/phone/", 404, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const auto a = http_get(kMain, row.target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(a.status, row.status);
    if (row.status != 200) {
      EXPECT_EQ(a.msg.body(), row.body);
    }
  }
  const auto script = http_get(kMain, "/js/vendor/libsodium.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(script.msg.body(), find_embedded_asset("libsodium.js")->gzip);

  const auto post = http_get(kMain, "/phone", {}, "POST");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");

  // Reached through any other name (a rebinding page), nothing is served.
  for (const std::string& host : std::vector<std::string>{
           "evil.example:28899", "localhost:28899", kDocker + ":28899", kMain, kMain + ":80"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(http_get(kMain, "/lanprobe", {}, "GET", host).status, 421u);
  }
  // Nothing listens on loopback: the LAN side is the LAN addresses alone.
  EXPECT_EQ(connect_error("127.0.0.1"), net::error::connection_refused);
}

// The page runs only its own code (its inline script and style by hash, the
// library's scripts from the listener) and connects only to the probe and
// socket of the listener it came from and to the relay it falls back to; no
// other page may show it in a frame. Nothing the listener answers may be
// taken by a browser for another type.
TEST_F(LanNet, ThePhonePageRunsOnlyItsOwnCodeAndNoOtherPageMayFrameIt) {
  start();
  ASSERT_TRUE(log_.wait_for(fmt::format("phone listener on http://{}:{}/phone", kDocker, kPort)));
  for (const std::string& ip : {kMain, kDocker}) {
    SCOPED_TRACE(ip);
    const auto page = http_get(ip, "/phone");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    auto d = qb::test::policy_directives(page.header("Content-Security-Policy"));
    EXPECT_EQ(d["frame-ancestors"], std::vector<std::string>{"'none'"});
    EXPECT_EQ(d["object-src"], std::vector<std::string>{"'none'"});
    EXPECT_EQ(d["base-uri"], std::vector<std::string>{"'none'"});
    EXPECT_EQ(d["default-src"], std::vector<std::string>{"'self'"});
    std::vector<std::string> scripts = {"'self'", "'wasm-unsafe-eval'"};
    for (const std::string& h : qb::test::inline_hashes(page.msg.body(), "script"))
      scripts.push_back(h);
    EXPECT_EQ(d["script-src"], scripts);
    EXPECT_EQ(d["style-src"], qb::test::inline_hashes(page.msg.body(), "style"));
    std::vector<std::string> connect = {"'self'"};
    std::string hosts(relay_hosts());
    for (std::size_t at = 0; at <= hosts.size();) {
      const std::size_t comma = std::min(hosts.find(',', at), hosts.size());
      connect.push_back("wss://" + hosts.substr(at, comma - at));
      at = comma + 1;
    }
    connect.push_back(fmt::format("http://{}:{}", ip, kPort));
    connect.push_back(fmt::format("ws://{}:{}", ip, kPort));
    EXPECT_EQ(d["connect-src"], connect);
  }
  for (const char* target : {"/lanprobe", "/js/vendor/libsodium.js", "/api/info"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(http_get(kMain, target).header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(LanNet, AdmitsOnlyTheDeviceToken) {
  start();
  const struct {
    std::string name, query;
    unsigned status;
  } rows[] = {
      {"one byte off", query("0123456789abcdef0123456789abcdee"), 403},
      {"prefix", query(kToken.substr(0, 16)), 403},
      {"empty", query(""), 403},
      {"longer", query(std::string(kToken) + "0"), 403},
      {"no urlTime", fmt::format("id=chan&token={}", kToken), 400},
      {"no id", fmt::format("token={}&urlTime=1", kToken), 400},
      {"token twice", fmt::format("id=c&token={0}&token={0}&urlTime=1", kToken), 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LanPhone phone;
    EXPECT_EQ(phone.open(kMain, row.query), std::optional<unsigned>(row.status));
  }
  // Folded by cause and address, never by port: the first at once, all four
  // counted when the window ends.
  EXPECT_EQ(log_.count_starting_with("lan: rejected a socket from "), 1u);
  EXPECT_TRUE(log_.has("lan: rejected a socket from 10.77.0.2: wrong token"));
  EXPECT_TRUE(log_.wait_for("refused 4 wrong-token upgrades from 10.77.0.2 in the last 10 s", 30s));
  EXPECT_FALSE(log_.any_contains(kToken.substr(0, 16)));
  // A plain GET of the socket's path is no upgrade.
  EXPECT_EQ(http_get(kMain, "/channelByPhone?" + query(kToken)).status, 400u);
}

TEST_F(LanNet, PhoneTextReachesThePasteQueueAndTheSocketEndsCleanly) {
  start();
  LanPhone phone;
  ASSERT_EQ(phone.open(kMain, query(kToken)), std::nullopt);
  ASSERT_TRUE(phone.handshake());
  EXPECT_TRUE(eventually([&] { return app_->session().lan_in_use; }));
  EXPECT_TRUE(eventually([&] { return app_->link().kind == LinkState::Kind::Phone; }));
  phone.send(ps::op::kText, "hello from the LAN", ps::kHintText);
  auto job = next_paste();
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(std::holds_alternative<PasteText>(*job));
  EXPECT_EQ(std::get<PasteText>(*job).text, "hello from the LAN");

  // A text message is logged and passed over; an Echo still comes back.
  ASSERT_TRUE(phone.write_text("plain"));
  phone.send(ps::op::kEcho, "ping?");
  auto echo = phone.read_secure();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->op, ps::op::kEchoReply);
  EXPECT_EQ(echo->text(), "ping?");
  EXPECT_TRUE(log_.has(
      "lan: phone sent a text frame (5 bytes); this build speaks the binary protocol only"));

  // A settings change is pushed to the phone at once.
  Settings s = app_->settings();
  s.history_limit = 7;
  ASSERT_TRUE(app_->apply_settings(s));
  auto pushed = phone.read_secure();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->op, ps::op::kSetPhoneSettings);
  EXPECT_NE(pushed->text().find("\"HistoryLimit\":7"), std::string::npos);

  phone.ws().close(websocket::close_code::normal);
  EXPECT_TRUE(log_.wait_for("the phone left the LAN socket"));
  EXPECT_TRUE(eventually([&] { return !app_->session().lan_in_use; }));
}

// The manager, its listeners and each socket reach the program only through
// their host: here one whose LAN switch and reports are the test's own, over
// App for the rest.
TEST_F(LanNet, TheManagerAndItsSocketsGoThroughTheirHost) {
  struct Reports {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    std::vector<std::string> all() {
      std::lock_guard lock(mu);
      return lines;
    }
    bool has(const std::string& line) {
      const auto got = all();
      return std::find(got.begin(), got.end(), line) != got.end();
    }
  };
  // App's host for the calls the test does not watch.
  class ReportingHost final : public LanHost {
   public:
    ReportingHost(std::shared_ptr<App> app, std::shared_ptr<Reports> reports,
                  std::shared_ptr<std::atomic<bool>> enabled)
        : app_(app), app_host_(lan_host_for(app)), reports_(reports), enabled_(enabled) {}

    LanFlags flags() const override { return LanFlags{enabled_->load(), false, false}; }
    std::uint16_t dashboard_port() const override { return app_host_->dashboard_port(); }
    std::string device_token() const override { return app_host_->device_token(); }
    void set_lan_listening(bool on) const override {
      reports_->add(on ? "listening" : "not listening");
    }
    void set_preflight(LanPreflight v) const override {
      reports_->add(v.kind == LanPreflight::Kind::Ready ? "ready" : "not ready: " + v.summary());
    }
    void settings_changed() const override { app_host_->settings_changed(); }
    BroadcastReceiver<std::string> status_changes() const override {
      return app_host_->status_changes();
    }
    std::uint64_t lan_link_opened() const override {
      const std::uint64_t id = app_->lan_link_opened();
      reports_->add(fmt::format("socket {} opened", id));
      return id;
    }
    void set_lan_in_use(bool on) const override { reports_->add(on ? "in use" : "not in use"); }
    void lan_session_ended(std::uint64_t id) const override {
      reports_->add(fmt::format("socket {} ended", id));
      app_->lan_session_ended(id);
    }
    std::shared_ptr<TransportHost> phone_host(std::uint64_t id,
                                              AiRewriteStarter ai_rewrite) const override {
      reports_->add(fmt::format("phone host for socket {}", id));
      return lan_phone_host_for(app_, id, std::move(ai_rewrite));
    }

   private:
    std::shared_ptr<App> app_;
    std::shared_ptr<const LanHost> app_host_;
    std::shared_ptr<Reports> reports_;
    std::shared_ptr<std::atomic<bool>> enabled_;
  };
  auto reports = std::make_shared<Reports>();
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto host = std::make_shared<ReportingHost>(app_, reports, enabled);

  LanManagerOptions options;
  options.listeners.socket.close_grace = 2s;
  spawn_task(rt_->executor(), run_lan_manager(host, options));
  ASSERT_TRUE(log_.wait_for(fmt::format("phone listener on http://{}:{}/phone", kMain, kPort)));
  EXPECT_TRUE(eventually([&] { return reports->has("listening"); }));
  EXPECT_FALSE(app_->session().lan_listening) << "App hears of it only through the host";

  LanPhone phone;
  ASSERT_EQ(phone.open(kMain, query(kToken)), std::nullopt);
  ASSERT_TRUE(phone.handshake());
  EXPECT_TRUE(eventually([&] { return reports->has("in use"); }));
  EXPECT_TRUE(eventually([&] { return app_->link().kind == LinkState::Kind::Phone; }));

  // A text copied on the desktop reaches the phone through the signal the
  // relay session watches too.
  app_->add_pc_clip("from the desktop");
  app_->pc_clips_changed.notify();
  auto clips = phone.read_secure();
  ASSERT_TRUE(clips.has_value());
  EXPECT_EQ(clips->op, ps::op::kSetPcClips);
  EXPECT_EQ(clips->text(), R"(["from the desktop"])");

  phone.ws().close(websocket::close_code::normal);
  EXPECT_TRUE(log_.wait_for("the phone left the LAN socket"));
  EXPECT_TRUE(eventually([&] { return reports->all().size() >= 6; }));
  // The report comes before App has dropped the socket's part of the link.
  EXPECT_TRUE(eventually([&] { return app_->link().kind != LinkState::Kind::Phone; }));

  // The host's switch turns the listener off at the next status message.
  enabled->store(false);
  app_->publish_status();
  EXPECT_TRUE(log_.wait_for("LAN mode turned off; the phone listener is closed"));
  EXPECT_TRUE(eventually([&] { return reports->has("not listening"); }));
  EXPECT_EQ(reports->all(), (std::vector<std::string>{"ready", "listening", "socket 1 opened",
                                                      "phone host for socket 1", "in use",
                                                      "socket 1 ended", "not listening"}));
}

TEST_F(LanNet, RotatedTokenEndsTheSocketAndStopsThePage) {
  start();
  LanPhone phone;
  ASSERT_EQ(phone.open(kMain, query(kToken)), std::nullopt);
  ASSERT_TRUE(phone.handshake());
  app_->rotate_device_token();
  // 1000: the page stops with "disconnected by the PC"; its pairing is void.
  EXPECT_EQ(phone.close_code(), 1000);
  EXPECT_TRUE(log_.wait_for_containing("; the device token changed"));
  LanPhone again;
  EXPECT_EQ(again.open(kMain, query(kToken)), std::optional<unsigned>(403));
}

TEST_F(LanNet, LanOffClosesThePhoneSoThePageFallsBackToTheRelay) {
  start();
  LanPhone phone;
  ASSERT_EQ(phone.open(kMain, query(kToken)), std::nullopt);
  ASSERT_TRUE(phone.handshake());
  set_lan(false);
  // Not 1000 (which stops the page): any other code sends it to the relay.
  EXPECT_EQ(phone.close_code(), 1001);
  EXPECT_TRUE(log_.wait_for("LAN mode turned off; the phone listener is closed"));
  EXPECT_TRUE(log_.wait_for_containing("; LAN mode was turned off"));
  EXPECT_TRUE(log_.wait_for(fmt::format("phone listener on {}:{} closed", kMain, kPort)));
  EXPECT_TRUE(eventually([&] { return !app_->session().lan_listening; }));
  EXPECT_EQ(connect_error(kMain), net::error::connection_refused);

  set_lan(true);
  EXPECT_TRUE(eventually([&] { return app_->session().lan_listening; }));
  EXPECT_EQ(http_get(kMain, "/lanprobe").status, 200u);
}

// A new address gets a listener of its own and leaves connected phones
// alone; a removed address closes only the phones that came through it.
TEST_F(LanNet, AddressChangesTouchOnlyTheirOwnListener) {
  period_ = 200ms;
  start();
  LanPhone phone;
  ASSERT_EQ(phone.open(kMain, query(kToken)), std::nullopt);
  ASSERT_TRUE(phone.handshake());
  sh("ip addr add " + kExtra + "/24 dev qbbr0");
  EXPECT_TRUE(log_.wait_for(fmt::format("phone listener on http://{}:{}/phone", kExtra, kPort)));
  // Only added: nothing was rebound, and no phone heard of it.
  EXPECT_FALSE(log_.any_contains("rebinding"));
  EXPECT_EQ(http_get(kExtra, "/lanprobe").status, 200u);
  phone.send(ps::op::kEcho, "still here");
  ASSERT_TRUE(phone.read_secure().has_value());
  EXPECT_FALSE(log_.any_contains("lan: closing the socket"));

  LanPhone through_extra;
  ASSERT_EQ(through_extra.open(kExtra, query(kToken)), std::nullopt);
  ASSERT_TRUE(through_extra.handshake());
  const std::string extra_peer =
      kExtra + ":" + std::to_string(through_extra.ws().next_layer().local_endpoint().port());
  log_.clear();
  sh("ip addr del " + kExtra + "/24 dev qbbr0");
  EXPECT_TRUE(log_.wait_for(fmt::format(
      "lan: {} is no longer a LAN address of this computer; closing its phone listener", kExtra)));
  // Its address is gone, so its close frame may never arrive; the program
  // closes it all the same, and only it, and says why.
  EXPECT_TRUE(log_.wait_for("lan: closing the socket from " + extra_peer +
                            "; its listener's address left this computer"));
  EXPECT_EQ(log_.count_starting_with("lan: closing the socket from"), 1u);
  phone.send(ps::op::kEcho, "and still here");
  ASSERT_TRUE(phone.read_secure().has_value());
}

// The program may stop while phones are connected, idle or half closed: the
// stop comes back, whatever order the sockets' pending waits are dropped in.
TEST_F(LanNet, RunTimeStopsWithPhonesConnected) {
  start();
  LanPhone idle, leaving;
  ASSERT_EQ(idle.open(kMain, query(kToken)), std::nullopt);
  ASSERT_TRUE(idle.handshake());
  ASSERT_EQ(leaving.open(kMain, query(kToken)), std::nullopt);
  ASSERT_TRUE(leaving.handshake());
  beast::error_code ignored;
  leaving.ws().next_layer().close(ignored);
  stop_runtime();
}

TEST_F(LanNet, HostilePeers) {
  LanManagerOptions options;
  options.listeners.socket.max_queued_bytes = 256 * 1024;
  options.listeners.socket.max_message_bytes = 1024 * 1024;
  start(options);

  {
    SCOPED_TRACE("a peer that never reads");
    LanPhone phone;
    ASSERT_EQ(phone.open(kMain, query(kToken)), std::nullopt);
    ASSERT_TRUE(phone.handshake());
    // Echo answers (each within the op's 64 KiB) pile up while the phone
    // only writes, past what the kernel buffers and the queue's cap hold.
    const std::string payload(60 * 1024, 'x');
    for (int i = 0; i < 4000 && !log_.any_contains("is not taking frames"); ++i) {
      if (!phone.send(ps::op::kEcho, payload)) break;
    }
    EXPECT_TRUE(log_.wait_for_containing("the phone is not taking frames"));
    EXPECT_TRUE(log_.wait_for("the phone left the LAN socket"));
  }
  {
    SCOPED_TRACE("a message above the limit");
    log_.clear();
    LanPhone phone;
    ASSERT_EQ(phone.open(kMain, query(kToken)), std::nullopt);
    ASSERT_TRUE(phone.handshake());
    phone.write(ps::Bytes(2 * 1024 * 1024, 0x01));
    EXPECT_TRUE(log_.wait_for_containing("lan: socket from " + kMain));
    EXPECT_TRUE(log_.wait_for("the phone left the LAN socket"));
  }
  {
    SCOPED_TRACE("an endless request head");
    net::io_context io;
    tcp::socket s(io);
    ASSERT_FALSE(bounded(io, s, [&](auto h) { s.async_connect(lan_endpoint(kMain), h); }));
    std::string head = fmt::format("GET /phone HTTP/1.1\r\nHost: {}:{}\r\n", kMain, kPort);
    beast::error_code ec =
        bounded(io, s, [&](auto h) { net::async_write(s, net::buffer(head), h); });
    const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 64 && !ec; ++i) {
      ec = bounded(io, s, [&](auto h) { net::async_write(s, net::buffer(filler), h); });
    }
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    ec = bounded(io, s, [&](auto h) { bhttp::async_read(s, buf, res, h); });
    EXPECT_EQ(res.result_int(), 431u) << ec.message();
  }
  // The listener still serves.
  EXPECT_EQ(http_get(kMain, "/lanprobe").status, 200u);
}

}  // namespace
}  // namespace qb
