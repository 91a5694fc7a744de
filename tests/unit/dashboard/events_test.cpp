// /api/events and /api/wsPhone against the real server and App.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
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
  const auto first = a.next(10s);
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
  constexpr auto kKeepAlive = 500ms;
  DashboardHarness server(with_keepalive(kKeepAlive));
  // A comment read before event k was sent after event k-1, which was sent
  // after its change was made. So a comment read less than the interval after
  // the change before it proves the interval did not restart. On a slow
  // machine a comment may rightly come between two events: that is no fault.
  auto last_change = std::chrono::steady_clock::now();
  SseClient c(server.port());
  ASSERT_TRUE(c.next_data().has_value());
  for (std::uint64_t ms = 1; ms <= 15; ++ms) {
    std::this_thread::sleep_for(100ms);  // well inside the interval
    const auto change = std::chrono::steady_clock::now();
    server.app().set_round_trip_ms(ms);
    for (;;) {
      const auto msg = c.next(10s);
      ASSERT_TRUE(msg.has_value());
      if (msg->starts_with("data: ")) break;
      EXPECT_GE(std::chrono::steady_clock::now() - last_change, kKeepAlive)
          << "a comment while events keep coming: " << *msg;
    }
    last_change = change;
  }
}

TEST(StatusEvents, APausedReaderSkipsToCurrentSnapshots) {
  // Big snapshots fill the socket buffers quickly, so the server has to wait
  // for this reader while the broadcast moves on.
  DashboardHarness server(DashboardOptions{}, [](Config& c) {
    // Each entry is kept up to 16 KiB: 64 of them make
    // a snapshot of about 1 MiB.
    c.history_limit = 64;
    c.history.assign(64, std::string(16 * 1024, 'h'));
  });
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

PhoneText text_of(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(LocalClients, EveryClientGetsEachTextInOrder) {
  DashboardHarness server;
  WsClient a(server.port(), "/api/wsPhone");
  WsClient b(server.port(), "/api/wsPhone");
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  for (int i = 0; i < 10; ++i)
    server.app().phone_text_tx.send(text_of("text " + std::to_string(i)));
  for (WsClient* c : {&a, &b}) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(c->read_text(), "text " + std::to_string(i));
    }
  }
  WsClient late(server.port(), "/api/wsPhone");
  ASSERT_TRUE(late.open());
  server.app().phone_text_tx.send(text_of("héllo ✓"));
  EXPECT_EQ(late.read_text(), "héllo ✓") << "a later client sees only what follows";
  const auto logs = server.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "a local client attached to /api/wsPhone"), 3);
}

// Small limits, so that the hostile shapes are cheap to make.
DashboardOptions small_local_limits() {
  DashboardOptions o;
  o.local_clients.max_clients = 3;
  o.local_clients.queue_limit = 256 * 1024;
  o.local_clients.read_limit = 1024;
  return o;
}

std::size_t count_logged(DashboardHarness& server, std::string_view text) {
  const auto logs = server.logs();
  return static_cast<std::size_t>(std::count_if(
      logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(text); }));
}

