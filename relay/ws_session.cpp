// The WebSocket side of the relay: checking a socket's opening request,
// and serving a channel socket (reader, writer, flow control, idle and
// stall watch). Both sockets of a channel live on one event loop, so a
// message goes from the reader's buffer straight into the other socket's
// outgoing buffer: no lock, no hand-off, no copy of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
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

std::string_view role_name(Role role) {
  return role == Role::Computer ? "computer" : "phone";
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The opening answer must be written within this time; a socket whose
// current write has not finished after kWriteStall (its reader stopped
// reading) is cut, and so is one that has not finished closing kCloseGrace
// after asked to. A phone whose page went to the background for a minute
// reads nothing meanwhile and is ordinary use: the stall allows for it (flow
// control keeps what waits for it small).
constexpr auto kWsHandshakeTimeout = 10s;
constexpr auto kWriteStall = 90s;
constexpr auto kCloseGrace = 10s;

// Flow control: a reader stops taking messages while the socket it
// forwards to has more than kHighWater bytes queued, and goes on once that
// queue is down to kLowWater. The sender then feels TCP backpressure and
// the relay's memory per channel stays bounded.
constexpr std::size_t kHighWater = 4 * 1024 * 1024;
constexpr std::size_t kLowWater = 1024 * 1024;

// A reader takes at most this much per read, unless one frame is larger:
// then its buffer grows to hold that frame (within the message limit).
constexpr std::size_t kReadChunk = 16 * 1024;

// A buffer whose capacity grew past this for one large message is given
// back once done, so an idle socket holds little.
constexpr std::size_t kKeptBufferBytes = 256 * 1024;

// The largest frame head: 2 bytes, 8 of length, 4 of mask.
constexpr std::size_t kMaxHeadBytes = 14;

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseTooBig = 1009;

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_value(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined(key);
  joined += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &digest_len, EVP_sha1(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// XORs the client's mask over a payload, eight bytes at a time.
void unmask(char* p, std::size_t n, const unsigned char key[4]) {
  std::uint32_t k32 = 0;
  std::memcpy(&k32, key, 4);
  const std::uint64_t k64 = (static_cast<std::uint64_t>(k32) << 32) | k32;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

// One frame head as the client sent it.
struct FrameHead {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  unsigned char key[4] = {};
  std::size_t size = 0;  // bytes of the head itself
};

enum class HeadResult { Ok, NeedMore, Bad };

HeadResult parse_head(const unsigned char* p, std::size_t avail, FrameHead& h) {
  if (avail < 2) return HeadResult::NeedMore;
  h.fin = (p[0] & 0x80) != 0;
  h.opcode = p[0] & 0x0f;
  // No extension was agreed, so no reserved bit may be set; a client must
  // mask every frame.
  if ((p[0] & 0x70) != 0 || (p[1] & 0x80) == 0) return HeadResult::Bad;
  const bool control = (h.opcode & 0x08) != 0;
  if (control ? h.opcode > kPong : h.opcode > kBinary) return HeadResult::Bad;
  std::uint64_t len = p[1] & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    if (avail < 4) return HeadResult::NeedMore;
    len = (std::uint64_t{p[2]} << 8) | p[3];
    if (len < 126) return HeadResult::Bad;
    at = 4;
  } else if (len == 127) {
    if (avail < 10) return HeadResult::NeedMore;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    if (len <= 0xffff || (len >> 63) != 0) return HeadResult::Bad;
    at = 10;
  }
  if (control && (!h.fin || len > 125)) return HeadResult::Bad;
  if (avail < at + 4) return HeadResult::NeedMore;
  std::memcpy(h.key, p + at, 4);
  h.length = len;
  h.size = at + 4;
  return HeadResult::Ok;
}

class WsConn;

// Set while a reader hands on the messages of one read: the sockets written
// to are listed here and flushed when it is done. Each socket stays alive
// meanwhile, held by its own reader.
thread_local std::vector<WsConn*>* t_flush_after = nullptr;

class WsConn final : public Peer, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(TlsSocket tls, net::io_context& loop, Role role, std::string label,
         std::chrono::seconds idle_timeout)
      : tls_(std::move(tls)),
        loop_(loop),
        role_(role),
        label_(std::move(label)),
        idle_timeout_(idle_timeout),
        drain_timer_(loop),
        flushed_timer_(loop),
        watchdog_timer_(loop) {}

  void send(std::string_view message) override {
    if (!on_own_loop()) {
      // Never the case while a channel's sockets share a loop; kept sound
      // should that change.
      net::post(loop_, [self = shared_from_this(), m = std::string(message)] { self->send(m); });
      return;
    }
    if (stopped_ || close_code_ || got_close_ || write_failed_) return;
    append_frame(kBinary, message);
    if (t_flush_after) {
      if (!flush_listed_) {
        flush_listed_ = true;
        t_flush_after->push_back(this);
      }
    } else {
      kick_soon();
    }
  }

  void close(std::uint16_t code, std::string_view reason) override {
    if (!on_own_loop()) {
      net::post(loop_, [self = shared_from_this(), code, r = std::string(reason)] {
        self->close(code, r);
      });
      return;
    }
    if (stopped_ || close_code_ || got_close_) return;
    close_code_ = code;
    close_requested_ = Clock::now();
    // What waits for the client is dropped; the close frame goes next.
    out_.clear();
    append_close(code, reason.substr(0, 120));
    notify_drained();
    // A reader waiting for its peer to drain goes back to reading, where
    // the client's close reply comes.
    drain_timer_.cancel();
    kick();
  }

  // Writes the opening answer, then reads until the socket ends.
  net::awaitable<void> run(Seat seat, std::string opening) {
    auto self = shared_from_this();
    // The answer goes before anything queued since the socket joined.
    out_.insert(0, opening);
    started_ = true;
    last_read_ = Clock::now();
    kick();
    net::co_spawn(loop_, watchdog(self),
                  [](std::exception_ptr e) { log_task_failure("a socket watchdog", e); });

    const bool handshake_done = co_await read_loop(seat);
    seat.leave();
    if (handshake_done && !write_failed_ && !stopped_) {
      // The close frame out, then the TLS close, within the grace.
      co_await drain();
      if (!write_failed_ && !stopped_) {
        tls_.expires_after(kCloseGrace);
        co_await tls_.async_shutdown(kTok);
      }
    }
    stop();
  }

 private:
  bool on_own_loop() const { return loop_.get_executor().running_in_this_thread(); }

  // ---------------------------------------------------------------------
  // Reading

  // Reads and hands on frames until the socket fails or a closing
  // handshake ends; true for the latter.
  net::awaitable<bool> read_loop(Seat& seat) {
    in_.reset(new char[kReadChunk]);
    in_cap_ = kReadChunk;
    for (;;) {
      make_room();
      const auto [ec, n] =
          co_await tls_.async_read_some(net::buffer(in_.get() + end_, in_cap_ - end_), kTok);
      if (ec) {
        if (!stopped_) {
          log_debug(fmt::format("{}: {} socket ended: {}", label_, role_name(role_), ec.message()));
        }
        co_return false;
      }
      end_ += n;
      last_read_ = Clock::now();  // a long message on a slow link is not silence
      Peer* target = nullptr;
      // What this read hands on goes out in one write per socket as soon as
      // the read is done.
      t_flush_after = &flush_list_;
      const Parsed parsed = parse_frames(seat, target);
      t_flush_after = nullptr;
      for (WsConn* c : flush_list_) {
        c->flush_listed_ = false;
        c->kick();
      }
      flush_list_.clear();
      if (parsed == Parsed::Closed) co_return true;
      if (target) co_await wait_while_congested(static_cast<WsConn&>(*target));
      // Pongs wait for this socket's own client: one that pings and never
      // reads is not read from either until they have gone out. (Data for
      // it alone does not stop its reader: the feeder waits for that.)
      if (std::exchange(answered_ping_, false)) co_await wait_while_congested(*this);
    }
  }

  // Room behind the unread bytes for the next read, and for the whole of
  // the frame under way.
  void make_room() {
    const std::size_t live = end_ - begin_;
    if (live == 0) {
      begin_ = end_ = 0;
      if (in_cap_ > kKeptBufferBytes && need_ <= kReadChunk) {
        in_.reset(new char[kReadChunk]);
        in_cap_ = kReadChunk;
      }
    }
    constexpr std::size_t kMinFree = kReadChunk / 4;
    if (in_cap_ - end_ >= kMinFree && in_cap_ - begin_ >= need_) return;
    const std::size_t cap = std::max(in_cap_, std::max(need_, live) + kMinFree);
    if (cap != in_cap_) {
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), in_.get() + begin_, live);
      in_ = std::move(bigger);
      in_cap_ = cap;
    } else if (begin_ != 0) {
      std::memmove(in_.get(), in_.get() + begin_, live);
    }
    begin_ = 0;
    end_ = live;
  }

  enum class Parsed { More, Closed };

  // Handles every whole frame in the buffer. `target` is the socket the
  // last message went to.
  Parsed parse_frames(Seat& seat, Peer*& target) {
    need_ = 0;
    for (;;) {
      if (!skip_unread()) return Parsed::More;
      auto* p = reinterpret_cast<unsigned char*>(in_.get() + begin_);
      const std::size_t avail = end_ - begin_;
      FrameHead h;
      const HeadResult r = parse_head(p, avail, h);
      if (r == HeadResult::NeedMore) return Parsed::More;
      if (r == HeadResult::Bad || !sequence_ok(h)) {
        log_debug(fmt::format("{}: {} broke the WebSocket protocol; closing (1002)", label_,
                              role_name(role_)));
        seat.leave();
        close(kCloseProtocolError, "protocol error");
        return Parsed::Closed;  // nothing more is read from a broken client
      }
      const bool data = (h.opcode & 0x08) == 0;
      if (data && !admit_data(h, seat)) {
        // Taken in unread: only where the next frame starts counts.
        in_message_ = !h.fin;
        begin_ += h.size;
        skip_ = h.length;
        continue;
      }
      const std::size_t whole = h.size + static_cast<std::size_t>(h.length);
      if (avail < whole) {
        need_ = whole;
        return Parsed::More;
      }
      char* payload = in_.get() + begin_ + h.size;
      const auto len = static_cast<std::size_t>(h.length);
      begin_ += whole;
      unmask(payload, len, h.key);
      if (data) {
        deliver_data(h, std::string_view(payload, len), seat, target);
      } else if (on_control(h.opcode, std::string_view(payload, len), seat)) {
        return Parsed::Closed;
      }
    }
  }

  // Steps over the rest of a frame taken in unread; false while some of it
  // is still to come.
  bool skip_unread() {
    if (skip_ == 0) return true;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(skip_, static_cast<std::uint64_t>(end_ - begin_)));
    begin_ += n;
    skip_ -= n;
    return skip_ == 0;
  }

  // Whether a data frame's payload is read and handed on; a frame that is
  // not (a text message, anything after a close, what passes the size
  // limit) is stepped over.
  bool admit_data(const FrameHead& h, Seat& seat) {
    if (h.opcode != kContinuation) {
      message_text_ = h.opcode == kText;
      text_bytes_ = 0;
    }
    // A text message is dropped unread, but counts against the limit all
    // the same: an endless one is not taken for ever.
    const std::uint64_t so_far = message_text_ ? text_bytes_ : message_.size();
    if (message_text_) text_bytes_ += h.length;
    if (!closing() && (h.length > kMaxMessageBytes || so_far + h.length > kMaxMessageBytes)) {
      log_info(fmt::format("{}: {} sent a message over the {} MiB limit; closing (1009)", label_,
                           role_name(role_), kMaxMessageBytes / (1024 * 1024)));
      seat.leave();
      close(kCloseTooBig, "message too big");
      release_message();
      // The rest of it is taken in unread, so the sender is still listening
      // when the close frame comes and learns why; the close grace bounds
      // this.
    }
    // The protocol is binary: a text message is not a frame of it.
    return !closing() && !message_text_;
  }

  // A binary frame's payload: a whole message goes on straight from the
  // read buffer, pieces are gathered first.
  void deliver_data(const FrameHead& h, std::string_view payload, Seat& seat, Peer*& target) {
    in_message_ = !h.fin;
    if (h.fin && message_.empty()) {
      if (Peer* to = seat.deliver(payload)) target = to;
      return;
    }
    message_.append(payload);
    if (h.fin) {
      if (Peer* to = seat.deliver(message_)) target = to;
      release_message();
    }
  }

  // A ping, pong or close from the client; true when the socket is done
  // reading.
  bool on_control(std::uint8_t opcode, std::string_view payload, Seat& seat) {
    if (opcode == kPing) {
      if (!closing()) {
        append_frame(kPong, payload);
        answered_ping_ = true;
        kick();
      }
      return false;
    }
    if (opcode != kClose) return false;  // a pong needs nothing beyond the read time taken
    if (payload.size() == 1) {
      seat.leave();
      close(kCloseProtocolError, "protocol error");
      return true;
    }
    got_close_ = true;
    if (!close_code_) {
      // The client's code comes back to it, as the closing handshake asks.
      std::uint16_t code = kCloseNormal;
      if (payload.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
      }
      out_.clear();
      append_close(code, {});
      notify_drained();
      kick();
    }
    return true;
  }

  // Whether a data frame fits where the client is in its messages.
  bool sequence_ok(const FrameHead& h) const {
    if ((h.opcode & 0x08) != 0) return true;
    return h.opcode == kContinuation ? in_message_ : !in_message_;
  }

  bool closing() const { return close_code_.has_value() || got_close_; }

  void release_message() {
    if (message_.capacity() > kKeptBufferBytes) {
      std::string().swap(message_);
    } else {
      message_.clear();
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

  // ---------------------------------------------------------------------
  // Writing: everything for the client goes into out_, which a single
  // flusher hands to TLS in one write while the previous one is not under
  // way; a burst of messages becomes a few full records and one sendmsg.

  std::size_t queued() const { return out_.size() + inflight_.size(); }

  // Whether this socket's queue is long enough that its feeder should wait.
  bool congested() const { return on_own_loop() && queued() > kHighWater; }

  // Registers `feeder` to be woken once the queue is down to kLowWater.
  // False when it already is (or the socket is closing): no wait needed.
  bool wait_for_drain(std::weak_ptr<WsConn> feeder) {
    if (stopped_ || closing() || write_failed_ || queued() <= kLowWater) return false;
    drain_waiters_.push_back(std::move(feeder));
    return true;
  }

  void notify_drained() {
    std::vector<std::weak_ptr<WsConn>> waiters;
    waiters.swap(drain_waiters_);
    for (const auto& weak : waiters) {
      if (auto feeder = weak.lock()) feeder->drain_timer_.cancel();
    }
  }

  // Appends one unmasked, unfragmented frame.
  void append_frame(std::uint8_t opcode, std::string_view payload) {
    char head[10];
    std::size_t n = 2;
    const std::uint64_t size = payload.size();
    head[0] = static_cast<char>(0x80 | opcode);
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

  void append_close(std::uint16_t code, std::string_view reason) {
    std::string body;
    body.push_back(static_cast<char>(code >> 8));
    body.push_back(static_cast<char>(code & 0xff));
    body.append(reason);
    append_frame(kClose, body);
  }

  // Writes once the loop's ready work is done, so that notices sent
  // together go out together.
  void kick_soon() {
    if (kick_posted_ || flushing_) return;
    kick_posted_ = true;
    net::post(loop_, [self = shared_from_this()] {
      self->kick_posted_ = false;
      self->kick();
    });
  }

  void kick() {
    if (!started_ || flushing_ || out_.empty() || write_failed_ || stopped_) return;
    flushing_ = true;
    inflight_.swap(out_);
    write_started_ = Clock::now();
    net::async_write(tls_, net::buffer(inflight_),
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->written(ec);
                     });
  }

  void written(const beast::error_code& ec) {
    write_started_.reset();
    flushing_ = false;
    inflight_.clear();
    // While messages keep coming, the two buffers take turns at their size
    // (no regrowing for every write); a socket going idle gives back what
    // one large burst made them grow to.
    if (out_.empty()) {
      if (inflight_.capacity() > kKeptBufferBytes) std::string().swap(inflight_);
      if (out_.capacity() > kKeptBufferBytes) std::string().swap(out_);
    }
    if (ec) {
      write_failed_ = true;
      std::string().swap(out_);
      if (!stopped_) {
        log_debug(fmt::format("{}: writing to the {} failed: {}", label_, role_name(role_),
                              ec.message()));
      }
      tls_.close();
    } else {
      opened_ = true;
    }
    if (queued() <= kLowWater) notify_drained();
    if (draining_) flushed_timer_.cancel();
    kick();
  }

  // Waits until everything queued has been written (or a write failed).
  net::awaitable<void> drain() {
    while ((flushing_ || !out_.empty()) && !write_failed_ && !stopped_) {
      kick();
      draining_ = true;
      flushed_timer_.expires_at(Clock::time_point::max());
      co_await flushed_timer_.async_wait(kTok);
      draining_ = false;
    }
  }

  // ---------------------------------------------------------------------

  // Closes a socket that stays silent (4005), cuts one whose write or close
  // does not finish.
  static net::awaitable<void> watchdog(std::shared_ptr<WsConn> self) {
    WsConn& c = *self;
    for (;;) {
      if (c.stopped_) co_return;
      // The opening answer has its own, shorter time.
      const auto stall_limit = c.opened_ ? kWriteStall : kWsHandshakeTimeout;
      // Every deadline below lies ahead or ends the watch, so the loop
      // never spins.
      Clock::time_point wake = Clock::now() + kWriteStall / 2;
      wake = std::min(wake, c.close_requested_ ? *c.close_requested_ + kCloseGrace
                                               : c.last_read_ + c.idle_timeout_);
      if (c.write_started_) wake = std::min(wake, *c.write_started_ + stall_limit);
      c.watchdog_timer_.expires_at(wake);
      co_await c.watchdog_timer_.async_wait(kTok);
      if (c.stopped_) co_return;

      const Clock::time_point t = Clock::now();
      const bool stalled = c.write_started_ && t - *c.write_started_ >= stall_limit;
      const bool close_overdue = c.close_requested_ && t - *c.close_requested_ >= kCloseGrace;
      if (stalled || close_overdue) {
        log_info(fmt::format("{}: {} {}; connection cut", c.label_, role_name(c.role_),
                             stalled ? "stopped taking data" : "did not finish closing"));
        c.tls_.close();
        c.drain_timer_.cancel();
        co_return;
      }
      if (c.waiting_for_drain_) {
        c.last_read_ = t;
        continue;
      }
      if (!c.close_requested_ && t - c.last_read_ >= c.idle_timeout_) {
        log_info(fmt::format("{}: {} sent nothing for {} s; closing (4005)", c.label_,
                             role_name(c.role_), c.idle_timeout_.count()));
        c.close(kCloseInactive, "inactive");
      }
    }
  }

  // The reader's end: nothing more is queued, and whatever still runs on
  // the socket ends.
  void stop() {
    stopped_ = true;
    std::string().swap(out_);
    notify_drained();
    drain_timer_.cancel();
    flushed_timer_.cancel();
    watchdog_timer_.cancel();
    tls_.close();
  }

  TlsSocket tls_;
  net::io_context& loop_;
  const Role role_;
  const std::string label_;  // "channel 1a2b3c4d"
  const std::chrono::seconds idle_timeout_;

  // Everything below is touched on the socket's loop only.
  net::steady_timer drain_timer_;     // the reader waits here for a congested peer
  net::steady_timer flushed_timer_;   // drain() waits here for the flusher
  net::steady_timer watchdog_timer_;  // idle, write stall and close grace
  Clock::time_point last_read_{};
  bool waiting_for_drain_ = false;

  // Reading.
  std::unique_ptr<char[]> in_;
  std::size_t in_cap_ = 0;
  std::size_t begin_ = 0;    // first unhandled byte
  std::size_t end_ = 0;      // end of what has been read
  std::size_t need_ = 0;     // bytes from begin_ that the frame under way needs
  std::uint64_t skip_ = 0;   // payload bytes still to pass over unread
  std::string message_;      // a fragmented message so far
  bool in_message_ = false;  // the next data frame must continue a message
  bool message_text_ = false;
  std::uint64_t text_bytes_ = 0;  // of the text message under way

  // Writing.
  std::string out_;       // appended to, not yet handed to TLS
  std::string inflight_;  // being written
  bool started_ = false;  // the opening answer is in out_
  bool opened_ = false;   // ... and has been written
  bool flushing_ = false;
  bool kick_posted_ = false;
  bool flush_listed_ = false;        // in a reader's flush list
  std::vector<WsConn*> flush_list_;  // this reader's, reused
  bool draining_ = false;
  bool write_failed_ = false;
  std::optional<Clock::time_point> write_started_;
  std::vector<std::weak_ptr<WsConn>> drain_waiters_;

  // Closing.
  bool stopped_ = false;
  bool answered_ping_ = false;  // the last read queued a pong
  bool got_close_ = false;      // the client's close frame came
  std::optional<std::uint16_t> close_code_;
  std::optional<Clock::time_point> close_requested_;
};

StringResponse refusal(const Request& req, http::status status, std::string body) {
  StringResponse res = text_response(req, status, std::move(body));
  res.keep_alive(false);
  return res;
}

}  // namespace

