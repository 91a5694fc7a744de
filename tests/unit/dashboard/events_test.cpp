// /api/events and /api/wsPhone against the real server and App.
#include <gtest/gtest.h>

#include <thread>

#include "dashboard_harness.hpp"

namespace qb::test {
namespace {

DashboardOptions with_keepalive(std::chrono::milliseconds keepalive) {
  DashboardOptions o;
  o.events_keepalive = keepalive;
  return o;
}

std::string round_trip(std::uint64_t ms) {
  return "\"roundTripMs\":" + std::to_string(ms) + ",";
}

TEST(StatusEvents, FirstEventIsTheCurrentSnapshotThenOneEventPerChange) {
  DashboardHarness server;
  SseClient a(server.port());
  ASSERT_EQ(a.status(), 200u);
  EXPECT_EQ(a.head().header("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.head().header("Cache-Control"), "no-cache");
  const auto first = a.next(1s);
  ASSERT_TRUE(first.has_value()) << "the first event comes before any change";
  EXPECT_EQ(*first, "data: " + *server.app().status_snapshot().to_json() + "\n\n");

  SseClient b(server.port());
  ASSERT_TRUE(b.next_data().has_value());
  for (std::uint64_t ms : {11u, 12u, 13u}) server.app().set_round_trip_ms(ms);
  for (SseClient* client : {&a, &b}) {
    for (std::uint64_t ms : {11u, 12u, 13u}) {
      const auto data = client->next_data();
      ASSERT_TRUE(data.has_value());
      EXPECT_NE(data->find(round_trip(ms)), std::string::npos) << *data;
    }
  }
}

TEST(StatusEvents, KeepAliveCommentAfterSilence) {
  DashboardHarness server(with_keepalive(50ms));
  SseClient c(server.port());
  ASSERT_TRUE(c.next_data().has_value());
  EXPECT_EQ(c.next(), ":\n\n");
  server.app().set_round_trip_ms(5);
  // Comments may come between, the change still arrives as a whole event.
  const auto data = c.next_data();
  ASSERT_TRUE(data.has_value());
  EXPECT_NE(data->find(round_trip(5)), std::string::npos);
}

TEST(StatusEvents, EachEventRestartsTheKeepAliveInterval) {
  DashboardHarness server(with_keepalive(500ms));
  SseClient c(server.port());
  ASSERT_TRUE(c.next_data().has_value());
  for (std::uint64_t ms = 1; ms <= 15; ++ms) {
    std::this_thread::sleep_for(100ms);  // well inside the interval
    server.app().set_round_trip_ms(ms);
    const auto msg = c.next(2s);
    ASSERT_TRUE(msg.has_value());
    EXPECT_TRUE(msg->starts_with("data: ")) << "no comment while events keep coming: " << *msg;
  }
}

TEST(StatusEvents, APausedReaderSkipsToCurrentSnapshots) {
  // Big snapshots fill the socket buffers quickly, so the server has to wait
  // for this reader while the broadcast moves on.
  DashboardHarness server(DashboardOptions{},
                          [](Config& c) { c.history = {std::string(256 * 1024, 'h')}; });
  SseClient c(server.port(), {}, 4096);
  ASSERT_TRUE(c.next_data().has_value());
  constexpr std::uint64_t kChanges = 80;
  for (std::uint64_t i = 1; i <= kChanges; ++i) server.app().set_round_trip_ms(i);

  std::vector<std::uint64_t> seen;
  while (seen.empty() || seen.back() != kChanges) {
    const auto data = c.next_data(10s);
    ASSERT_TRUE(data.has_value()) << "after " << seen.size() << " events";
    const auto at = data->find("\"roundTripMs\":");
    seen.push_back(std::stoull(data->substr(at + 14)));
  }
  EXPECT_LT(seen.size(), kChanges) << "the reader fell behind and skipped";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(c.next_data(200ms), std::nullopt) << "nothing after the current snapshot";
}

TEST(LocalClients, EveryClientGetsEachTextInOrder) {
  DashboardHarness server;
  WsClient a(server.port(), "/api/wsPhone");
  WsClient b(server.port(), "/api/wsPhone");
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  for (int i = 0; i < 10; ++i) server.app().phone_text_tx.send("text " + std::to_string(i));
  for (WsClient* c : {&a, &b}) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(c->read_text(), "text " + std::to_string(i));
    }
  }
  WsClient late(server.port(), "/api/wsPhone");
  ASSERT_TRUE(late.open());
  server.app().phone_text_tx.send("héllo ✓");
  EXPECT_EQ(late.read_text(), "héllo ✓") << "a later client sees only what follows";
  const auto logs = server.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "a local client attached to /api/wsPhone"), 3);
}

TEST(LocalClients, MessagesFromTheClientGetNoAnswerAndItsLeavingIsNoticedAtTheNextText) {
  DashboardHarness server;
  WsClient c(server.port(), "/api/wsPhone");
  ASSERT_TRUE(c.open());
  c.send_text("is anybody there?");
  EXPECT_EQ(c.read_text(200ms), std::nullopt);
  c.close();
  // A send to a closed peer may still be taken by the kernel once; the next
  // one fails.
  EXPECT_TRUE(wait_until([&] {
    server.app().phone_text_tx.send("anyone?");
    return server.wait_for_log("a local client left /api/wsPhone", 50ms);
  }));
}

TEST(LocalClients, AClientThatFallsBehindLosesTextsAndTheLossIsLogged) {
  DashboardHarness server;
  WsClient c(server.port(), "/api/wsPhone", {}, 4096);
  ASSERT_TRUE(c.open());
  constexpr int kTexts = 200;
  const std::string filler(256 * 1024, 'x');
  // The client reads nothing meanwhile, so the server's send is stuck while
  // the broadcast moves on.
  for (int i = 0; i < kTexts; ++i)
    server.app().phone_text_tx.send(std::to_string(i) + " " + filler);

  std::vector<int> got;
  while (got.empty() || got.back() != kTexts - 1) {
    const auto text = c.read_text(10s);
    ASSERT_TRUE(text.has_value()) << "after " << got.size() << " texts";
    got.push_back(std::stoi(*text));
  }
  EXPECT_LT(got.size(), static_cast<std::size_t>(kTexts));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "no text twice";
  // The loss is noticed once the stuck send is through.
  EXPECT_TRUE(server.wait_for_log("/api/wsPhone client fell behind; dropped "));
}

TEST(LocalClients, AForeignPageCannotAttach) {
  DashboardHarness server;
  WsClient c(server.port(), "/api/wsPhone", {{"Origin", "http://evil.example"}});
  EXPECT_FALSE(c.open());
  EXPECT_EQ(c.refusal().status, 403u);
  WsClient own(server.port(), "/api/wsPhone", {{"Origin", "http://localhost:{port}"}});
  EXPECT_TRUE(own.open());
}

}  // namespace
}  // namespace qb::test
