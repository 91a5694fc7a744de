// The HTTP layer on its own: routing rules, query and content-type helpers,
// and the server's limits, time-outs, streams and upgrades over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "dashboard_harness.hpp"
#include "http/http_server.hpp"

namespace qb::test {
namespace {

using http::Request;
using http::Response;
using http::Router;

// Builds a handler that always answers 200 with `text`. The lambda holds its own copy, so the
// handler outlives the caller's string.
http::Handler answer(std::string text) {
  return
      [text](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, text); };
}

// How the router resolves a request. A HEAD with no HEAD route borrows the GET route and sets
// head_only, while an explicit HEAD route is used as is. A known path with the wrong method gets
// 405. Its Allow lists the path's methods in order and adds HEAD when GET exists. "get" is a
// different method from "GET". Paths must match exactly, so "/a/" and "/A" get 404.
TEST(HttpRouter, MatchesExactPathsWithHeadFor405AndFallback) {
  Router router;
  router.add("GET", "/a", answer("get a"));
  router.add("POST", "/a", answer("post a"));
  router.add("GET", "/h", answer("get h"));
  router.add("HEAD", "/h", answer("head h"));
  router.add("POST", "/p", answer("post p"));

  struct Case {
    const char* method;
    const char* path;
    const char* route;  // method of the route that serves it; null for a refusal
    bool head_only;
    unsigned status;    // of the refusal
    const char* allow;  // of the refusal
  };
  // HEAD on /p gets 405 with Allow "POST" alone, because HEAD is offered only where a GET route
  // exists.
  const Case cases[] = {
      {"GET", "/a", "GET", false, 0, ""},
      {"POST", "/a", "POST", false, 0, ""},
      {"HEAD", "/a", "GET", true, 0, ""},
      {"HEAD", "/h", "HEAD", false, 0, ""},
      {"PUT", "/a", nullptr, false, 405, "GET, HEAD, POST"},
      {"PUT", "/h", nullptr, false, 405, "GET, HEAD"},
      {"GET", "/p", nullptr, false, 405, "POST"},
      {"HEAD", "/p", nullptr, false, 405, "POST"},
      {"get", "/a", nullptr, false, 405, "GET, HEAD, POST"},
      {"GET", "/a/", nullptr, false, 404, ""},
      {"GET", "/A", nullptr, false, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Router::Match m = router.match(c.method, c.path);
    if (c.route != nullptr) {
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->method, c.route);
      EXPECT_EQ(m.head_only, c.head_only);
    } else {
      ASSERT_TRUE(m.refusal.has_value());
      EXPECT_EQ(m.refusal->status, c.status);
      const std::string* allow = m.refusal->header("Allow");
      EXPECT_EQ(allow ? *allow : "", c.allow);
    }
  }

  // The fallback serves every path that has no route of its own, for the methods it lists. HEAD
  // borrows its GET like a fixed route does, and any other method is refused with the fallback's
  // Allow.
  router.set_fallback({"GET"}, answer("page"));
  EXPECT_EQ(router.match("GET", "/anything").route->method, "GET");
  EXPECT_TRUE(router.match("HEAD", "/anything").head_only);
  const auto post = router.match("POST", "/anything");
  ASSERT_TRUE(post.refusal.has_value());
  EXPECT_EQ(post.refusal->status, 405u);
  EXPECT_EQ(*post.refusal->header("Allow"), "GET, HEAD");
}

// Decoding turns '+' into a space and %XX of either case into its byte. Empty pieces between '&'
// are skipped, and a key with no '=' gets an empty value. Broken or cut-off escapes stay as
// written, and a byte that is not valid UTF-8 becomes U+FFFD. Only the first '=' splits, and the
// split happens before decoding, so "k%3D=v=w" gives the key "k=" and the value "v=w".
TEST(HttpHelpers, FormQueryDecoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> cases[] = {
      {"", {}},
      {"mode=lan&t=1", {{"mode", "lan"}, {"t", "1"}}},
      {"mode=a+b%20c", {{"mode", "a b c"}}},
      {"mode=%4C%41N", {{"mode", "LAN"}}},
      {"a&&b=", {{"a", ""}, {"b", ""}}},
      {"x=%zz%4", {{"x", "%zz%4"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"k%3D=v=w", {{"k=", "v=w"}}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(http::parse_form_query(query), expected) << query;
  }
}

// Type and subtype are compared without regard to case, and parameters after ';' are ignored. Only
// application/json, or an application subtype with a nonempty name before "+json", counts.
// has_token splits on commas and matches whole tokens without regard to case, so "Upgrades" does
// not match "upgrade".
TEST(HttpHelpers, JsonContentTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/merge-patch+json;x=y", true},
      {"application/+json", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application", false},
      {"", false},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(http::is_json_content_type(value), json) << value;
  }
  EXPECT_TRUE(http::has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(http::has_token("keep-alive, Upgrades", "upgrade"));
}

// The target splits at its first '?', so the query keeps any later '?'. Headers stay in order,
// duplicates and spelling included, and a lookup by any case returns the first one. Bytes after
// the blank line are not taken as the body.
TEST(HttpHelpers, RequestHeadsReadLikeAConnectionReadsThem) {
  auto ok = http::parse_request_head(
      "GET /api/x?a=1?b HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Two: a\r\nx-two: b\r\n\r\nbody");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->method, "GET");
  EXPECT_EQ(ok->target, "/api/x?a=1?b");
  EXPECT_EQ(ok->path, "/api/x");
  EXPECT_EQ(ok->query, "a=1?b");
  ASSERT_EQ(ok->headers.size(), 3u);
  EXPECT_EQ(ok->headers[2], (std::pair<std::string, std::string>("x-two", "b")));
  EXPECT_EQ(*ok->header("X-TWO"), "a");
  EXPECT_TRUE(ok->body.empty());

  // An error of 0 means the head is incomplete and more bytes are needed. 400 means it is
  // malformed. 431 means it passed the limit, which is 128 here, so the 200-byte header is over
  // it.
  const std::pair<std::string, unsigned> refused[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n", 0},  // the head has not ended
      {"", 0},
      {"GET /a HTTP/9.9\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"\x01\x02\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX-Big: " + std::string(200, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& [head, status] : refused) {
    auto r = http::parse_request_head(head, 128);
    ASSERT_FALSE(r.has_value()) << head;
    EXPECT_EQ(r.error(), status) << head;
  }
}

// A server with a few test routes on a runtime of its own.
class HttpServerTest : public ::testing::Test {
 protected:
  // /nobody has a body limit of 0 and takes no body. /echo takes up to 1000 bytes with keep set,
  // which the echo handler relies on to return req.body. Timeouts are 300ms, so a stalled head is
  // dropped quickly.
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello", answer("hello"));
    http::BodyRule no_body;
    no_body.limit = 0;
    router->add("GET", "/nobody", answer("nobody"), no_body);
    http::BodyRule echo_rule;
    echo_rule.limit = 1000;
    echo_rule.keep = true;
    router->add(
        "POST", "/echo",
        [](Request& req) -> boost::asio::awaitable<Response> {
          co_return Response::text(200, req.body);
        },
        echo_rule);
    router->add("GET", "/target", [](Request& req) -> boost::asio::awaitable<Response> {
      co_return Response::text(200, req.path + "|" + req.query + "|" + req.authority);
    });
    router->add("GET", "/stream", [this](Request&) -> boost::asio::awaitable<Response> {
      Response res;
      res.stream = [this](http::BodyWriter& out) { return stream_body(out); };
      co_return res;
    });
    router->add("GET", "/ws", [](Request&) -> boost::asio::awaitable<Response> {
      Response res;
      res.websocket = [](http::WebSocket& ws) { return echo_socket(ws); };
      co_return res;
    });

    http::ServerOptions options;
    options.header_timeout = 300ms;
    options.idle_timeout = 300ms;
    options.header_limit = 2048;
    // Subclasses change the options here, after the defaults and before the server starts.
    adjust(options);
    // The listener exists before the runtime starts. It is then moved into the serving coroutine,
    // which owns it from then on. Every test connects to the port in port_.
    UniqueFd listener = listen_loopback(port_);
    runtime_ = std::move(*Runtime::create(2));
    spawn_task(runtime_->executor(), serve_forever(std::move(listener), router, options));
  }
  // Stopping the runtime ends the server and any stream coroutine that still refers to this
  // fixture before the fixture goes away.
  void TearDown() override { runtime_->shutdown(); }
  virtual void adjust(http::ServerOptions&) {}

  // The parameters are taken by value, so the fd, router and options live in the coroutine frame
  // for as long as the server runs.
  static boost::asio::awaitable<void> serve_forever(UniqueFd fd, std::shared_ptr<Router> router,
                                                    http::ServerOptions options) {
    co_await http::serve(std::move(fd), router, options);
  }

  // Three pieces, then a long silence that only the client's leaving ends.
  boost::asio::awaitable<void> stream_body(http::BodyWriter& out) {
    // The flag is set in the destructor, so every way out of the coroutine marks the stream as
    // stopped. That covers a failed write, returning normally, or the frame being destroyed when
    // the server drops the stream.
    struct Stopped {
      std::atomic<bool>& flag;
      ~Stopped() { flag = true; }
    } stopped{stream_stopped_};
    for (int i = 0; i < 3; ++i) {
      // A false from write means the client can no longer be written to, so the stream ends early.
      if (!co_await out.write("piece " + std::to_string(i) + "\n")) co_return;
    }
    // The hour-long wait keeps the stream open, so only the server noticing that the client left,
    // or shutdown, ends it.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  static boost::asio::awaitable<void> echo_socket(http::WebSocket& ws) {
    for (;;) {
      // An empty message means the socket closed. Each text that arrives is sent back with the
      // prefix "echo: ".
      auto msg = co_await ws.read();
      if (!msg) co_return;
      if (!co_await ws.send_text("echo: " + msg->data)) co_return;
    }
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<Runtime> runtime_;
  // Atomic, because it is set on a runtime thread and read on the test thread.
  std::atomic<bool> stream_stopped_{false};
};

// Both requests go out in one write. The loop keeps reading until "hello" has appeared twice,
// which shows the connection survived the first answer without being closed.
TEST_F(HttpServerTest, KeepsAConnectionAliveForTheNextRequest) {
  Socket s(port_);
  const std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(s.send_all(req + req));
  std::string in;
  ASSERT_TRUE(wait_until([&] {
    s.receive_some(in, 50ms);
    std::size_t n = 0;
    for (std::size_t at = in.find("hello"); at != std::string::npos; at = in.find("hello", at + 1))
      ++n;
    return n == 2;
  }));
  EXPECT_EQ(in.find("Connection: close"), std::string::npos);
}

// The head has no blank line, so header_timeout (300ms) closes the connection without any answer.
// The 10s is only how long the test waits.
TEST_F(HttpServerTest, ClosesAConnectionWhoseHeadNeverEnds) {
  Socket s(port_);
  ASSERT_TRUE(s.send_all("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  std::string in;
  EXPECT_TRUE(s.receive_until_close(in, 10s));
  EXPECT_EQ(in, "");
}

// The 4096-byte header is over header_limit (2048), giving 431. A Content-Length of 5000 is
// refused with 413 before any body arrives. The chunk size 3e9 in hex is 1001, one byte over
// /echo's 1000, giving 413. On /nobody, an announced chunked body gives 400 and a length of 5
// gives 413. A length of 0 is accepted, as is a body of exactly 1000 bytes.
TEST_F(HttpServerTest, RefusesOversizedAndMalformedRequests) {
  struct Case {
    const char* what;
    std::string raw;
    unsigned status;
    std::string body;
  };
  const std::string big_header(4096, 'a');
  const Case cases[] = {
      {"head over its limit", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header + "\r\n\r\n",
       431, "request header fields too large"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "bad request"},
      {"a declared length over the route's limit (nothing of it sent)",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413,
       "request body too large"},
      {"a chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'b') + "\r\n0\r\n\r\n",
       413, "request body too large"},
      // A route that takes no body answers one that is announced at once,
      // whether or not it ever comes.
      {"a chunked body that never comes on a route that takes none",
       "GET /nobody HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "this request may not carry a body"},
      {"a declared length on a route that takes none",
       "GET /nobody HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 413,
       "this request may not carry a body"},
      {"a declared length of 0 on a route that takes none",
       "GET /nobody HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 200,
       "nobody"},
      {"a body at the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'c'),
       200, std::string(1000, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply r = send_raw(port_, c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Absolute-form targets are routed by their path, with the authority passed on in its own case. An
// http or https scheme is accepted in any case, and an empty query after '?' gives an empty query.
// Trailing slashes, an empty path and other schemes fall to no route and get 404. An empty
// authority is a 400.
TEST_F(HttpServerTest, RoutesOriginAndAbsoluteFormTargetsByTheirPath) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;  // path|query|authority
  };
  const Case cases[] = {
      {"/target?a=b", 200, "/target|a=b|"},
      {"http://127.0.0.1:1/target?a=b", 200, "/target|a=b|127.0.0.1:1"},
      {"HTTP://Example.com/target", 200, "/target||Example.com"},
      {"https://x:9/target?", 200, "/target||x:9"},
      {"http://x/target/", 404, nullptr},
      {"http://x?q", 404, nullptr},
      {"ftp://x/target", 404, nullptr},
      {"http:///target", 400, "bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = send_raw(port_, std::string("GET ") + c.target +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The interim 100 Continue must come before the body is sent. The final answer then arrives on the
// same connection and ends with the echoed body.
TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
  Socket s(port_);
  ASSERT_TRUE(s.send_all(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string in;
  ASSERT_TRUE(wait_until([&] {
    s.receive_some(in, 50ms);
    return in.find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_TRUE(in.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << in;
  ASSERT_TRUE(s.send_all("ping"));
  ASSERT_TRUE(wait_until([&] {
    s.receive_some(in, 50ms);
    return in.ends_with("ping");
  }));
}

// /proc/self/fd lists this process's descriptors. The client and the server share the process, so
// the server's accepted socket can be inspected here too. Each socket must carry FD_CLOEXEC, so it
// is not inherited across exec.
TEST_F(HttpServerTest, AcceptedSocketsAreCloseOnExec) {
  Socket s(port_);
  ASSERT_TRUE(s.send_all("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string in;
  ASSERT_TRUE(wait_until([&] {
    s.receive_some(in, 50ms);
    return in.find("hello") != std::string::npos;
  }));
  // Every socket of this process, the server's accepted one included.
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_GE(sockets, 3);  // listener, client, accepted
}

// "piece 0\n" is 8 bytes, so its chunk begins "8\r\n". The socket closes at the end of the inner
// scope, and until then the stream must still be running.
TEST_F(HttpServerTest, StreamsChunksUntilTheClientLeaves) {
  {
    Socket s(port_);
    ASSERT_TRUE(s.send_all("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string in;
    ASSERT_TRUE(wait_until([&] {
      s.receive_some(in, 50ms);
      return in.find("piece 2\n") != std::string::npos;
    }));
    const HttpReply head = parse_reply(in, true);
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head.header("Connection"), "close");
    EXPECT_NE(in.find("8\r\npiece 0\n\r\n"), std::string::npos);
    EXPECT_FALSE(stream_stopped_);
  }
  // The client is gone: the server stops the stream at once, without
  // waiting for its next write to fail.
  EXPECT_TRUE(wait_until([&] { return stream_stopped_.load(); }));
}

// After a working echo, each refused handshake gets 400 with the reason as its body. The cases fix
// each earlier requirement in turn, Connection, then Upgrade, then version 13, so that each one
// reaches the next check, ending at the missing key.
TEST_F(HttpServerTest, UpgradesToAWebSocketOrRefusesWithTheReason) {
  WsClient ws(port_, "/ws");
  ASSERT_TRUE(ws.open());
  ws.send_text("hi");
  EXPECT_EQ(ws.read_text(), "echo: hi");

  struct Case {
    HeaderList headers;
    std::string reason;
  };
  const Case cases[] = {
      {{{"Connection", "keep-alive"}}, "Connection header did not include 'upgrade'"},
      {{{"Connection", "Upgrade"}, {"Upgrade", "h2c"}},
       "`Upgrade` header did not include 'websocket'"},
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"}},
       "`Sec-WebSocket-Version` header did not include '13'"},
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}},
       "`Sec-WebSocket-Key` header missing"},
  };
  for (const Case& c : cases) {
    const HttpReply r = http(port_, "GET", "/ws", c.headers);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, c.reason);
  }
}

// The same server with room for four connections and long waits for a
// head, so that only the cap ends an idle connection.
class HttpServerCapTest : public HttpServerTest {
 protected:
  // The observer is installed before the server starts and removed only after the runtime stops,
  // so no server thread calls it while it is absent or after the fixture is gone. mu_ guards logs_
  // because the observer runs on server threads.
  void SetUp() override {
    set_log_observer([this](std::uint8_t, std::string_view m) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(m);
    });
    HttpServerTest::SetUp();
  }
  void TearDown() override {
    HttpServerTest::TearDown();
    set_log_observer(nullptr);
  }
  // With 60s timeouts, nothing but the cap can close an idle connection during a test.
  void adjust(http::ServerOptions& o) override {
    o.max_connections = kCap;
    o.header_timeout = 60s;
    o.idle_timeout = 60s;
  }
  // Counts the log lines that begin with `text`.
  std::size_t logged(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        logs_.begin(), logs_.end(), [&](const std::string& l) { return l.starts_with(text); }));
  }

  static constexpr std::size_t kCap = 4;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// A keep-alive request on `s`; true when it was answered.
bool hello(Socket& s) {
  if (!s.send_all("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  std::string in;
  return wait_until([&] {
    s.receive_some(in, 50ms);
    return in.find("hello") != std::string::npos;
  });
}

// Four idle keep-alive connections fill the cap, and forty silent ones pile on top. Every new
// client must still get 200, because the server makes room by closing the connections idle the
// longest. The log reports the limit once per spell and reports the drop below it once after the
// flood closes.
TEST_F(HttpServerCapTest, AFullServerClosesItsLongestIdleConnectionsToAnswerNewOnes) {
  // Idle in a known order: each has had one answer and waits for the next.
  std::vector<std::unique_ptr<Socket>> idle;
  for (std::size_t i = 0; i < kCap; ++i) {
    // Opening and answering each connection in turn fixes the idle order as the opening order.
    idle.push_back(std::make_unique<Socket>(port_));
    ASSERT_TRUE(hello(*idle.back()));
  }
  // A flood of connections that never send anything, held open.
  std::vector<std::unique_ptr<Socket>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Socket>(port_));
  // Whatever the flood did, a new client is answered.
  for (int i = 0; i < 3; ++i) {
    const HttpReply r =
        send_raw(port_, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200u);
  }
  // The oldest idle ones went first, closed without a word.
  for (auto& s : idle) {
    std::string in;
    EXPECT_TRUE(s->receive_until_close(in, 5s));
    EXPECT_EQ(in, "");
  }
  // At most the cap stays open on the server's side: the open flood
  // connections that still get an answer are few.
  std::size_t answered = 0;
  for (auto& s : flood) {
    // A send can fail on a connection the server already closed, so those are skipped.
    if (!s->send_all("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) continue;
    std::string in;
    s->receive_until_close(in, 5s);
    if (in.find("hello") != std::string::npos) ++answered;
  }
  EXPECT_LE(answered, kCap);
  EXPECT_EQ(logged("HTTP connections reached the limit of 4;"), 1u) << "once per spell";
  flood.clear();
  EXPECT_TRUE(
      wait_until([&] { return logged("HTTP connections below their limit again; ") == 1; }));
}

// While all four connections carry running streams, none counts as idle. A newcomer is closed with
// no bytes instead of waiting.
TEST_F(HttpServerCapTest, ConnectionsBusyWithStreamsStayAndANewcomerIsClosedAtOnce) {
  std::vector<std::unique_ptr<Socket>> streams;
  for (std::size_t i = 0; i < kCap; ++i) {
    streams.push_back(std::make_unique<Socket>(port_));
    ASSERT_TRUE(streams.back()->send_all("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string in;
    ASSERT_TRUE(wait_until([&] {
      streams.back()->receive_some(in, 50ms);
      return in.find("piece 2") != std::string::npos;
    }));
  }
  {
    Socket late(port_);
    std::string in;
    EXPECT_TRUE(late.receive_until_close(in, 5s)) << "closed at once, not left waiting";
    EXPECT_EQ(in, "");
  }
  for (auto& s : streams) {
    std::string in;
    // The stream connections stay open, with no close within 100ms.
    EXPECT_TRUE(s->send_all("x"));
    EXPECT_FALSE(s->receive_until_close(in, 100ms)) << "the streams go on";
  }
  // Closing one stream's socket frees a slot, and a new request is answered soon after.
  streams.pop_back();
  EXPECT_TRUE(wait_until([&] {
    return send_raw(port_, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status ==
           200;
  }));
}

}  // namespace
}  // namespace qb::test
