// The WebSocket side of the relay: opening a channel socket and serving it
// (reader, writer, flow control, idle and stall watch).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "net.hpp"
#include "protocol/ws_limits.hpp"
#include "query.hpp"

namespace qb::relay {
namespace {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// No permessage-deflate: frames are sealed, so they would not shrink.
using WsStream = websocket::stream<TlsStream, false>;

// WebSocket opening and closing handshakes; a socket whose current write
// has not finished after kWriteStall (its reader stopped reading) is cut,
// and so is one that has not finished closing kCloseGrace after asked to.
constexpr auto kWsHandshakeTimeout = 10s;
constexpr auto kWriteStall = 30s;
constexpr auto kCloseGrace = 10s;

// Flow control: a reader stops taking messages while the socket it
// forwards to has more than kHighWater bytes queued, and goes on once that
// queue is down to kLowWater. The sender then feels TCP backpressure and
// the relay's memory per channel stays bounded.
constexpr std::size_t kHighWater = 4 * 1024 * 1024;
constexpr std::size_t kLowWater = 1024 * 1024;

// A reader takes a message in pieces of at most this size.
constexpr std::size_t kReadChunk = 1024 * 1024;

std::string_view role_name(Role role) {
  return role == Role::Computer ? "computer" : "phone";
}

class WsConn final : public Peer, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(WsStream ws, Role role, std::string label, std::chrono::seconds idle_timeout)
      : ws_(std::move(ws)),
        role_(role),
        label_(std::move(label)),
        idle_timeout_(idle_timeout),
        wake_timer_(ws_.get_executor()),
        drain_timer_(ws_.get_executor()),
        watchdog_timer_(ws_.get_executor()) {
    wake_timer_.expires_at(Clock::time_point::max());
  }

