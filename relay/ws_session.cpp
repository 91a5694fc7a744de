// The WebSocket side of the relay: opening a channel socket and serving it
// (reader, writer, flow control, idle and stall watch).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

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

// A buffer whose capacity grew past this for one large message is given
// back once written, so an idle socket holds little.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

// The TLS stream under a channel socket. Every byte for the client goes
// into one outgoing buffer that a single flusher hands to TLS in one write:
// the writer's batches of frames and what the WebSocket layer sends by
// itself (the opening answer, pongs, the close frame) line up in one
// order, and a burst of small messages costs a few full TLS records and one
// sendmsg instead of a record and a sendmsg each. Used on the socket's own
// loop only.
class BatchingTls {
 public:
  using executor_type = TlsStream::executor_type;
  using next_layer_type = TlsStream;

  explicit BatchingTls(TlsStream tls) : tls_(std::move(tls)), flushed_(tls_.get_executor()) {}
  BatchingTls(const BatchingTls&) = delete;
  BatchingTls& operator=(const BatchingTls&) = delete;

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  TlsStream& next_layer() noexcept { return tls_; }
  const TlsStream& next_layer() const noexcept { return tls_; }

  // What a flush keeps alive while its write runs.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return tls_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Takes the whole sequence at once, so a frame the WebSocket layer writes
  // is never split by one of the writer's.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const beast::error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            for (const auto piece : beast::buffers_range_ref(b)) {
              out_.append(static_cast<const char*>(piece.data()), piece.size());
              n += piece.size();
            }
            kick();
          }
          net::post(get_executor(), beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Appends one unmasked, unfragmented binary frame.
  void append_binary_frame(std::string_view payload) {
    char head[10];
    std::size_t n = 2;
    const std::uint64_t size = payload.size();
    head[0] = static_cast<char>(0x82);
    if (size < 126) {
      head[1] = static_cast<char>(size);
    } else if (size <= 0xffff) {
      head[1] = 126;
      head[2] = static_cast<char>(size >> 8);
      head[3] = static_cast<char>(size);
      n = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(size >> (56 - 8 * i));
      n = 10;
    }
    out_.append(head, n);
    out_.append(payload);
  }

  // Waits until everything appended so far has been written; the first
  // error any write met.
  net::awaitable<beast::error_code> drain() {
    kick();
    while (flushing_) co_await flushed_.async_wait(kTok);
    co_return failed_;
  }

  // The TLS close, once what is queued has gone out.
  net::awaitable<beast::error_code> shutdown() {
    if (const beast::error_code ec = co_await drain(); ec) co_return ec;
    const auto [ec] = co_await tls_.async_shutdown(kTok);
    co_return ec;
  }

  // Since when the write under way has been running.
  std::optional<Clock::time_point> write_started() const { return write_started_; }

 private:
  void kick() {
    if (flushing_ || out_.empty() || failed_) return;
    auto owner = owner_.lock();
    if (!owner) return;
    flushing_ = true;
    flushed_.expires_at(Clock::time_point::max());
    net::co_spawn(get_executor(), flush(std::move(owner)), net::detached);
  }

  net::awaitable<void> flush(std::shared_ptr<void> hold) {
    (void)hold;
    while (!out_.empty() && !failed_) {
      inflight_.swap(out_);
      write_started_ = Clock::now();
      const auto [ec, n] = co_await net::async_write(tls_, net::buffer(inflight_), kTok);
      write_started_.reset();
      if (inflight_.capacity() > kKeptBufferBytes) {
        std::string().swap(inflight_);
      } else {
        inflight_.clear();
      }
      if (ec) failed_ = ec;
    }
    if (failed_) std::string().swap(out_);
    flushing_ = false;
    flushed_.cancel();
  }

  TlsStream tls_;
  std::string out_;       // appended to, not yet handed to TLS
  std::string inflight_;  // being written
  bool flushing_ = false;
  beast::error_code failed_;
  std::optional<Clock::time_point> write_started_;
  net::steady_timer flushed_;  // drain() waits here for the flush to end
  std::weak_ptr<void> owner_;
};

// The WebSocket layer's closing handshake ends here: the TLS close waits
// for what is queued.
template <class Handler>
void async_teardown(beast::role_type, BatchingTls& stream, Handler&& handler) {
  net::co_spawn(stream.get_executor(), stream.shutdown(),
                [h = std::forward<Handler>(handler)](std::exception_ptr,
                                                     beast::error_code ec) mutable { h(ec); });
}

// No permessage-deflate: frames are sealed, so they would not shrink.
using WsStream = websocket::stream<BatchingTls, false>;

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
    ws_.next_layer().set_owner(self);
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

  // Takes what is queued in batches of up to this many bytes (a larger
  // message goes alone), each batch one write.
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  static net::awaitable<void> write_loop(std::shared_ptr<WsConn> self) {
    WsConn& c = *self;
    BatchingTls& out = c.ws_.next_layer();
    std::vector<Message> batch;
    bool close_sent = false;
    for (;;) {
      bool send_close = false;
      std::vector<std::weak_ptr<WsConn>> drained;
      {
        std::lock_guard lock(c.m_);
        if (c.stopped_) break;
        if (!c.queue_.empty()) {
          std::size_t taken = 0;
          while (!c.queue_.empty() && taken < kBatchBytes) {
            taken += c.queue_.front().size();
            batch.push_back(std::move(c.queue_.front()));
            c.queue_.pop_front();
          }
          c.queued_bytes_ -= taken;
          if (c.queued_bytes_ <= kLowWater) drained.swap(c.drain_waiters_);
        } else if (c.close_code_ && !close_sent) {
          send_close = true;
        } else {
          c.writer_idle_ = true;
        }
      }
      notify(drained);
      if (!batch.empty()) {
        // After the closing handshake began, nothing more may follow it.
        if (!c.ws_.is_open()) break;
        for (const Message& message : batch) out.append_binary_frame(message);
        batch.clear();
        if (const beast::error_code ec = co_await out.drain(); ec) {
          log_debug(fmt::format("{}: writing to the {} failed: {}", c.label_, role_name(c.role_),
                                ec.message()));
          beast::get_lowest_layer(c.ws_).close();
          break;
        }
      } else if (send_close) {
        close_sent = true;
        const websocket::close_reason reason(
            static_cast<websocket::close_code>(c.close_code_.value()), c.close_reason_);
        co_await c.ws_.async_close(reason, kTok);
      } else {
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
      if (const auto writing = c.ws_.next_layer().write_started())
        wake = std::min(wake, *writing + kWriteStall);
      c.watchdog_timer_.expires_at(wake);
      co_await c.watchdog_timer_.async_wait(kTok);

      const Clock::time_point t = Clock::now();
      {
        std::lock_guard lock(c.m_);
        if (c.stopped_) co_return;
        close_requested = c.close_requested_;
      }
      const auto write_started = c.ws_.next_layer().write_started();
      const bool stalled = write_started && t - *write_started >= kWriteStall;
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
  bool waiting_for_drain_ = false;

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
