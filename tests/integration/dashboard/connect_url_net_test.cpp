// The connect URL against the real quillboard-relay over loopback TLS (the
// relay tests' process and PKI), and the QR picture read back by a real
// decoder (rsvg-convert, then zbarimg).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/process.hpp"
#include "dashboard_harness.hpp"
#include "integration/relay/relay_harness.hpp"
#include "protocol/pairing_link.hpp"

namespace qb::test {
namespace {

void run_ok(const std::vector<std::string>& argv) {
  const auto out = run_process(argv, 30s);
  if (!out || out->exit_code != 0) {
    throw std::runtime_error(argv[0] + " failed: " + (out ? out->err : out.error()));
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(data, size * n);
  return size * n;
}

// The shortener's transport for these tests: libcurl as the program uses it,
// but trusting the given CA file instead of the system's store.
HttpFetch fetch_trusting(std::string ca_file) {
  return [ca_file](const HttpRequest& req) -> std::expected<HttpResponse, std::string> {
    CURL* h = curl_easy_init();
    HttpResponse resp;
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) resp.headers.emplace_back("location", location);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    if (resp.body.size() > req.max_body) return std::unexpected(std::string("too long"));
    return resp;
  };
}

// Reads the QR code in an SVG picture: rendered to PNG, then decoded.
std::string decode_qr(const std::string& svg) {
  TempDir dir;
  const auto svg_path = dir.path() / "code.svg";
  const auto png_path = dir.path() / "code.png";
  std::ofstream(svg_path) << svg;
  run_ok({"rsvg-convert", "-o", png_path.string(), svg_path.string()});
  const auto out = run_process({"zbarimg", "--raw", "-q", png_path.string()}, 30s);
  if (!out || out->exit_code != 0) return "(no code found)";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ConnectUrlNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new relay::test::RelayProcess(); }
  static void TearDownTestSuite() { delete relay_; }

  static DashboardOptions options(std::string host, std::string web_base, std::string ca,
                                  std::chrono::milliseconds timeout = 5s) {
    DashboardOptions o;
    o.connect.relay_host = [host] { return host; };
    o.connect.web_base = [web_base] { return web_base; };
    o.connect.fetch = fetch_trusting(std::move(ca));
    o.connect.shortener_timeout = timeout;
    return o;
  }
  static std::string relay_host() { return "localhost:" + std::to_string(relay_->port()); }
  static std::string test_ca() { return relay::test::TestPki::get().ca_file.string(); }

  // Registers the harness's device token with `relay` and opens the
  // computer's socket: the relay shortens links only of a channel whose
  // computer is on it. The socket stays open until the next call or the
  // test's end; the channel goes to the program's record.
  std::string go_live(DashboardHarness& server, const relay::test::RelayProcess& relay,
                      const std::string& token = kHarnessToken) {
    computer_.reset();
    const auto reg = relay::test::https_request(
        loop_, relay.port(), "/newChannel?id=m&ver=1&token=" + percent_encode(token));
    const auto doc = nlohmann::json::parse(reg.body, nullptr, false);
    const std::string channel = doc.is_object() ? doc.value("channel", "") : "";
    EXPECT_FALSE(channel.empty()) << reg.body << reg.error;
    auto opened = relay::test::WsClient::open(
        loop_, relay.port(), "/channel?id=" + channel + "&token=" + percent_encode(token));
    EXPECT_TRUE(opened.client) << opened.error;
    computer_ = std::move(opened.client);
    server.app().set_relay_channel("localhost:" + std::to_string(relay.port()), channel);
    return channel;
  }

  static constexpr const char* kHarnessToken = "0123456789abcdef0123456789abcdef";
  relay::test::ClientLoop loop_;
  std::unique_ptr<relay::test::WsClient> computer_;