  // Any thread.
  void send(Message message) override {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      if (stopped_ || close_code_) return;
      queued_bytes_ += message.size();
      queue_.push_back(std::move(message));
      wake = std::exchange(writer_idle_, false);
    }
    if (wake)
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->wake_timer_.cancel(); });
  }

  // Any thread.
  void close(std::uint16_t code, std::string_view reason) override {
    std::vector<std::weak_ptr<WsConn>> drained;
    {
      std::lock_guard lock(m_);
      if (stopped_ || close_code_) return;
      close_code_ = code;
      close_reason_ = std::string(reason.substr(0, 120));
      close_requested_ = Clock::now();
      queue_.clear();
      queued_bytes_ = 0;
      drained.swap(drain_waiters_);
      writer_idle_ = false;
    }
    notify(drained);
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->wake_timer_.cancel();
      self->drain_timer_.cancel();
    });
  }

  // Whether this socket's queue is long enough that its feeder should wait.
  bool congested() const {
    std::lock_guard lock(m_);
    return queued_bytes_ > kHighWater;
  }

  // Registers `feeder` to be woken once the queue is down to kLowWater.
  // False when it already is (or the socket is closing): no wait needed.
  bool wait_for_drain(std::weak_ptr<WsConn> feeder) {
    std::lock_guard lock(m_);
    if (stopped_ || close_code_ || queued_bytes_ <= kLowWater) return false;
    drain_waiters_.push_back(std::move(feeder));
    return true;
  }

  // Completes the opening handshake, then reads until the socket ends; on
  // the socket's loop.
  net::awaitable<void> run(Seat seat, Request req, std::string ip) {
    auto self = shared_from_this();
    if (const auto [ec] = co_await ws_.async_accept(req, kTok); ec) {
      log_debug(fmt::format("WebSocket opening from {} failed: {}", ip, ec.message()));
      seat.leave();
      stop();
      co_return;
    }
    last_read_ = Clock::now();
    net::co_spawn(ws_.get_executor(), write_loop(self),
                  [](std::exception_ptr e) { log_task_failure("a socket writer", e); });
    net::co_spawn(ws_.get_executor(), watchdog(self),
                  [](std::exception_ptr e) { log_task_failure("a socket watchdog", e); });
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { last_read_ = Clock::now(); });

    for (;;) {
      Message message;
      const auto [ec, too_big] = co_await read_message(message);
      if (ec) {
        if (ec != websocket::error::closed) {
          log_debug(fmt::format("{}: {} socket ended: {}", label_, role_name(role_), ec.message()));
        }
        break;
      }
      if (too_big) {
        log_info(fmt::format("{}: {} sent a message over the {} MiB limit; closing (1009)", label_,
                             role_name(role_), kMaxMessageBytes / (1024 * 1024)));
        seat.leave();
        close(static_cast<std::uint16_t>(websocket::close_code::too_big), "message too big");
        // Take in the rest unread, so the sender is still listening when the
        // close frame comes and learns why; the close grace bounds this.
        for (;;) {
          message.clear();
          auto buffer = net::dynamic_buffer(message);
          const auto [discard_ec, n] = co_await ws_.async_read_some(buffer, kReadChunk, kTok);
          if (discard_ec) break;
        }
        break;
      }
      // The protocol is binary; a text message is not a frame of it.
      if (!ws_.got_binary()) continue;
      const std::shared_ptr<Peer> target = seat.deliver(std::move(message));
      if (target) co_await wait_while_congested(static_cast<WsConn&>(*target));
    }
    seat.leave();
    stop();
  }

 private:
  // One whole message, or as much of it as shows it is over the limit. The
  // limit is checked here rather than by the WebSocket layer, which would
  // tear the connection down at once: the sender, still writing, would see
  // a reset instead of the close code.
  net::awaitable<std::pair<beast::error_code, bool>> read_message(Message& message) {
    for (;;) {
      auto buffer = net::dynamic_buffer(message);
      const auto [ec, n] = co_await ws_.async_read_some(buffer, kReadChunk, kTok);
      if (ec) co_return std::pair{ec, false};
      last_read_ = Clock::now();  // a long message on a slow link is not silence
      if (message.size() > kMaxMessageBytes) co_return std::pair{beast::error_code{}, true};
      if (ws_.is_message_done()) co_return std::pair{beast::error_code{}, false};
    }
  }

  net::awaitable<void> wait_while_congested(WsConn& target) {
    if (!target.congested()) co_return;
    drain_timer_.expires_at(Clock::time_point::max());
    if (!target.wait_for_drain(weak_from_this())) co_return;
    waiting_for_drain_ = true;
    co_await drain_timer_.async_wait(kTok);
    waiting_for_drain_ = false;
    last_read_ = Clock::now();  // the wait is not this socket's silence
  }

  static void notify(const std::vector<std::weak_ptr<WsConn>>& feeders) {
    for (const auto& weak : feeders) {
      if (auto feeder = weak.lock()) {
        net::post(feeder->ws_.get_executor(), [feeder] { feeder->drain_timer_.cancel(); });
      }
    }
  }

  static net::awaitable<void> write_loop(std::shared_ptr<WsConn> self) {
    WsConn& c = *self;
    bool close_sent = false;
    for (;;) {
      std::optional<Message> message;
      bool more = false;
      bool send_close = false;
      std::vector<std::weak_ptr<WsConn>> drained;
      {
        std::lock_guard lock(c.m_);
        if (c.stopped_) break;
        if (!c.queue_.empty()) {
          message = std::move(c.queue_.front());
          c.queue_.pop_front();
          more = !c.queue_.empty();
          c.queued_bytes_ -= message->size();
          if (c.queued_bytes_ <= kLowWater) drained.swap(c.drain_waiters_);
        } else if (c.close_code_ && !close_sent) {
          send_close = true;
        } else {
          c.writer_idle_ = true;
        }
      }
      notify(drained);
      if (message) {
        // While more messages wait, the kernel may pack them into full
        // segments; the last one of a burst goes out at once.
        c.set_cork(more);
        c.write_started_ = Clock::now();
        const auto [ec, n] = co_await c.ws_.async_write(net::buffer(*message), kTok);
        c.write_started_.reset();
        if (ec) {
          log_debug(fmt::format("{}: writing to the {} failed: {}", c.label_, role_name(c.role_),
                                ec.message()));
          beast::get_lowest_layer(c.ws_).close();
          break;
        }
      } else if (send_close) {
        c.set_cork(false);
        close_sent = true;
        const websocket::close_reason reason(
            static_cast<websocket::close_code>(c.close_code_.value()), c.close_reason_);
        c.write_started_ = Clock::now();
        co_await c.ws_.async_close(reason, kTok);
        c.write_started_.reset();
      } else {
        c.set_cork(false);
        co_await c.wake_timer_.async_wait(kTok);
        // Let the loop's other ready work run first: a reader on this loop
        // may have more messages for this socket, which then go out
        // together.
        co_await net::post(c.ws_.get_executor(), net::use_awaitable);
      }
    }
  }

  // Closes a socket that stays silent (4005), cuts one whose write or close
  // does not finish.
  static net::awaitable<void> watchdog(std::shared_ptr<WsConn> self) {
    WsConn& c = *self;
    for (;;) {
      std::optional<Clock::time_point> close_requested;
      {
        std::lock_guard lock(c.m_);
        if (c.stopped_) co_return;
        close_requested = c.close_requested_;
      }
      // Every deadline below lies ahead or ends the watch, so the loop
      // never spins.
      Clock::time_point wake = Clock::now() + kWriteStall / 2;
      wake = std::min(
          wake, close_requested ? *close_requested + kCloseGrace : c.last_read_ + c.idle_timeout_);
      if (c.write_started_) wake = std::min(wake, *c.write_started_ + kWriteStall);
      c.watchdog_timer_.expires_at(wake);
      co_await c.watchdog_timer_.async_wait(kTok);

      const Clock::time_point t = Clock::now();
      {
        std::lock_guard lock(c.m_);
        if (c.stopped_) co_return;
        close_requested = c.close_requested_;
      }
      const bool stalled = c.write_started_ && t - *c.write_started_ >= kWriteStall;
      const bool close_overdue = close_requested && t - *close_requested >= kCloseGrace;
      if (stalled || close_overdue) {
        log_info(fmt::format("{}: {} {}; connection cut", c.label_, role_name(c.role_),
                             stalled ? "stopped taking data" : "did not finish closing"));
        beast::get_lowest_layer(c.ws_).close();
        co_return;
      }
      if (c.waiting_for_drain_) {
        c.last_read_ = t;
        continue;
      }
      if (!close_requested && t - c.last_read_ >= c.idle_timeout_) {
        log_info(fmt::format("{}: {} sent nothing for {} s; closing (4005)", c.label_,
                             role_name(c.role_), c.idle_timeout_.count()));
        c.close(kCloseInactive, "inactive");
      }
    }
  }

  void set_cork(bool on) {
    if (on == corked_) return;
    corked_ = on;
    const int value = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
  }

  // The reader's end: nothing more is queued, and whatever still runs on
  // the socket ends.
  void stop() {
    std::vector<std::weak_ptr<WsConn>> drained;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      drained.swap(drain_waiters_);
    }
    notify(drained);
    wake_timer_.cancel();
    drain_timer_.cancel();
    watchdog_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  WsStream ws_;
  const Role role_;
  const std::string label_;  // "channel 1a2b3c4d"
  const std::chrono::seconds idle_timeout_;

  // Touched on the socket's loop only.
  net::steady_timer wake_timer_;      // the idle writer waits here
  net::steady_timer drain_timer_;     // the reader waits here for a congested peer
  net::steady_timer watchdog_timer_;  // idle, write stall and close grace
  Clock::time_point last_read_{};
  std::optional<Clock::time_point> write_started_;
  bool waiting_for_drain_ = false;
  bool corked_ = false;

  // Shared with other threads.
  mutable std::mutex m_;
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  bool writer_idle_ = false;
  bool stopped_ = false;
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
  std::optional<Clock::time_point> close_requested_;
  std::vector<std::weak_ptr<WsConn>> drain_waiters_;
};

}  // namespace

