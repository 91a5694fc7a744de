#include "dashboard/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "dashboard/dashboard_host.hpp"

namespace qb {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string sse_event(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The events and the keep-alive comments of one stream come from two
// coroutines on the connection's strand; this keeps their writes apart and
// remembers when the last one went out.
class StreamWriter {
 public:
  StreamWriter(http::BodyWriter& out, const net::any_io_executor& ex) : out_(out), idle_(ex) {}

  // False when the client has gone, or when the waiting writer is stopped.
  boost::asio::awaitable<bool> write(std::string_view data) {
    while (busy_) {
      idle_.expires_at(SteadyClock::time_point::max());
      co_await idle_.async_wait(net::as_tuple(net::use_awaitable));
      auto state = co_await net::this_coro::cancellation_state;
      if (state.cancelled() != net::cancellation_type::none) co_return false;
    }
    busy_ = true;
    const bool ok = co_await out_.write(data);
    busy_ = false;
    last_write_ = SteadyClock::now();
    idle_.cancel();
    co_return ok;
  }

  SteadyClock::time_point last_write() const { return last_write_; }

 private:
  http::BodyWriter& out_;
  net::steady_timer idle_;
  bool busy_ = false;
  SteadyClock::time_point last_write_ = SteadyClock::now();
};

boost::asio::awaitable<void> forward_events(BroadcastReceiver<std::string>& rx, StreamWriter& out) {
  for (;;) {
    auto got = co_await rx.recv();
    if (std::holds_alternative<Closed>(got)) co_return;
    // A reader that fell behind goes on with the oldest text still held:
    // every event is a whole snapshot, so nothing is lost but old news.
    if (std::holds_alternative<Lagged>(got)) continue;
    if (!co_await out.write(sse_event(std::get<std::string>(got)))) co_return;
  }
}

// Its timer is armed once per quiet period, not once per event: with many
// clients the per-event timer work would dominate the cost of an event.
boost::asio::awaitable<void> keep_alive(StreamWriter& out, std::chrono::milliseconds period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_at(out.last_write() + period);
    co_await timer.async_wait(net::use_awaitable);
    if (SteadyClock::now() - out.last_write() < period) continue;  // an event went out meanwhile
    if (!co_await out.write(kSseKeepAlive)) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> status_event_stream(BroadcastReceiver<std::string> rx,
                                                 std::string first, http::BodyWriter& out,
                                                 std::chrono::milliseconds keepalive) {
  StreamWriter writer(out, co_await net::this_coro::executor);
  if (!co_await writer.write(sse_event(first))) co_return;
  // Ends when either ends: the broadcast closes or the client is gone.
  co_await (forward_events(rx, writer) || keep_alive(writer, keepalive));
}

http::Response handle_events(DashboardHost& host, std::chrono::milliseconds keepalive) {
  // Subscribed before the snapshot is taken, so no later change is missed.
  auto rx = host.subscribe_status();
  auto json = host.status_snapshot().to_json();
  std::string first = json ? std::move(*json) : std::string("{}");

  http::Response res;
  res.with_header("Content-Type", "text/event-stream").with_header("Cache-Control", "no-cache");
  res.stream = [rx = std::move(rx), first = std::move(first),
                keepalive](http::BodyWriter& out) mutable {
    return status_event_stream(std::move(rx), std::move(first), out, keepalive);
  };
  return res;
}

boost::asio::awaitable<void> run_local_client_socket(http::WebSocket& socket,
                                                     BroadcastReceiver<std::string> rx) {
  log_info("a local client attached to /api/wsPhone");
  for (;;) {
    auto got = co_await rx.recv();
    if (std::holds_alternative<Closed>(got)) break;
    if (const auto* lag = std::get_if<Lagged>(&got)) {
      log_info("/api/wsPhone client fell behind; dropped {} messages", lag->missed);
      continue;
    }
    if (!co_await socket.send_text(std::get<std::string>(got))) break;
  }
  log_info("a local client left /api/wsPhone");
}

http::Response handle_ws_phone(DashboardHost& host) {
  // Subscribed before the upgrade is answered, so a client that has its 101
  // sees every text sent after that.
  auto rx = host.subscribe_phone_texts();
  http::Response res;
  res.websocket = [rx = std::move(rx)](http::WebSocket& socket) mutable {
    return run_local_client_socket(socket, std::move(rx));
  };
  return res;
}

}  // namespace qb