  static relay::test::RelayProcess* relay_;
};
relay::test::RelayProcess* ConnectUrlNet::relay_ = nullptr;

TEST_F(ConnectUrlNet, RelayFormGetsAShortLinkThatLeadsToTheLongOne) {
  DashboardHarness server(options(relay_host(), "https://localhost/quillBOARD/phone", test_ca()));
  const std::string channel = go_live(server, *relay_);
  const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto doc = nlohmann::json::parse(r.body);
  ASSERT_TRUE(doc.at("shortUrl").is_string()) << r.body;
  const std::string short_url = doc.at("shortUrl");
  const std::string url = doc.at("url");
  EXPECT_TRUE(short_url.starts_with("https://" + relay_host() + "/s/")) << short_url;
  EXPECT_EQ(doc.at("qrPayload"), short_url);

  // The relay accepted our key and check value and stored the long link.
  HttpRequest follow;
  follow.url = short_url;
  follow.total_timeout = 5s;
  const auto hop = fetch_trusting(test_ca())(follow);
  ASSERT_TRUE(hop.has_value()) << hop.error();
  EXPECT_EQ(hop->status, 302);
  EXPECT_EQ(hop->header("location"), url);

  // The picture carries the same short link as the text, and the text
  // stays the same until the link changes.
  const HttpReply qr = http(server.port(), "GET", "/api/qrcodeConnect?t=5");
  ASSERT_EQ(qr.status, 200u);
  EXPECT_EQ(decode_qr(qr.body), short_url);
  const HttpReply again = http(server.port(), "GET", "/api/phoneConnectUrl?t=6");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body).at("shortUrl"), short_url);
  EXPECT_EQ(nlohmann::json::parse(again.body).at("url"), url);

  // A new channel is a new link, with a short link of its own.
  const std::string moved_channel = go_live(server, *relay_, server.app().rotate_device_token());
  const HttpReply moved = http(server.port(), "GET", "/api/phoneConnectUrl");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  const auto moved_doc = nlohmann::json::parse(moved.body);
  EXPECT_NE(moved_doc.at("url"), url);
  EXPECT_NE(moved_channel, channel);
  EXPECT_TRUE(std::string(moved_doc.at("url")).find("id=" + moved_channel + "&") !=
              std::string::npos);
  ASSERT_TRUE(moved_doc.at("shortUrl").is_string());
  EXPECT_NE(moved_doc.at("shortUrl"), short_url);
  EXPECT_EQ(decode_qr(http(server.port(), "GET", "/api/qrcodeConnect?t=7").body),
            moved_doc.at("shortUrl"));
}

// The relay forgets its short links after its link lifetime and when it
// restarts. The program's link keeps answering with a redirect all the same:
// the text asks again once its link is half the assumed lifetime old, and
// after every new registration.
TEST_F(ConnectUrlNet, TheShortLinkOutlivesTheRelaysLinkLifetimeAndARestart) {
  qb::test::TempDir dir;
  const std::vector<std::string> args = {"--link-ttl", "2", "--secret-file",
                                         (dir.path() / "secret").string()};
  auto relay = std::make_unique<relay::test::RelayProcess>(args);
  const std::uint16_t port = relay->port();
  const std::string host = "localhost:" + std::to_string(port);
  DashboardOptions o = options(host, "https://localhost/quillBOARD/phone", test_ca());
  o.connect.short_link_lifetime = 2s;  // what this relay keeps them
  DashboardHarness server(o);

  // One page view: the text, the link it shows followed by a phone, and the
  // picture showing the same link.
  const auto page_view = [&](const char* when) {
    SCOPED_TRACE(when);
    const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto doc = nlohmann::json::parse(r.body);
    EXPECT_TRUE(doc.at("shortUrl").is_string()) << r.body;
    const std::string shown = doc.at("qrPayload");
    HttpRequest follow;
    follow.url = shown;
    follow.total_timeout = 5s;
    const auto hop = fetch_trusting(test_ca())(follow);
    EXPECT_TRUE(hop.has_value()) << hop.error();
    if (hop) {
      EXPECT_EQ(hop->status, 302) << shown;
      EXPECT_EQ(hop->header("location"), doc.at("url"));
    }
    EXPECT_EQ(decode_qr(http(server.port(), "GET", "/api/qrcodeConnect?t=1").body), shown);
    return shown;
  };

  const std::string channel = go_live(server, *relay);
  const std::string first = page_view("first view");
  std::this_thread::sleep_for(2500ms);  // the relay's lifetime is over
  const std::string later = page_view("after the relay's link lifetime");
  EXPECT_NE(later, first);

  relay.reset();
  relay = std::make_unique<relay::test::RelayProcess>(args, port);
  EXPECT_EQ(go_live(server, *relay), channel) << "the relay's secret keeps the channel";
  page_view("after a relay restart");
}