TEST(LocalClients, WhatAClientSendsIsDroppedAndItsLeavingOrMisbehaviourEndsItAtOnce) {
  DashboardHarness server(small_local_limits());
  struct Case {
    const char* what;
    std::function<void(WsClient&)> act;
    bool ends;  // else it stays attached and gets the next text
  };
  const Case cases[] = {
      {"closes with a close frame", [](WsClient& c) { c.close(); }, true},
      {"shuts its socket without a close frame", [](WsClient& c) { c.socket().shutdown_send(); },
       true},
      {"control characters and line breaks",
       [](WsClient& c) { c.send_text("\x01\x1b[2J\r\n[2099-01-01] CRITICAL: x\n\x7f"); }, false},
      {"binary bytes", [](WsClient& c) { c.send_frame(2, std::string("\0\xff\n", 3)); }, false},
      {"a ping", [](WsClient& c) { c.send_frame(9, "p"); }, false},
      {"a text at the read limit", [](WsClient& c) { c.send_text(std::string(1024, 'a')); }, false},
      {"a text over the read limit", [](WsClient& c) { c.send_text(std::string(1025, 'a')); },
       true},
      {"a huge binary message",
       [](WsClient& c) { c.send_frame(2, std::string(4 * 1024 * 1024, 'b')); }, true},
      {"a text that is not UTF-8", [](WsClient& c) { c.send_text("\xc3\x28"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t left_before = count_logged(server, "a local client left /api/wsPhone");
    {
      WsClient client(server.port(), "/api/wsPhone");
      ASSERT_TRUE(client.open());
      c.act(client);
      if (c.ends) {
        // Without a single text sent: the server reads, sees the end or the
        // fault, and shuts its side.
        std::string rest;
        EXPECT_TRUE(client.socket().receive_until_close(rest, 5s));
      } else {
        server.app().phone_text_tx.send(text_of(std::string("after: ") + c.what));
        EXPECT_EQ(client.read_text(), std::string("after: ") + c.what);
      }
    }
    EXPECT_TRUE(wait_until([&] {
      return count_logged(server, "a local client left /api/wsPhone") == left_before + 1;
    }));
  }
}

// A client that reads nothing while texts wait is dropped at the read
// deadline; meanwhile it loses the oldest waiting texts past the limit, with
// a counted line, instead of holding them all.
TEST(LocalClients, AClientThatReadsNothingIsDroppedAtTheDeadline) {
  DashboardOptions o = small_local_limits();
  o.local_clients.read_deadline = 400ms;
  DashboardHarness server(o);
  WsClient stuck(server.port(), "/api/wsPhone", {}, 4096);
  ASSERT_TRUE(stuck.open());
  // Texts keep coming, one at a time, until the kernel's buffers are full and
  // they wait past the deadline.
  const std::string filler(64 * 1024, 'x');
  const std::string dropped = "a local client on /api/wsPhone is not reading; dropped it with ";
  for (int i = 0; i < 4000 && count_logged(server, dropped) == 0; ++i) {
    server.app().phone_text_tx.send(text_of(filler));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(server.wait_for_log(dropped));
  EXPECT_EQ(count_logged(server, dropped), 1u);
  EXPECT_GE(count_logged(server, "/api/wsPhone client fell behind; dropped "), 1u);
  EXPECT_EQ(count_logged(server, "a local client left /api/wsPhone"), 0u);
  // Its socket is closed: what it still reads ends.
  std::string rest;
  EXPECT_TRUE(stuck.socket().receive_until_close(rest, 10s));
  EXPECT_LT(rest.size(), 8u * 1024 * 1024);
}

// Texts larger than the waiting limit reach clients that read, whole and in
// order, however they arrive: two 5 MB texts in a row to two clients.
TEST(LocalClients, ReadingClientsGetLargeTextsWhole) {
  DashboardHarness server(small_local_limits());
  WsClient a(server.port(), "/api/wsPhone");
  WsClient b(server.port(), "/api/wsPhone");
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  const std::string first(5'000'000, 'a'), second(5'000'000, 'b');
  server.app().phone_text_tx.send(text_of(first));
  server.app().phone_text_tx.send(text_of(second));
  for (WsClient* c : {&a, &b}) {
    EXPECT_EQ(c->read_text(), first);
    EXPECT_EQ(c->read_text(), second);
  }
  EXPECT_EQ(count_logged(server, "a local client on /api/wsPhone is not reading"), 0u);
  EXPECT_EQ(count_logged(server, "/api/wsPhone client fell behind"), 0u);
}

// A client that reads but not as fast as texts come loses the oldest waiting
// ones, with a counted line, gets the newest, and stays attached.
TEST(LocalClients, AClientThatFallsBehindLosesTheOldestTextsAndStays) {
  DashboardHarness server(small_local_limits());
  WsClient slow(server.port(), "/api/wsPhone", {}, 4096);
  ASSERT_TRUE(slow.open());
  const std::string filler(64 * 1024, 'x');
  constexpr int kTexts = 200;  // 12.8 MB: past the kernel's buffers and the 256 KiB limit
  for (int i = 0; i < kTexts; ++i) {
    server.app().phone_text_tx.send(text_of(std::to_string(i) + " " + filler));
  }
  server.app().phone_text_tx.send(text_of("last"));
  ASSERT_TRUE(server.wait_for_log("/api/wsPhone client fell behind; dropped "));
  int received = 0;
  for (;;) {
    const auto got = slow.read_text();
    ASSERT_TRUE(got.has_value());
    if (*got == "last") break;
    ++received;
  }
  EXPECT_LT(received, kTexts);
  EXPECT_EQ(count_logged(server, "a local client on /api/wsPhone is not reading"), 0u);
  server.app().phone_text_tx.send(text_of("still attached"));
  EXPECT_EQ(slow.read_text(), "still attached");
}

TEST(LocalClients, AtMostTheLimitAttachAndALeavingClientFreesItsPlace) {
  DashboardHarness server(small_local_limits());
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<WsClient>(server.port(), "/api/wsPhone"));
    ASSERT_TRUE(clients.back()->open());
  }
  for (int i = 0; i < 2; ++i) {
    WsClient extra(server.port(), "/api/wsPhone");
    EXPECT_FALSE(extra.open());
    EXPECT_EQ(extra.refusal().status, 503u);
    EXPECT_EQ(extra.refusal().body, R"({"error":"too many local clients"})");
  }
  EXPECT_EQ(count_logged(server, "/api/wsPhone has 3 local clients, its limit; refusing more"), 1u);
  clients.front()->close();
  ASSERT_TRUE(server.wait_for_log("a local client left /api/wsPhone"));
  EXPECT_TRUE(wait_until([&] { return WsClient(server.port(), "/api/wsPhone").open(); }));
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
