// The connect URL and the QR route with a scripted link shortener.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "config/app_id.hpp"
#include "config/config_file.hpp"
#include "dashboard/qr_svg.hpp"
#include "dashboard_harness.hpp"
#include "protocol/pairing_link.hpp"

namespace qb::test {
namespace {

using Reply = std::expected<HttpResponse, std::string>;

// The shortener: answers each request with the reply set last and keeps the requests.
struct FakeShortener {
  // Guards reply and requests. The fetch callback locks it too, so the thread serving a request
  // and the test thread reading the fake see consistent state.
  std::mutex mu;
  // Until answer or fail is called, every fetch gets this error.
  Reply reply = std::unexpected(std::string("not scripted"));
  std::vector<HttpRequest> requests;

  void answer(std::string body) {
    std::lock_guard lock(mu);
    HttpResponse r;
    r.status = 200;
    r.body = std::move(body);
    // Replaces whatever was scripted before. The status is always 200, so only the body decides
    // each case.
    reply = r;
  }
  void fail(std::string error) {
    std::lock_guard lock(mu);
    reply = std::unexpected(std::move(error));
  }
  // Returns a copy, so callers can inspect the requests without holding the lock.
  std::vector<HttpRequest> taken() {
    std::lock_guard lock(mu);
    return requests;
  }
};

class ConnectUrlTest : public ::testing::Test {
 protected:
  // shortener_ is declared before server_, so it is built first and options() receives a live
  // pointer; swapping the two member declarations would hand it an empty one.
  ConnectUrlTest() : server_(options(shortener_)) {}

  static DashboardOptions options(const std::shared_ptr<FakeShortener>& fake) {
    DashboardOptions o;
    o.connect.relay_host = [] { return std::string("relay.test"); };
    o.connect.web_base = [] { return std::string("https://web.test/quillBOARD/phone"); };
    // Captures the shared_ptr by value, so the fake lives as long as the options do. Each call
    // records the request and returns a copy of the reply scripted at that moment.
    o.connect.fetch = [fake](const HttpRequest& req) {
      std::lock_guard lock(fake->mu);
      fake->requests.push_back(req);
      return fake->reply;
    };
    return o;
  }