std::variant<ChannelTicket, StringResponse> check_websocket_request(RelayState& st,
                                                                    const Request& req,
                                                                    const std::string& ip) {
  const auto [path, query] = split_target(req.target());
  std::optional<Role> role;
  if (path == "/channel") role = Role::Computer;
  if (path == "/channelByPhone") role = Role::Phone;
  if (!role) return refusal(req, http::status::not_found, "not found\n");

  // The opening handshake's own rules.
  const std::string_view key = req[http::field::sec_websocket_key];
  if (req.version() != 11 || req.method() != http::verb::get ||
      req.find(http::field::host) == req.end() || key.empty() || key.size() > 24) {
    log_debug(fmt::format("WebSocket opening from {} failed: bad request", ip));
    return refusal(req, http::status::bad_request, "bad WebSocket request\n");
  }
  if (req[http::field::sec_websocket_version] != "13") {
    StringResponse res =
        refusal(req, http::status::upgrade_required, "WebSocket version 13 is spoken here\n");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }

  const auto id = query_value(query, "id");
  const auto token = query_value(query, "token");
  if (!id || !token || !*id || !*token || (*id)->empty() || (*token)->empty()) {
    return refusal(req, http::status::bad_request,
                   "the socket address needs id and token, each once\n");
  }
  if (!acceptable_token(**token) || !st.keys.matches(**id, **token)) {
    log_info(fmt::format("channel {}: refused a {} socket from {}: wrong channel or token",
                         loggable_channel(**id), role_name(*role), ip));
    return refusal(req, http::status::forbidden, "wrong channel or token\n");
  }
  if (*role == Role::Computer && !st.hub.has_room(ip, **id)) {
    log_info(fmt::format("channel {}: refused a computer socket from {}: no room",
                         loggable_channel(**id), ip));
    return refusal(req, http::status::service_unavailable,
                   "the relay has no room for another channel now\n");
  }
  ChannelTicket ticket;
  ticket.role = *role;
  ticket.channel = **id;
  ticket.opening = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\nServer: {}\r\n\r\n",
      accept_value(key), kServerName);
  return ticket;
}

