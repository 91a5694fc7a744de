#include "dashboard/events.hpp"

#include <deque>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "dashboard/dashboard_host.hpp"
#include "dashboard/dashboard_server.hpp"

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

std::shared_ptr<void> LocalClientPlaces::take() {
  std::size_t used = used_.load();
  do {
    if (used >= max_) {
      // Once per spell at the limit, not once per refused client.
      if (!refusing_.exchange(true)) {
        log_info("/api/wsPhone has {} local clients, its limit; refusing more", max_);
      }
      return nullptr;
    }
  } while (!used_.compare_exchange_weak(used, used + 1));
  // Not null, so that the handle tests true; it owns nothing.
  return std::shared_ptr<void>(this, [self = shared_from_this()](void*) {
    if (self->used_.fetch_sub(1) == self->max_) self->refusing_.store(false);
  });
}

namespace {

// The texts waiting for one local client, on the client's strand. The
// forwarder adds, the sender takes; the sender waits on a timer that an
// addition cancels.
class Outbox {
 public:
  Outbox(const net::any_io_executor& ex, std::size_t limit) : limit_(limit), ready_(ex) {}

  // Adds the text; older waiting texts that no longer fit with it leave,
  // oldest first. Returns how many left.
  std::size_t push(PhoneText text) {
    std::size_t dropped = 0;
    while (!texts_.empty() && waiting_bytes_ + text->size() > limit_) {
      waiting_bytes_ -= texts_.front()->size();
      texts_.pop_front();
      ++dropped;
    }
    waiting_bytes_ += text->size();
    texts_.push_back(std::move(text));
    ready_.cancel();
    return dropped;
  }

  // Takes the oldest waiting text for sending; it counts as waiting until
  // sent() (null when the wait was stopped).
  boost::asio::awaitable<const std::string*> next() {
    while (texts_.empty()) {
      ready_.expires_at(SteadyClock::time_point::max());
      co_await ready_.async_wait(net::as_tuple(net::use_awaitable));
      auto state = co_await net::this_coro::cancellation_state;
      if (state.cancelled() != net::cancellation_type::none) co_return nullptr;
    }
    sending_ = std::move(texts_.front());
    waiting_bytes_ -= sending_->size();
    texts_.pop_front();
    co_return sending_.get();
  }
  void sent() { sending_.reset(); }

  bool empty() const { return texts_.empty() && !sending_; }
  std::size_t bytes() const { return waiting_bytes_ + (sending_ ? sending_->size() : 0); }

 private:
  const std::size_t limit_;
  std::deque<PhoneText> texts_;
  std::size_t waiting_bytes_ = 0;
  PhoneText sending_;
  net::steady_timer ready_;
};

// How a local client's session ended.
enum class ClientEnd { Left, NotReading, BroadcastClosed };

boost::asio::awaitable<ClientEnd> read_and_drop(http::WebSocket& socket) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return ClientEnd::Left;
  }
}

boost::asio::awaitable<ClientEnd> forward_texts(BroadcastReceiver<PhoneText>& rx, Outbox& box) {
  for (;;) {
    auto got = co_await rx.recv();
    if (std::holds_alternative<Closed>(got)) co_return ClientEnd::BroadcastClosed;
    std::size_t missed = 0;
    if (const auto* lag = std::get_if<Lagged>(&got)) {
      missed = lag->missed;
    } else {
      missed = box.push(std::move(std::get<PhoneText>(got)));
    }
    if (missed > 0) log_info("/api/wsPhone client fell behind; dropped {} messages", missed);
  }
}

boost::asio::awaitable<ClientEnd> send_texts(http::WebSocket& socket, Outbox& box) {
  for (;;) {
    const std::string* text = co_await box.next();
    if (text == nullptr || !co_await socket.send_text(*text)) co_return ClientEnd::Left;
    box.sent();
  }
}

// Ends the client once texts have waited for `deadline` with not one byte
// taken by it. Looked at a few times per deadline, so a client is dropped
// between one and one and a quarter deadlines after it stopped.
boost::asio::awaitable<ClientEnd> watch_reading(http::WebSocket& socket, const Outbox& box,
                                                std::chrono::milliseconds deadline) {
  net::steady_timer timer(co_await net::this_coro::executor);
  std::uint64_t last_sent = socket.bytes_sent();
  std::optional<SteadyClock::time_point> stalled_since;
  for (;;) {
    timer.expires_after(deadline / 4);
    co_await timer.async_wait(net::use_awaitable);
    const std::uint64_t sent = socket.bytes_sent();
    const auto now = SteadyClock::now();
    if (box.empty() || sent != last_sent) {
      last_sent = sent;
      stalled_since.reset();
      continue;
    }
    if (!stalled_since) {
      stalled_since = now;
    } else if (now - *stalled_since >= deadline) {
      co_return ClientEnd::NotReading;
    }
  }
}

}  // namespace

boost::asio::awaitable<void> run_local_client_socket(http::WebSocket& socket,
                                                     BroadcastReceiver<PhoneText> rx,
                                                     LocalClientLimits limits) {
  socket.set_read_limit(limits.read_limit);
  log_info("a local client attached to /api/wsPhone");
  Outbox box(co_await net::this_coro::executor, limits.queue_limit);
  // Whichever ends first ends the others: a send stuck on a client that
  // does not read is abandoned with the socket.
  auto ended =
      co_await (read_and_drop(socket) || forward_texts(rx, box) || send_texts(socket, box) ||
                watch_reading(socket, box, limits.read_deadline));
  const ClientEnd why = std::visit([](ClientEnd e) { return e; }, ended);
  if (why == ClientEnd::NotReading) {
    log_info("a local client on /api/wsPhone is not reading; dropped it with {} bytes waiting",
             box.bytes());
  } else {
    log_info("a local client left /api/wsPhone");
  }
}

http::Response handle_ws_phone(DashboardHost& host,
                               const std::shared_ptr<LocalClientPlaces>& places,
                               const LocalClientLimits& limits) {
  std::shared_ptr<void> place = places->take();
  if (!place) return json_error_response(503, "too many local clients");
  // Subscribed before the upgrade is answered, so a client that has its 101
  // sees every text sent after that.
  auto rx = host.subscribe_phone_texts();
  http::Response res;
  res.websocket = [rx = std::move(rx), place = std::move(place),
                   limits](http::WebSocket& socket) mutable {
    return run_local_client_socket(socket, std::move(rx), limits);
  };
  return res;
}

}  // namespace qb
