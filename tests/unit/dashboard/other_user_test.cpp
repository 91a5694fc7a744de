// Another user of the computer can reach 127.0.0.1 as well: the dashboard
// server closes such a connection unanswered, before it reads a byte, and
// the user the program runs as notices no change.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "dashboard_harness.hpp"
#include "support/other_user.hpp"

namespace qb::test {
namespace {

const std::string kSettings =
    R"({"outputMode":1,"copyToClipboard":false,"beepOnPaste":false,"sendEnable":true,)"
    R"("lang":"en","newTokenWhenStart":true,"lanEnabled":false,"lanFirewallRule":true,)"
    R"("lanAutoSwitch":false,"dashboardPort":28899,"showChineseConvert":true,)"
    R"("pasteWaitForTextField":true,"startAtLogin":false,"historyLimit":77})";

struct Answer {
  std::string bytes;  // up to the end of the head, or all until the close
  bool closed = false;
};

// Sends `raw` and reads until the answer's head is complete or the server
// closes the connection.
Answer answer_to(std::uint16_t port, const std::string& raw) {
  Answer a;
  Socket s(port);
  s.send_all(raw);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (a.bytes.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (!s.receive_some(a.bytes, 100ms)) {
      a.closed = true;  // the end, or a reset
      break;
    }
  }
  return a;
}

std::string ws_upgrade(std::uint16_t port) {
  return "GET /api/wsPhone HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

struct RequestCase {
  std::string what;
  std::function<std::string(std::uint16_t)> request;
  std::string owner_answer;  // how the answer to the owner begins
};

std::vector<RequestCase> requests() {
  const HeaderList json = {{"Content-Type", "application/json"}};
  return {
      {"GET /api/info", [](std::uint16_t p) { return build_request(p, "GET", "/api/info"); },
       "HTTP/1.1 200 "},
      {"POST /api/settings",
       [json](std::uint16_t p) {
         return build_request(p, "POST", "/api/settings", json, kSettings);
       },
       "HTTP/1.1 200 "},
      {"GET /api/events", [](std::uint16_t p) { return build_request(p, "GET", "/api/events"); },
       "HTTP/1.1 200 "},
      {"a /api/wsPhone upgrade", ws_upgrade, "HTTP/1.1 101 "},
      {"POST /api/terminate",
       [](std::uint16_t p) { return build_request(p, "POST", "/api/terminate"); }, "HTTP/1.1 202 "},
  };
}

class AnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_play_other_user()) GTEST_SKIP() << "playing another user needs root";
  }
};

TEST_F(AnotherUser, EveryRequestIsClosedUnansweredWhileTheOwnerIsServedAsBefore) {
  DashboardOptions options;
  options.quit_delay = 0ms;
  DashboardHarness server(options);
  const auto settings = [&] { return http(server.port(), "GET", "/api/settings").body; };
  for (const auto& c : requests()) {
    SCOPED_TRACE(c.what);
    const std::string stored = settings();
    const std::size_t events = server.ui_events().size();
    Answer refused;
    {
      ClientUser other(kOtherUid);
      refused = answer_to(server.port(), c.request(server.port()));
    }
    EXPECT_EQ(refused.bytes, "");
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(settings(), stored) << "another user changed nothing";
    EXPECT_EQ(server.ui_events().size(), events) << "another user cannot end the program";

    const Answer served = answer_to(server.port(), c.request(server.port()));
    EXPECT_TRUE(served.bytes.starts_with(c.owner_answer)) << served.bytes;
  }
  EXPECT_NE(settings().find(R"("historyLimit":77)"), std::string::npos)
      << "the owner's POST was stored";
  EXPECT_TRUE(wait_until([&] {
    const auto e = server.ui_events();
    return std::find(e.begin(), e.end(), UiEvent::Quit) != e.end();
  })) << "the owner's terminate quits";
}

TEST_F(AnotherUser, ATextSentMeanwhileReachesOnlyTheOwnersClient) {
  DashboardHarness server;
  WsClient owner(server.port(), "/api/wsPhone");
  ASSERT_TRUE(owner.open());
  std::optional<WsClient> other;
  {
    ClientUser as_other(kOtherUid);
    other.emplace(server.port(), "/api/wsPhone");
  }
  EXPECT_FALSE(other->open());
  EXPECT_EQ(other->refusal().status, 0u) << "no answer at all";
  server.app().phone_text_tx.send(std::make_shared<const std::string>("for the owner alone"));
  EXPECT_EQ(owner.read_text(), "for the owner alone");
  std::string leaked;
  other->socket().receive_until_close(leaked, 2s);
  EXPECT_EQ(leaked, "");
  const auto logs = server.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "a local client attached to /api/wsPhone"), 1);
}

TEST_F(AnotherUser, RefusalsAreCountedInOneLineAMinute) {
  DashboardHarness server;
  {
    ClientUser other(kOtherUid);
    for (int i = 0; i < 20; ++i) {
      Socket s(server.port());
      std::string in;
      s.receive_until_close(in, 5s);
      EXPECT_EQ(in, "");
    }
  }
  ASSERT_TRUE(server.wait_for_log("dashboard: closed 1 connection from another user unanswered"));
  EXPECT_EQ(http(server.port(), "GET", "/api/info").status, 200u);
  std::size_t lines = 0;
  for (const auto& l : server.logs()) {
    if (l.starts_with("dashboard: closed")) {
      ++lines;
      EXPECT_EQ(l,
                fmt::format("dashboard: closed 1 connection from another user unanswered (the last "
                            "from uid {}); only uid {} is served",
                            kOtherUid, ::geteuid()));
    }
  }
  EXPECT_EQ(lines, 1u) << "the other 19 wait for the next line";
}

}  // namespace
}  // namespace qb::test