net::awaitable<void> serve_websocket(RelayState& st, TlsStream stream, Request req,
                                     std::string ip) {
  const auto [path, query] = split_target(req.target());
  std::optional<Role> role;
  if (path == "/channel") role = Role::Computer;
  if (path == "/channelByPhone") role = Role::Phone;

  std::optional<StringResponse> refusal;
  std::string channel;
  if (!role) {
    refusal = text_response(req, http::status::not_found, "not found\n");
  } else {
    const auto id = query_value(query, "id");
    const auto token = query_value(query, "token");
    if (!id || !token || !*id || !*token || (*id)->empty() || (*token)->empty()) {
      refusal = text_response(req, http::status::bad_request,
                              "the socket address needs id and token, each once\n");
    } else if (!acceptable_token(**token) || !st.keys.matches(**id, **token)) {
      log_info(fmt::format("channel {}: refused a {} socket from {}: wrong channel or token",
                           loggable_channel(**id), role_name(*role), ip));
      refusal = text_response(req, http::status::forbidden, "wrong channel or token\n");
    } else if (*role == Role::Computer && !st.hub.has_room(ip, **id)) {
      log_info(fmt::format("channel {}: refused a computer socket from {}: no room",
                           loggable_channel(**id), ip));
      refusal = text_response(req, http::status::service_unavailable,
                              "the relay has no room for another channel now\n");
    } else {
      channel = **id;
    }
  }
  if (refusal) {
    refusal->keep_alive(false);
    beast::get_lowest_layer(stream).expires_after(kResponseTimeout);
    co_await http::async_write(stream, *refusal, kTok);
    beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTimeout);
    co_await stream.async_shutdown(kTok);
    co_return;
  }

  beast::get_lowest_layer(stream).expires_never();
  WsStream ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kWsHandshakeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
  ws.read_message_max(0);  // checked by the reader itself
  ws.binary(true);
  ws.auto_fragment(false);
  // The socket joins its channel before the opening handshake ends: once a
  // computer's client sees its socket open, a phone that follows must find
  // it there. What the channel sends meanwhile waits in the queue.
  const std::string label = fmt::format("channel {}", short_channel_id(channel));
  auto conn = std::make_shared<WsConn>(std::move(ws), *role, label, st.options.idle_timeout);
  Seat seat;
  if (*role == Role::Computer) {
    auto joined = st.hub.join_computer(channel, ip, conn);
    if (joined) {
      seat = std::move(*joined);
    } else {
      log_info(fmt::format("{}: computer from {} turned away, the relay is full", label, ip));
      conn->close(1013, "the relay is full; try again later");
    }
  } else {
    auto joined = st.hub.join_phone(channel, conn);  // closes with 4002 when refused
    if (joined) seat = std::move(*joined);
  }
  co_await conn->run(std::move(seat), std::move(req), ip);
}

}  // namespace qb::relay