TEST_F(ConnectUrlNet, TheLongLanLinkSurvivesTheQrRoundTrip) {
  DashboardHarness server(options(relay_host(), "https://localhost/quillBOARD/phone", test_ca()));
  server.app().set_relay_channel(relay_host(), "chan-net-2");
  server.app().set_preflight(LanPreflight::ready({192, 168, 40, 7}, 28899, "home"));
  const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl?mode=lan");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string url = nlohmann::json::parse(r.body).at("url");
  const HttpReply qr = http(server.port(), "GET", "/api/qrcodeConnect?mode=lan&t=1");
  ASSERT_EQ(qr.status, 200u);
  // The picture shows the link the text showed.
  const std::string decoded = decode_qr(qr.body);
  EXPECT_EQ(decoded, url);
  EXPECT_TRUE(decoded.starts_with("http://192.168.40.7:28899/phone?id=chan-net-2&token="))
      << decoded;
}

TEST_F(ConnectUrlNet, LanRefusalsAnswer503OnBothRoutes) {
  DashboardHarness server(options(relay_host(), "https://localhost/quillBOARD/phone", test_ca()));
  server.app().set_relay_channel(relay_host(), "chan-net-3");
  server.app().set_preflight(LanPreflight::no_lan_ip());
  for (const char* path : {"/api/phoneConnectUrl?mode=lan", "/api/qrcodeConnect?mode=lan&t=2"}) {
    const HttpReply r = http(server.port(), "GET", path);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(
        r.body,
        R"({"error":"LAN-direct pairing is not available: no private LAN address — using relay"})");
  }
}

TEST_F(ConnectUrlNet, ARefusingShortenerLeavesTheLongLinkAndIsLogged) {
  // The relay shortens only links to its own phone page.
  DashboardHarness server(
      options(relay_host(), "https://elsewhere.example/quillBOARD/phone", test_ca()));
  server.app().set_relay_channel(relay_host(), "chan-net-4");
  const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
  ASSERT_EQ(r.status, 200u);
  const auto doc = nlohmann::json::parse(r.body);
  EXPECT_TRUE(doc.at("shortUrl").is_null());
  EXPECT_EQ(doc.at("qrPayload"), doc.at("url"));
  EXPECT_TRUE(server.wait_for_log(
      "shortener refused: only links to this relay's phone page are shortened"));
}

TEST_F(ConnectUrlNet, AnUntrustedOrSilentShortenerLeavesTheLongLinkSilently) {
  // A listener that takes connections and never answers.
  std::uint16_t silent_port = 0;
  UniqueFd silent = listen_loopback(silent_port);
  const struct {
    const char* what;
    std::string host;
    std::string ca;
  } cases[] = {
      {"certificate of another CA", relay_host(),
       relay::test::TestPki::get().other_ca_file.string()},
      {"no answer within the time-out", "127.0.0.1:" + std::to_string(silent_port), test_ca()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DashboardHarness server(options(c.host, "https://localhost/quillBOARD/phone", c.ca,
                                    std::chrono::milliseconds(300)));
    server.app().set_relay_channel(relay_host(), "chan-net-5");
    const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(nlohmann::json::parse(r.body).at("shortUrl").is_null());
    for (const auto& line : server.logs()) EXPECT_FALSE(line.starts_with("shortener")) << line;
  }
}

}  // namespace
}  // namespace qb::test
