// The dashboard's route table over real loopback connections: methods, HEAD,
// 405 with Allow, the page route, the Host and Origin refusals, and the small
// handlers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "ai/chat_completion.hpp"
#include "ai_standin/ai_standin.hpp"
#include "core/log.hpp"
#include "dashboard_harness.hpp"
#include "support/page_policy.hpp"

namespace qb::test {
namespace {

std::string page(std::string_view name) {
  for (const auto& p : dashboard_pages()) {
    if (p.name == name) return std::string(p.bytes);
  }
  return {};
}

struct RouteCase {
  const char* what;
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  unsigned status;
  HeaderList expect_headers;  // "{port}" stands for the server's port
  std::vector<std::string> absent_headers;
  std::optional<std::string> expect_body;
};

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kJson = "application/json";
const std::string kForeignHost =
    R"({"error":"this API answers only requests for 127.0.0.1 or localhost"})";
const std::string kForeignOrigin = R"({"error":"requests from other web sites are refused"})";

std::vector<RouteCase> route_cases() {
  const std::string index = page("index.html");
  const std::string pair = page("pair.html");
  EXPECT_FALSE(page("favicon.ico").empty());
  return {
      // The page route.
      {"root is the dashboard",
       "GET",
       "/",
       {},
       "",
       200,
       {{"Content-Type", kHtml}, {"Cache-Control", "no-store"}},
       {},
       index},
      {"index by name", "GET", "/index.html", {}, "", 200, {{"Content-Type", kHtml}}, {}, index},
      {"the query is ignored", "GET", "/pair.html?x=1", {}, "", 200, {}, {}, pair},
      {"leading slashes are dropped", "GET", "//pair.html", {}, "", 200, {}, {}, pair},
      {"HEAD of a page",
       "HEAD",
       "/pair.html",
       {},
       "",
       200,
       {{"Content-Type", kHtml}, {"Content-Length", std::to_string(pair.size())}},
       {},
       ""},
      {"names are case-sensitive",
       "GET",
       "/Index.html",
       {},
       "",
       404,
       {{"Content-Type", kText}},
       {"Cache-Control"},
       "no such asset: /Index.html"},
      {"the browser's own icon request",
       "GET",
       "/favicon.ico",
       {},
       "",
       200,
       {{"Content-Type", "image/x-icon"}},
       {},
       page("favicon.ico")},
      {"a sub-path is just a name", "GET", "/x/y", {}, "", 404, {}, {}, "no such asset: /x/y"},
      {"double slash name", "GET", "//x", {}, "", 404, {}, {}, "no such asset: /x"},
      {"a trailing slash is another path",
       "GET",
       "/api/info/",
       {},
       "",
       404,
       {},
       {},
       "no such asset: /api/info/"},
      {"dots anywhere",
       "GET",
       "/a..b",
       {},
       "",
       400,
       {{"Content-Type", kText}},
       {"Cache-Control"},
       "bad path"},
      {"dots before the lookup", "GET", "/x/../index.html", {}, "", 400, {}, {}, "bad path"},
      // Methods.
      {"POST to a page", "POST", "/index.html", {}, "", 405, {{"Allow", "GET, HEAD"}}, {}, ""},
      {"POST to a GET route", "POST", "/api/info", {}, "", 405, {{"Allow", "GET, HEAD"}}, {}, ""},
      {"PUT to settings",
       "PUT",
       "/api/settings",
       {},
       "",
       405,
       {{"Allow", "GET, HEAD, POST"}},
       {},
       ""},
      {"GET of a POST route", "GET", "/api/terminate", {}, "", 405, {{"Allow", "POST"}}, {}, ""},
      {"HEAD of the status", "HEAD", "/api/info", {}, "", 200, {{"Content-Type", kJson}}, {}, ""},
      // Small handlers.
      {"daily usage",
       "GET",
       "/api/dailyUsage",
       {},
       "",
       200,
       {{"Content-Type", kJson}},
       {},
       R"({"seconds":0,"bytes":0,"imageBytes":0,"deferred":true})"},
      {"clear history with any body",
       "POST",
       "/api/clearHistory",
       {},
       "anything at all",
       204,
       {},
       {"Content-Length"},
       ""},
      {"a command", "POST", "/api/disconnectPhone", {}, "{}", 202, {}, {}, ""},
      {"AI test without AI",
       "POST",
       "/api/aiTest",
       {},
       "",
       502,
       {{"Content-Type", kJson}},
       {},
       R"({"error":"AI is not set up on this PC"})"},
      {"wsPhone without an upgrade",
       "GET",
       "/api/wsPhone",
       {},
       "",
       400,
       {},
       {},
       "Connection header did not include 'upgrade'"},
      {"an ignored body beyond its bound",
       "POST",
       "/api/clearHistory",
       {},
       std::string(64 * 1024 + 1, 'x'),
       413,
       {},
       {},
       R"({"error":"the request body is too large"})"},
      // Host.
      {"foreign Host",
       "GET",
       "/api/info",
       {{"Host", "evil.example:{port}"}},
       "",
       403,
       {{"Content-Type", kJson}},
       {},
       kForeignHost},
      {"foreign Host on a page",
       "GET",
       "/",
       {{"Host", "evil.example:{port}"}},
       "",
       403,
       {},
       {},
       kForeignHost},
      {"localhost",
       "GET",
       "/api/dailyUsage",
       {{"Host", "localhost:{port}"}},
       "",
       200,
       {},
       {},
       std::nullopt},
      {"localhost in capitals",
       "GET",
       "/api/dailyUsage",
       {{"Host", "LocalHost:{port}"}},
       "",
       200,
       {},
       {},
       std::nullopt},
      {"another port",
       "GET",
       "/api/info",
       {{"Host", "127.0.0.1:1"}},
       "",
       403,
       {},
       {},
       kForeignHost},
      {"no port", "GET", "/api/info", {{"Host", "127.0.0.1"}}, "", 403, {}, {}, kForeignHost},
      {"no Host", "GET", "/api/info", {{"Host", "-"}}, "", 403, {}, {}, kForeignHost},
      // Origin.
      {"foreign Origin on a POST",
       "POST",
       "/api/reconnect",
       {{"Origin", "http://evil.example"}},
       "",
       403,
       {},
       {},
       kForeignOrigin},
      {"opaque Origin",
       "POST",
       "/api/reconnect",
       {{"Origin", "null"}},
       "",
       403,
       {},
       {},
       kForeignOrigin},
      {"https is another origin",
       "POST",
       "/api/reconnect",
       {{"Origin", "https://127.0.0.1:{port}"}},
       "",
       403,
       {},
       {},
       kForeignOrigin},
      {"foreign Origin before routing",
       "POST",
       "/nowhere",
       {{"Origin", "http://evil.example"}},
       "",
       403,
       {},
       {},
       kForeignOrigin},
      {"own Origin by address",
       "POST",
       "/api/reconnect",
       {{"Origin", "http://127.0.0.1:{port}"}},
       "",
       202,
       {},
       {},
       ""},
      {"own Origin by name",
       "POST",
       "/api/reconnect",
       {{"Origin", "http://localhost:{port}"}},
       "",
       202,
       {},
       {},
       ""},
      {"no Origin", "POST", "/api/reconnect", {}, "", 202, {}, {}, ""},
      {"foreign Origin on the events",
       "GET",
       "/api/events",
       {{"Origin", "http://evil.example"}},
       "",
       403,
       {},
       {},
       kForeignOrigin},
      {"foreign Origin on a plain GET",
       "GET",
       "/api/dailyUsage",
       {{"Origin", "http://evil.example"}},
       "",
       200,
       {},
       {},
       std::nullopt},
  };
}

class RoutesTest : public ::testing::Test {
 protected:
  DashboardHarness server_{DashboardOptions{}, [](Config& c) {
                             c.ai_api_key = "sk-test-secret";
                             c.history = {"a", "b"};
                           }};
};

TEST_F(RoutesTest, RouteTable) {
  const std::uint16_t port = server_.port();
  for (const RouteCase& c : route_cases()) {
    SCOPED_TRACE(c.what);
    const HttpReply r = http(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : c.expect_headers) {
      std::string v = value;
      if (auto at = v.find("{port}"); at != std::string::npos)
        v.replace(at, 6, std::to_string(port));
      EXPECT_EQ(r.header(name), v) << name;
    }
    for (const auto& name : c.absent_headers) {
      EXPECT_FALSE(r.has_header(name)) << name;
    }
    if (c.expect_body) {
      EXPECT_EQ(r.body, *c.expect_body);
    }
  }
}

// A page runs only its own inline code, allowed by hash, and no other page
// (another local origin included) may show it in a frame. Nothing the server
// answers may be taken by a browser for another type than the one given.
TEST_F(RoutesTest, PagesRunOnlyTheirOwnCodeAndNoOtherPageMayFrameThem) {
  const std::uint16_t port = server_.port();
  for (const char* target : {"/", "/index.html", "/pair.html", "/pair.html?x=1"}) {
    SCOPED_TRACE(target);
    const HttpReply r = http(port, "GET", target);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    auto d = policy_directives(r.header("Content-Security-Policy"));
    EXPECT_EQ(d["frame-ancestors"], std::vector<std::string>{"'none'"});
    for (const char* name : {"object-src", "base-uri", "form-action"}) {
      EXPECT_EQ(d[name], std::vector<std::string>{"'none'"}) << name;
    }
    EXPECT_EQ(d["default-src"], std::vector<std::string>{"'self'"});
    // The QR picture, the event stream and the API are this server's own.
    EXPECT_EQ(d["img-src"], std::vector<std::string>{"'self'"});
    EXPECT_EQ(d["connect-src"], std::vector<std::string>{"'self'"});
    // Exactly the page's own inline scripts and styles, nothing else.
    for (const auto& [element, directive] :
         {std::pair{"script", "script-src"}, std::pair{"style", "style-src"}}) {
      std::vector<std::string> want = inline_hashes(r.body, element);
      ASSERT_FALSE(want.empty()) << element;
      std::ranges::sort(want);
      want.erase(std::ranges::unique(want).begin(), want.end());
      std::vector<std::string> got = d[directive];
      std::ranges::sort(got);
      EXPECT_EQ(got, want) << directive;
    }
  }
  const std::vector<std::string> others = {"/favicon.ico", "/api/info", "/no-such-page"};
  for (const std::string& target : others) {
    SCOPED_TRACE(target);
    const HttpReply r = http(port, "GET", target);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(http(port, "GET", "/favicon.ico").header("Content-Security-Policy"),
            "frame-ancestors 'none'");
}

TEST_F(RoutesTest, AbsoluteFormTargetsMustNameThisServerToo) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string target;
    HeaderList headers;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/api/dailyUsage",
       {},
       200,
       R"({"seconds":0,"bytes":0,"imageBytes":0,"deferred":true})"},
      {"http://LocalHost:" + port + "/pair.html?x=1", {}, 200, page("pair.html")},
      {"http://localhost:" + port, {}, 200, page("index.html")},
      {"http://evil.example:" + port + "/api/info", {}, 403, kForeignHost},
      {"http://127.0.0.1:1/api/info", {}, 403, kForeignHost},
      {"http://user@127.0.0.1:" + port + "/api/info", {}, 403, kForeignHost},
      {"http://127.0.0.1:" + port + "/api/info",
       {{"Host", "evil.example:{port}"}},
       403,
       kForeignHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = http(server_.port(), "GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RoutesTest, StatusAndSettingsDocuments) {
  const HttpReply info = http(server_.port(), "GET", "/api/info");
  ASSERT_EQ(info.status, 200u);
  EXPECT_EQ(info.body, *server_.app().status_snapshot().to_json());

  const HttpReply settings = http(server_.port(), "GET", "/api/settings");
  ASSERT_EQ(settings.status, 200u);
  EXPECT_EQ(settings.body, server_.app().settings().to_json());
  EXPECT_NE(settings.body.find(R"("aiApiKeySet":true)"), std::string::npos);
  EXPECT_EQ(settings.body.find(R"("aiApiKey")"), std::string::npos);
  EXPECT_EQ(settings.body.find("sk-test-secret"), std::string::npos);
  EXPECT_EQ(info.body.find("sk-test-secret"), std::string::npos);
}

TEST_F(RoutesTest, PreflightMembersInByteOrder) {
  struct Case {
    LanPreflight verdict;
    bool may_bind;
  };
  const Case cases[] = {
      {LanPreflight::ready({192, 168, 1, 5}, 28899, "home"), true},
      {LanPreflight::needs_grant({192, 168, 1, 5}, 28899, "the firewall says \"no\""), false},
      {LanPreflight::no_lan_ip(), false},
  };
  for (const Case& c : cases) {
    server_.app().set_preflight(c.verdict);
    const HttpReply r = http(server_.port(), "GET", "/api/preflight");
    ASSERT_EQ(r.status, 200u);
    const auto doc = nlohmann::json::parse(r.body);
    EXPECT_EQ(doc.at("detail"), c.verdict.detail());
    EXPECT_EQ(doc.at("mayBind"), c.may_bind);
    EXPECT_EQ(doc.at("summary"), c.verdict.summary());
    EXPECT_LT(r.body.find("\"detail\""), r.body.find("\"mayBind\""));
    EXPECT_LT(r.body.find("\"mayBind\""), r.body.find("\"summary\""));
  }
}

TEST_F(RoutesTest, CommandRoutesQueueTheirCommandsAndSurviveAClosedQueue) {
  for (const char* path : {"/api/disconnectPhone", "/api/reconnect", "/api/rotateToken"}) {
    EXPECT_EQ(http(server_.port(), "POST", path).status, 202u) << path;
  }
  std::vector<RelayCommand> got;
  while (auto c = server_.commands().try_recv()) got.push_back(*c);
  EXPECT_EQ(got, (std::vector<RelayCommand>{RelayCommand::DropPhone, RelayCommand::Reconnect,
                                            RelayCommand::RotateToken}));
  // The rotation itself came first, and is on the disk.
  const Config stored = Config::load();
  EXPECT_EQ(stored.token, server_.app().device_token());
  EXPECT_EQ(stored.previous_token, server_.app().previous_device_token());
  EXPECT_FALSE(stored.previous_token.empty());

  server_.drop_commands();
  EXPECT_EQ(http(server_.port(), "POST", "/api/reconnect").status, 202u);
  EXPECT_EQ(http(server_.port(), "POST", "/api/reconnect").status, 202u);
  const auto logs = server_.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "command dropped: the async runtime has already stopped"),
            2);
}

// Clear history and a new token are on the disk before the answer.
TEST_F(RoutesTest, ClearHistoryEmptiesTheHistoryBeforeItAnswers) {
  auto paste_rx = server_.app().take_paste_rx();
  ASSERT_EQ(http(server_.port(), "POST", "/api/clearHistory").status, 204u);
  EXPECT_TRUE(server_.app().config().history.empty());
  EXPECT_TRUE(Config::load().history.empty()) << "on the disk before the answer";
  auto job = paste_rx->try_recv();
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(std::holds_alternative<PasteClear>(*job));
}

TEST_F(RoutesTest, TerminateAnswersAndThenQuitsTheUi) {
  const HttpReply r = http(server_.port(), "POST", "/api/terminate");
  EXPECT_EQ(r.status, 202u);
  EXPECT_TRUE(server_.wait_for_log("terminate requested from the dashboard"));
  EXPECT_TRUE(wait_until([&] {
    const auto events = server_.ui_events();
    return std::find(events.begin(), events.end(), UiEvent::Quit) != events.end();
  }));
}

TEST_F(RoutesTest, LogsItsAddress) {
  EXPECT_TRUE(server_.wait_for_log(
      "dashboard listening on http://127.0.0.1:" + std::to_string(server_.port()) + "/"));
}

TEST(DashboardAiTest, AsksTheConfiguredEndpointAndReportsItsAnswer) {
  AiStandin standin;
  DashboardOptions options;
  options.ai_test = [](const Config& c) { return ai_test_answer(c); };
  DashboardHarness server(std::move(options), [&](Config& c) {
    c.ai_base_url = standin.origin() + "/v1/";
    c.ai_api_key = "sk-dash-secret";
    c.ai_model = "m";
  });
  struct Case {
    AiStandin::Reply reply;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{200, AiStandin::completion(" OK\n")}, 200, R"({"answer":"OK","ok":true})"},
      {{401, R"({"error":{"message":"key sk-dash-secret is revoked"}})"},
       502,
       R"({"error":"the AI backend answered 401 Unauthorized: key [key hidden] is revoked"})"},
      {{200, "not json"}, 502, R"({"error":"the AI backend's reply is not JSON"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    standin.set_reply(c.reply);
    const HttpReply r = http(server.port(), "POST", "/api/aiTest", {}, "ignored body");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  const auto seen = standin.requests();
  ASSERT_EQ(seen.size(), cases.size());
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(body["messages"][0]["content"], "Reply with the single word: OK");
  EXPECT_EQ(body["messages"][1]["content"], "ping");
  for (const auto& line : server.logs()) {
    EXPECT_EQ(line.find("sk-dash-secret"), std::string::npos) << line;
  }
}

TEST(DashboardServerTask, EndsWithACriticalLineWhenServingFails) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  LogCapture log;
  auto [app, rx] = App::create(Config::defaults(), {});
  // Bound but never listening: accepting on it fails for good.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto rt = std::move(*Runtime::create(1));
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(rt->executor(), run_dashboard_server(app, std::move(fd)),
                        [&](std::exception_ptr) { ended = true; });
  EXPECT_TRUE(wait_until([&] { return ended.load(); }));
  rt->shutdown();
  const auto criticals = log.lines(kLevelCritical);
  ASSERT_EQ(criticals.size(), 1u);
  EXPECT_TRUE(criticals[0].starts_with("dashboard server stopped: cannot accept connections: "))
      << criticals[0];
}

}  // namespace
}  // namespace qb::test