net::awaitable<void> serve_websocket(RelayState& st, net::io_context& loop, TlsSocket stream,
                                     ChannelTicket ticket, std::string ip,
                                     ConnectionLimiter::Slot slot) {
  (void)slot;  // held for the connection's life
  // The socket joins its channel before the opening answer goes out: once
  // a computer's client sees its socket open, a phone that follows must
  // find it there. What the channel sends meanwhile waits behind the
  // answer.
  const std::string label = fmt::format("channel {}", short_channel_id(ticket.channel));
  auto conn = std::make_shared<WsConn>(std::move(stream), loop, ticket.role, label,
                                       st.options.idle_timeout);
  Seat seat;
  if (ticket.role == Role::Computer) {
    auto joined = st.hub.join_computer(ticket.channel, ip, conn);
    if (joined) {
      seat = std::move(*joined);
    } else {
      log_info(fmt::format("{}: computer from {} turned away, the relay is full", label, ip));
      conn->close(1013, "the relay is full; try again later");
    }
  } else {
    auto joined = st.hub.join_phone(ticket.channel, conn);  // closes with 4002 or 4006 when refused
    if (joined) seat = std::move(*joined);
  }
  co_await conn->run(std::move(seat), std::move(ticket.opening));
}

}  // namespace qb::relay