  nlohmann::json get_url(const std::string& query = "") {
    const HttpReply r = http(server_.port(), "GET", "/api/phoneConnectUrl" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The link carries the device token.
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // Kept as raw text because the key-order checks need it; nlohmann::json's default object keeps
    // keys sorted, not in sent order.
    last_body_ = r.body;
    return nlohmann::json::parse(r.body);
  }

  // Counts lines with the prefix, so tests compare counts before and after a request rather than
  // absolute totals.
  std::size_t refusal_lines() {
    const auto logs = server_.logs();
    return std::count_if(logs.begin(), logs.end(),
                         [](const std::string& l) { return l.starts_with("shortener refused: "); });
  }

  std::shared_ptr<FakeShortener> shortener_ = std::make_shared<FakeShortener>();
  DashboardHarness server_;
  std::string last_body_;
};

// No relay channel has been set, so both routes answer 503 and the shortener is never asked.
TEST_F(ConnectUrlTest, NoChannelNoLink) {
  for (const char* path : {"/api/phoneConnectUrl", "/api/qrcodeConnect"}) {
    const HttpReply r = http(server_.port(), "GET", path);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, R"({"error":"not registered with the relay yet"})");
  }
  EXPECT_TRUE(shortener_->taken().empty());
}

TEST_F(ConnectUrlTest, ShortenerRepliesDecideTheShortLink) {
  server_.app().set_relay_channel("relay.test", "chan-1");
  struct Case {
    const char* what;
    std::optional<std::string> body;  // nullopt: the request fails
    std::optional<std::string> short_url;
    std::optional<std::string> logged;
  };
  const Case cases[] = {
      {"ok with a path", R"({"status":"ok","url":"/s/abc"})", "https://relay.test/s/abc", {}},
      {"extra members are ignored",
       R"({"url":"/x","status":"ok","n":1})",
       "https://relay.test/x",
       {}},
      {"ok without a string url", R"({"status":"ok","url":5})", {}, {}},
      {"ok without url", R"({"status":"ok"})", {}, {}},
      {"a path naming another host", R"({"status":"ok","url":"//evil.example/x"})", {}, {}},
      {"not a path", R"({"status":"ok","url":"@evil.example/x"})", {}, {}},
      {"refused with a reason",
       R"({"status":"error","reason":"too many links"})",
       {},
       "shortener refused: too many links"},
      {"refused without a reason",
       R"({"status":"error"})",
       {},
       "shortener refused: no reason given"},
      {"status is case-sensitive",
       R"({"status":"OK","url":"/x"})",
       {},
       "shortener refused: no reason given"},
      {"not an object", "[1,2]", {}, "shortener refused: no reason given"},
      {"a reason that is not text",
       R"({"status":"no","reason":7})",
       {},
       "shortener refused: no reason given"},
      {"a reason stays on one line",
       R"({"status":"no","reason":"a\nb\u0000c"})",
       {},
       "shortener refused: a b c"},
      {"not JSON", "<html>busy</html>", {}, {}},
      {"no answer", std::nullopt, {}, {}},
      // A hostile shortener: nesting that would exhaust the stack, and a
      // million tiny members; both leave the long link.
      {"nested 200,000 deep", std::string(200000, '[') + std::string(200000, ']'), {}, {}},
      {"a million tiny members",
       [] {
         // Roughly two million bytes of array after the url member; the case expects the short
         // link still to be read from it.
         std::string body = R"({"status":"ok","url":"/x","a":[)";
         for (int i = 0; i < 1000000; ++i) body += "0,";
         body += "0]}";
         return std::optional<std::string>(body);
       }(),
       "https://relay.test/x",
       {}},
  };
  // Starts at 0, so the first case registers "chan-1" and each later case a higher number.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A short link is kept until the pairing link changes: a channel of its
    // own makes each case a new link that asks the shortener afresh.
    server_.app().set_relay_channel("relay.test", "chan-" + std::to_string(++n));
    if (c.body) {
      shortener_->answer(*c.body);
    } else {
      // A failed fetch, to cover the "no answer" case.
      shortener_->fail("Operation timed out after 5000 milliseconds");
    }
    const std::size_t refusals_before = refusal_lines();
    const auto doc = get_url();
    // at throws if url is missing, and the conversion throws if it is not a string, so either
    // fault fails the case.
    const std::string url = doc.at("url");
    if (c.short_url) {
      EXPECT_EQ(doc.at("shortUrl"), *c.short_url);
      // qrPayload follows shortUrl when there is one and falls back to the long url otherwise.
      EXPECT_EQ(doc.at("qrPayload"), *c.short_url);
    } else {
      EXPECT_TRUE(doc.at("shortUrl").is_null());
      EXPECT_EQ(doc.at("qrPayload"), url);
    }
    // The sent order must be qrPayload, shortUrl, url; only the raw text shows it.
    EXPECT_LT(last_body_.find("\"qrPayload\""), last_body_.find("\"shortUrl\""));
    EXPECT_LT(last_body_.find("\"shortUrl\""), last_body_.find("\"url\""));
    // The page tells a refusal from a shortener it could not use.
    if (c.short_url) {
      EXPECT_FALSE(doc.contains("shortener"));
    } else {
      // value returns "" when the member is absent, so a missing shortener field fails this
      // comparison in both branches.
      EXPECT_EQ(doc.value("shortener", ""), c.logged ? "refused" : "unreachable");
    }
    // Exactly one refusal line per refused case, and none for an unreachable or successful
    // shortener.
    EXPECT_EQ(refusal_lines(), refusals_before + (c.logged ? 1 : 0));
    if (c.logged) {
      EXPECT_EQ(server_.logs().back(), *c.logged);
    }
  }
}

TEST_F(ConnectUrlTest, TheShortenerRequestCarriesTheApplicationIdNotTheMachineId) {
  server_.app().set_relay_channel("relay.test", "chan-1");
  shortener_->answer(R"({"status":"ok","url":"/s/1"})");
  const auto doc = get_url("?mode=LAN&t=123");  // LAN in capitals is the relay form
  const std::string url = doc.at("url");
  EXPECT_TRUE(
      url.starts_with("https://web.test/quillBOARD/phone/phone.html?id=chan-1&token="
                      "0123456789abcdef0123456789abcdef&ws="))
      << url;
  EXPECT_EQ(url.find("&lan="), std::string::npos);

  const auto requests = shortener_->taken();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& req = requests[0];
  // The shortener key is the application id; the check below confirms the machine id appears
  // nowhere in the request URL.
  const std::string& key = app_machine_id();
  EXPECT_EQ(req.method, "GET");
  // Each query value is percent-encoded; h is shortener_check_value computed over the key and the
  // long link.
  EXPECT_EQ(req.url, "https://relay.test/s/new?key=" + percent_encode(key) +
                         "&url=" + percent_encode(url) +
                         "&h=" + percent_encode(shortener_check_value(key, url)));
  EXPECT_EQ(req.url.find(machine_id()), std::string::npos);
  // A 5000 ms total timeout and a 64 KiB body cap, with no user agent and no redirects followed.
  EXPECT_EQ(req.total_timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(req.max_body, 64u * 1024u);
  EXPECT_TRUE(req.user_agent.empty());
  EXPECT_FALSE(req.follow_redirects);

  // The same pairing link keeps its short link: the text and the QR picture
  // show one link, and the shortener is not asked again.
  const auto again = get_url("?mode=LAN&t=123");
  EXPECT_EQ(again.at("url"), url);
  EXPECT_EQ(again.at("shortUrl"), doc.at("shortUrl"));
  EXPECT_EQ(shortener_->taken().size(), 1u);
  // The long link contains the token, so no log line may contain the long link either.
  for (const auto& line : server_.logs()) {
    EXPECT_EQ(line.find("0123456789abcdef0123456789abcdef"), std::string::npos) << line;
  }
}

// The relay forgets short links when it restarts and after its link
// lifetime: a new registration (even of the same channel) and a short link
// half the assumed lifetime old make the text ask again. The picture shows
// what the text showed last, however old.
TEST(ConnectUrlRenewal, NewRegistrationsAndAgeAskTheShortenerAgain) {
  // Builds its own fake and options, because this test needs a short-link lifetime and a reply
  // that changes on each call.
  auto fake = std::make_shared<FakeShortener>();
  DashboardOptions o;
  o.connect.relay_host = [] { return std::string("relay.test"); };
  o.connect.web_base = [] { return std::string("https://web.test/quillBOARD/phone"); };
  // Numbers each reply, so successive short links read /s/1, /s/2, /s/3 and show exactly when the
  // shortener was asked again.
  auto counter = std::make_shared<std::atomic<int>>(0);
  o.connect.fetch = [fake, counter](const HttpRequest& req) -> Reply {
    std::lock_guard lock(fake->mu);
    fake->requests.push_back(req);
    HttpResponse r;
    r.status = 200;
    r.body = R"({"status":"ok","url":"/s/)" + std::to_string(++*counter) + R"("})";
    return r;
  };
  // Half of 4000 ms is 2000 ms, which the 2100 ms sleep below passes.
  o.connect.short_link_lifetime = std::chrono::milliseconds(4000);
  DashboardHarness server(o);
  const auto shown = [&] {
    const HttpReply r = http(server.port(), "GET", "/api/phoneConnectUrl");
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body).value("shortUrl", "");
  };
  // The picture route; its body is compared with a locally made SVG of the link that the text
  // route last showed.
  const auto pictured = [&] {
    const HttpReply r = http(server.port(), "GET", "/api/qrcodeConnect?t=1");
    EXPECT_EQ(r.status, 200u);
    return r.body;
  };

  server.app().set_relay_channel("relay.test", "chan-r");
  const std::string first = shown();
  EXPECT_EQ(first, "https://relay.test/s/1");
  // A second ask within the lifetime reuses the first short link without fetching.
  EXPECT_EQ(shown(), first);
  EXPECT_EQ(pictured(), *qr_svg(first));

  // The relay client registered again (the relay restarted): same channel.
  server.app().set_relay_channel("relay.test", "");
  server.app().set_relay_channel("relay.test", "chan-r");
  const std::string second = shown();
  EXPECT_EQ(second, "https://relay.test/s/2");
  EXPECT_EQ(pictured(), *qr_svg(second));

  // Half the lifetime later the text asks again; the picture follows it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(pictured(), *qr_svg(second)) << "the picture never asks on its own";
  const std::string third = shown();
  EXPECT_EQ(third, "https://relay.test/s/3");
  EXPECT_EQ(pictured(), *qr_svg(third));
  // Three fetches in all: the first registration, the re-registration and the aged link.
  EXPECT_EQ(fake->taken().size(), 3u);
}

TEST_F(ConnectUrlTest, TheLanFormNeedsAReadyVerdictAndAChannel) {
  // With a needs-grant verdict the LAN form is refused with 503, and the error carries the
  // verdict's summary.
  server_.app().set_preflight(LanPreflight::needs_grant({192, 168, 1, 5}, 28899, "no rule"));
  HttpReply r = http(server_.port(), "GET", "/api/phoneConnectUrl?mode=lan");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(nlohmann::json::parse(r.body).at("error"),
            "LAN-direct pairing is not available: " +
                LanPreflight::needs_grant({192, 168, 1, 5}, 28899, "no rule").summary());
  EXPECT_EQ(http(server_.port(), "GET", "/api/qrcodeConnect?mode=lan&t=1").status, 503u);

  // A ready verdict is not enough on its own: with no channel yet there is still no link to offer.
  server_.app().set_preflight(LanPreflight::ready({192, 168, 1, 5}, 28899, "home"));
  r = http(server_.port(), "GET", "/api/phoneConnectUrl?mode=lan");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(
      r.body,
      R"({"error":"not registered with the relay yet, so there is no pairing link to put on the local network"})");

  server_.app().set_relay_channel("relay.test", "chan-2");
  const auto doc = get_url("?mode=lan");
  const std::string url = doc.at("url");
  // The LAN link points at the verdict's address and port, and its lan parameter carries the
  // percent-encoded websocket address.
  EXPECT_TRUE(url.starts_with("http://192.168.1.5:28899/phone?id=chan-2&token=")) << url;
  EXPECT_NE(url.find("&lan=ws%3A%2F%2F192.168.1.5%3A28899%2FchannelByPhone&h="), std::string::npos);
  // No short link for the LAN form, so the QR payload is the long link itself.
  EXPECT_TRUE(doc.at("shortUrl").is_null());
  EXPECT_EQ(doc.at("qrPayload"), url);
  EXPECT_TRUE(shortener_->taken().empty()) << "the LAN form never asks the shortener";
}

TEST_F(ConnectUrlTest, ModeTwiceIsRefusedByTheQueryReader) {
  for (const char* path : {"/api/phoneConnectUrl", "/api/qrcodeConnect"}) {
    // A repeated mode is refused with 400 and this exact message by both routes, before any link
    // is built.
    const HttpReply r = http(server_.port(), "GET", std::string(path) + "?mode=lan&mode=lan");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `mode`");
  }
}

TEST_F(ConnectUrlTest, QrRouteServesAnSvgOfThePayload) {
  server_.app().set_relay_channel("relay.test", "chan-1");
  shortener_->answer(R"({"status":"ok","url":"/s/abcdef"})");
  const HttpReply r = http(server_.port(), "GET", "/api/qrcodeConnect?t=1");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The picture encodes the payload, which here is the short link.
  EXPECT_EQ(r.body, *qr_svg("https://relay.test/s/abcdef"));
}

TEST(QrSvg, LayoutAndErrors) {
  // Symbol width -> module size and picture size.
  const std::tuple<int, int, int> layouts[] = {
      {21, 12, 348}, {25, 10, 330}, {29, 9, 333}, {177, 2, 370}, {312, 1, 320}};
  for (const auto& [modules, px, size] : layouts) {
    const QrLayout l = qr_layout(modules);
    EXPECT_EQ(l.module_px, px) << modules;
    EXPECT_EQ(l.size_px, size) << modules;
  }

  // 13 bytes fit version 1 at level M; 21 bytes need version 2.
  const auto small = qr_svg("https://q.x/1");
  ASSERT_TRUE(small.has_value());
  EXPECT_NE(small->find(R"(width="348" height="348" viewBox="0 0 348 348")"), std::string::npos);
  EXPECT_NE(small->find(R"(<rect x="0" y="0" width="348" height="348" fill="#ffffff"/>)"),
            std::string::npos);
  // The quiet zone is 4 × 12 = 48 px, so the finder's top row starts at (48,48); it is 7 modules ×
  // 12 = 84 px wide and one module, 12 px, high.
  EXPECT_NE(small->find(R"(<path fill="#000000" d="M48 48h84v12h-84z)"), std::string::npos)
      << "the finder pattern's top row starts after the quiet zone";
  const auto v2 = qr_svg("https://q.example/s/1");
  ASSERT_TRUE(v2.has_value());
  EXPECT_NE(v2->find(R"(width="330" height="330")"), std::string::npos);

  // Errors come back as unexpected strings: one for empty input, and one naming the size when the
  // data is too long.
  EXPECT_EQ(qr_svg(""), std::unexpected(std::string("nothing to encode")));
  EXPECT_EQ(qr_svg(std::string(3000, 'a')),
            std::unexpected(std::string("cannot encode 3000 bytes as a QR code: data too long")));
}

}  // namespace
}  // namespace qb::test
