// The socket side of the HTTP layer, on Boost.Beast: accepting, one
// coroutine per connection, request heads and bodies, responses, chunked
// streams and WebSocket upgrades.
#include "http/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/channels.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"

namespace qb::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// Every operation reports its error as a value; exceptions stay for bugs.
constexpr auto kTok = net::as_tuple(net::use_awaitable);

using Clock = std::chrono::steady_clock;

// The time as the progress marks hold it (a count of the steady clock).
std::int64_t progress_now() {
  return Clock::now().time_since_epoch().count();
}

// A closing connection drops the rest of what the client sends beyond this.
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;

// The connection under an accepted WebSocket. Everything passes through,
// except that while the upgrade is answered the Server line goes: Beast
// always names itself and its version there, and nothing here should tell a
// neighbour which library and version to aim at.
class QuietUpgradeStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit QuietUpgradeStream(beast::tcp_stream&& s) : inner_(std::move(s)) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  next_layer_type& next_layer() noexcept { return inner_; }
  const next_layer_type& next_layer() const noexcept { return inner_; }
  // From here on writes pass through untouched.
  void upgrade_answered() { answering_ = false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!answering_) return inner_.async_write_some(buffers, std::forward<Token>(token));
    // The answer's head is small and comes in one piece: it goes out whole
    // without its Server line, and counts as written in full.
    const std::size_t total = net::buffer_size(buffers);
    auto text = std::make_shared<std::string>(beast::buffers_to_string(buffers));
    drop_server_line(*text);
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, text, total](auto handler) {
          auto ex = net::get_associated_executor(handler, inner_.get_executor());
          net::async_write(
              inner_, net::buffer(*text),
              net::bind_executor(ex, [text, total, handler = std::move(handler)](
                                         boost::system::error_code ec, std::size_t) mutable {
                std::move(handler)(ec, ec ? std::size_t{0} : total);
              }));
        },
        token);
  }

 private:
  static void drop_server_line(std::string& head) {
    const std::size_t end = head.find("\r\n\r\n");
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at < end;
         at = head.find("\r\n", at + 2)) {
      const std::size_t line = at + 2;
      if (head.size() - line >= 7 && iequals(std::string_view(head).substr(line, 7), "Server:")) {
        const std::size_t next = head.find("\r\n", line);
        head.erase(at, next - at);
        return;
      }
    }
  }

  beast::tcp_stream inner_;
  bool answering_ = true;
};

[[maybe_unused]] void teardown(beast::role_type role, QuietUpgradeStream& s,
                               boost::system::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, QuietUpgradeStream& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<QuietUpgradeStream>;

// The Date header, written without the locale (the UI may set one).
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool is_parse_error(const boost::system::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Why a request cannot be upgraded to a WebSocket, or nothing when it can.
std::optional<std::string> websocket_refusal(const Request& req, unsigned version) {
  if (req.method != "GET") return "Request method must be `GET`";
  if (version < 11) return "WebSocket needs HTTP/1.1";
  const std::string* connection = req.header("Connection");
  if (connection == nullptr || !has_token(*connection, "upgrade")) {
    return "Connection header did not include 'upgrade'";
  }
  const std::string* upgrade = req.header("Upgrade");
  if (upgrade == nullptr || !has_token(*upgrade, "websocket")) {
    return "`Upgrade` header did not include 'websocket'";
  }
  const std::string* ws_version = req.header("Sec-WebSocket-Version");
  if (ws_version == nullptr || trim_blanks(*ws_version) != "13") {
    return "`Sec-WebSocket-Version` header did not include '13'";
  }
  if (req.header("Sec-WebSocket-Key") == nullptr) return "`Sec-WebSocket-Key` header missing";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> websocket_upgrade_refusal(const Request& req) {
  return websocket_refusal(req, req.version);
}

MessageBudget::MessageBudget(std::size_t pool_bytes, std::chrono::milliseconds wait)
    : pool_(pool_bytes), wait_(wait) {}

std::size_t MessageBudget::held() const {
  std::lock_guard lock(mu_);
  return pool_used_ + lane_used_;
}

bool MessageBudget::try_grow(Claim& claim, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (claim.holds_lane) {
    lane_used_ += bytes;
    claim.lane += bytes;
  } else if (pool_used_ + bytes <= pool_) {
    pool_used_ += bytes;
    claim.pool += bytes;
  } else if (lane_ == nullptr && (waiting_.empty() || waiting_.front() == &claim)) {
    lane_ = &claim;
    claim.holds_lane = true;
    lane_used_ += bytes;
    claim.lane += bytes;
  } else {
    if (std::find(waiting_.begin(), waiting_.end(), &claim) == waiting_.end()) {
      waiting_.push_back(&claim);
    }
    return false;
  }
  dequeue_locked(&claim);
  return true;
}

void MessageBudget::release(Claim& claim) {
  std::lock_guard lock(mu_);
  pool_used_ -= claim.pool;
  lane_used_ -= claim.lane;
  const bool gave_back = claim.pool + claim.lane > 0;
  claim.pool = claim.lane = 0;
  if (lane_ == &claim) lane_ = nullptr;
  claim.holds_lane = false;
  dequeue_locked(&claim);
  // Every waiter looks again: the pool may now fit it, or the lane be free.
  if (gave_back) {
    for (Claim* w : waiting_) w->wake();
  }
}

void MessageBudget::dequeue_locked(const Claim* claim) {
  std::erase(waiting_, claim);
}

namespace {

class ChunkWriter final : public BodyWriter {
 public:
  explicit ChunkWriter(tcp::socket& socket) : socket_(socket) {}
  awaitable<bool> write(std::string_view data) override {
    if (data.empty()) co_return true;
    auto [ec, n] = co_await net::async_write(
        socket_, bhttp::make_chunk(net::const_buffer(data.data(), data.size())), kTok);
    co_return !ec;
  }

 private:
  tcp::socket& socket_;
};

// A message's claim on the read budget, on the heap so that its address
// stays put while the budget knows it; given back when the message goes.
class BudgetClaim {
 public:
  explicit BudgetClaim(std::shared_ptr<MessageBudget> budget)
      : budget_(std::move(budget)), wake_(std::make_shared<Notify>()) {
    claim_.wake = [wake = wake_] { wake->notify_one(); };
  }
  ~BudgetClaim() { budget_->release(claim_); }
  BudgetClaim(const BudgetClaim&) = delete;
  BudgetClaim& operator=(const BudgetClaim&) = delete;

  std::size_t bytes() const { return claim_.pool + claim_.lane; }

  // Grows the claim by `bytes`, waiting up to the budget's wait; false when
  // the budget stayed spent for all of it.
  awaitable<bool> grow(std::size_t bytes) {
    if (budget_->try_grow(claim_, bytes)) co_return true;
    net::steady_timer deadline(co_await net::this_coro::executor, budget_->wait());
    for (;;) {
      auto woke =
          co_await (wake_->notified() || deadline.async_wait(net::as_tuple(net::use_awaitable)));
      if (woke.index() == 1) co_return false;
      if (budget_->try_grow(claim_, bytes)) co_return true;
    }
  }

 private:
  std::shared_ptr<MessageBudget> budget_;
  std::shared_ptr<Notify> wake_;
  MessageBudget::Claim claim_;
};

// The capacity std::string gives when asked to reserve `wanted` (libstdc++
// doubles a growth smaller than the present capacity).
std::size_t string_capacity_for(std::size_t current, std::size_t wanted) {
  if (wanted <= current) return current;
  if (wanted < 2 * current) return 2 * current;
  return wanted;
}

class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(WsStream& ws) : ws_(ws) {}

  awaitable<bool> send_text(std::string_view text) override { return send(text, true); }
  awaitable<bool> send_binary(std::string_view bytes) override { return send(bytes, false); }

  // Reads one message straight into the string it is handed over in: a
  // frame's announced length is reserved at once (one allocation for the
  // usual single-frame message), and every byte of capacity is claimed from
  // the budget before it is allocated.
  awaitable<std::optional<Message>> read() override {
    busy_ = false;
    std::shared_ptr<BudgetClaim> claim;
    if (budget_) claim = std::make_shared<BudgetClaim>(budget_);
    std::string data;
    std::size_t filled = 0;
    for (;;) {
      if (filled == data.size()) {
        // At a message's start the hint is a first piece; within a frame it
        // is what the frame still holds.
        std::size_t want = ws_.read_size_hint(kFirstReadBytes);
        // The next frame of a message in many frames: grow by doubling, not
        // by pieces.
        if (filled > 0 && want == kFirstReadBytes) {
          want = std::max(want, std::min(filled, read_limit_ - std::min(read_limit_, filled)));
        }
        const std::size_t size = filled + std::max<std::size_t>(want, 1);
        const std::size_t capacity = string_capacity_for(data.capacity(), size);
        if (claim && capacity > claim->bytes() &&
            !co_await claim->grow(capacity - claim->bytes())) {
          busy_ = true;
          read_error_ = "other messages hold the whole read budget";
          co_return std::nullopt;
        }
        data.reserve(capacity);
        data.resize(size);
      }
      auto [ec, n] = co_await ws_.async_read_some(
          net::buffer(data.data() + filled, data.size() - filled), kTok);
      filled += n;
      if (ec) {
        // A close frame or the plain end of the stream is an orderly end,
        // and so is a close frame after which the peer did not wait for the
        // connection's own end (a browser leaving a page): the failure is
        // the teardown's, not the peer's.
        const bool orderly = ec == websocket::error::closed || ec == net::error::eof ||
                             ec == bhttp::error::end_of_stream ||
                             ws_.reason().code != websocket::close_code::none;
        read_error_ = orderly ? std::string() : ec.message();
        co_return std::nullopt;
      }
      if (ws_.is_message_done()) break;
    }
    data.resize(filled);
    co_return Message{!ws_.got_text(), std::move(data), std::move(claim)};
  }

  void set_read_budget(std::shared_ptr<MessageBudget> budget) override {
    budget_ = std::move(budget);
  }
  bool read_refused_busy() const override { return busy_; }

  std::string read_error() const override { return read_error_; }

  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(why, kTok);
    (void)ec;
  }

  void set_read_limit(std::size_t bytes) override {
    read_limit_ = bytes;
    ws_.read_message_max(bytes);
  }

  std::uint64_t bytes_sent() const override { return bytes_sent_; }

 private:
  // What a message's first read asks for.
  static constexpr std::size_t kFirstReadBytes = 8 * 1024;
  // A message longer than this goes out in fragments of this size, each
  // counted in bytes_sent() once written.
  static constexpr std::size_t kSendPieceBytes = 64 * 1024;

  awaitable<bool> send(std::string_view data, bool text) {
    ws_.text(text);
    if (data.size() <= kSendPieceBytes) {
      auto [ec, n] = co_await ws_.async_write(net::const_buffer(data.data(), data.size()), kTok);
      if (!ec) bytes_sent_ += data.size();
      co_return !ec;
    }
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t piece = std::min(kSendPieceBytes, data.size() - at);
      const bool last = at + piece == data.size();
      auto [ec, n] =
          co_await ws_.async_write_some(last, net::const_buffer(data.data() + at, piece), kTok);
      if (ec) co_return false;
      at += piece;
      bytes_sent_ += piece;
    }
    co_return true;
  }

  WsStream& ws_;
  std::uint64_t bytes_sent_ = 0;
  std::string read_error_;
  std::size_t read_limit_ = 16 * 1024 * 1024;  // Beast's own default
  std::shared_ptr<MessageBudget> budget_;
  bool busy_ = false;
};

// Reads and drops what the client sends until it closes or fails, or until
// `cap` bytes have come.
awaitable<void> discard_input(tcp::socket& socket, std::size_t cap) {
  std::array<char, 16 * 1024> buf;
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), kTok);
    if (ec) co_return;
    total += n;
    if (total > cap) co_return;
  }
}

// Ends the connection after our last byte: the send side is shut first and
// what the client still sends is drained for a while, so that a client still
// writing a body reads the answer instead of a reset.
awaitable<void> close_gracefully(beast::tcp_stream& stream, std::chrono::milliseconds linger) {
  stream.expires_never();
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && linger.count() > 0) {
    net::steady_timer timer(socket.get_executor(), linger);
    co_await (discard_input(socket, kMaxDrainBytes) || timer.async_wait(net::use_awaitable));
  }
  socket.close(ec);
}

// Sends the head and, unless `head_only` or streamed, the whole body.
awaitable<bool> send_response(beast::tcp_stream& stream, const Response& res, bool head_only,
                              bool keep_alive, std::chrono::milliseconds timeout,
                              std::atomic<std::int64_t>& progress) {
  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(res.status);
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  msg.set(bhttp::field::date, http_date());
  // No browser may guess a type other than the one given (a text answer
  // taken for a script or a page).
  if (msg.find("X-Content-Type-Options") == msg.end()) msg.set("X-Content-Type-Options", "nosniff");
  const std::string_view body =
      res.static_body.empty() ? std::string_view(res.body) : res.static_body;
  const bool no_length = res.status < 200 || res.status == 204 || res.status == 304;
  if (res.stream) {
    msg.chunked(true);
  } else if (!no_length) {
    msg.content_length(body.size());
  }
  msg.keep_alive(keep_alive);

  bhttp::response_serializer<bhttp::empty_body> serializer(msg);
  stream.expires_after(timeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTok);
  if (ec) co_return false;
  progress.store(progress_now(), std::memory_order_relaxed);
  if (head_only || res.stream || no_length) co_return true;
  // As much as the socket takes at a time, each piece marking progress.
  for (std::size_t at = 0; at < body.size();) {
    auto [ec2, n2] =
        co_await stream.async_write_some(net::buffer(body.data() + at, body.size() - at), kTok);
    if (ec2) co_return false;
    at += n2;
    progress.store(progress_now(), std::memory_order_relaxed);
  }
  co_return true;
}

Response default_body_refusal(bool too_large, const std::string& reason) {
  if (too_large) return Response::text(413, "request body too large");
  return Response::text(400, "cannot read the request body: " + reason);
}

// The method, target and header fields of a parsed head.
Request request_from_head(const bhttp::request_header<>& head) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& field : head) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return req;
}

// Fills the path, query and authority of `req` from its target. Besides the
// origin form ("/path?query") a client may send the absolute form
// ("http://host:port/path?query") to any server: its path routes the same
// way, and its authority is kept for the guard to judge. False for an
// absolute target that names no host.
bool split_target(Request& req) {
  std::string_view rest = req.target;
  bool absolute = false;
  if (const std::size_t sep = rest.find("://"); !rest.starts_with('/') && sep != rest.npos) {
    const std::string_view scheme = rest.substr(0, sep);
    if (iequals(scheme, "http") || iequals(scheme, "https")) {
      absolute = true;
      rest.remove_prefix(sep + 3);
      const std::size_t end = rest.find_first_of("/?");
      req.authority = std::string(rest.substr(0, end));
      if (req.authority.empty()) return false;
      rest = end == rest.npos ? std::string_view() : rest.substr(end);
    }
  }
  const std::size_t qmark = rest.find('?');
  req.path = std::string(rest.substr(0, qmark));
  if (qmark != rest.npos) req.query = std::string(rest.substr(qmark + 1));
  if (absolute && req.path.empty()) req.path = "/";
  return true;
}

// The guard's, the router's and the route's word on a request head, in that
// order; a response refuses the request. Otherwise `match` holds its route.
std::optional<Response> admit(const Router& router, const Request& req, Router::Match& match) {
  if (const Guard& guard = router.guard()) {
    if (auto refusal = guard(req)) return refusal;
  }
  match = router.match(req.method, req.path);
  if (match.refusal) return std::move(match.refusal);
  if (match.route->body.check_head) return match.route->body.check_head(req);
  return std::nullopt;
}

// How a connection goes on after a request.
enum class Next {
  Keep,       // read the next request
  Close,      // end the connection gracefully
  HandedOff,  // a WebSocket owns the socket now (or its failed upgrade closed it)
};

// What the steps after the head need of it: reading the body takes the head
// away with the parser.
struct Exchange {
  Request req;
  unsigned version = 11;
  bool keep_alive = false;
  bool head_request = false;
  std::optional<bhttp::request<bhttp::empty_body>> upgrade_head;
};

class Connection;

// What a connection waits for while it is listed as one that may make room.
enum class Wait {
  Head,   // the next request head (or the first)
  Body,   // the rest of a request body
  Write,  // the client to take a response: displaced only once it stalls
  Close,  // the client to hang up after our last byte
};

// Where a connection stands in its address's waiting list; guarded by the
// table.
struct WaitingEntry;
using WaitingList = std::list<WaitingEntry>;
struct WaitingSlot {
  WaitingList* list = nullptr;
  WaitingList::iterator it;
  explicit operator bool() const { return list != nullptr; }
};
struct WaitingEntry {
  std::weak_ptr<Connection> connection;
  WaitingSlot* slot;
  Wait wait;
  std::uint64_t wait_id;  // which of the connection's waits this is
  // When the connection last handed bytes of a response to the client; its
  // own, alive while it is listed.
  const std::atomic<std::int64_t>* progress;
};

// The open connections of one server, counted against its cap and against
// the cap of each client address, and those among them that wait on the
// client, per address, longest first: they are the ones that make room for a
// newcomer. A connection that runs a handler, streams or carries a WebSocket
// is not listed; one that is sending a response is listed but passed over
// while the response makes progress.
class ConnectionTable {
 public:
  using Slot = WaitingSlot;

  enum class Admission { Admitted, AddressFull, ServerFull };

  ConnectionTable(std::size_t cap, std::size_t per_peer, std::chrono::milliseconds progress_window)
      : cap_(std::max<std::size_t>(cap, 1)),
        per_peer_(per_peer),
        window_(std::chrono::duration_cast<Clock::duration>(progress_window).count()) {}

  // Counts a new connection from `peer_ip` in, waiting for its head in
  // `slot`. AddressFull or ServerFull when it is to be closed at once: its
  // address holds all it may and none of them waits, or the table is full
  // and nobody waits. Otherwise `displaced` may name the connection to close
  // in its place (null when that one is already ending); the counts stay
  // above the caps until it has closed.
  Admission admit(const std::shared_ptr<Connection>& connection, Slot& slot,
                  const std::string& peer_ip, const std::atomic<std::int64_t>* progress,
                  std::shared_ptr<Connection>& displaced, std::uint64_t& displaced_wait) {
    std::lock_guard lock(mu_);
    const std::int64_t now = progress_now();
    Peer& own = peers_[peer_ip];
    if (per_peer_ > 0 && own.open >= per_peer_) {
      note_peer_full_locked(peer_ip);
      auto it = first_displaceable(own, now);
      if (it == own.waiting.end()) {
        if (own.open == 0) peers_.erase(peer_ip);
        return Admission::AddressFull;
      }
      displaced = it->connection.lock();
      displaced_wait = it->wait_id;
      unlink_locked(it);
    } else if (open_ >= cap_) {
      if (!full_) {
        full_ = true;
        log_info("HTTP connections reached the limit of {}; closing idle ones to make room", cap_);
      }
      ++displaced_;
      // The newcomer's own address first, then the address that holds the
      // most: a crowd from a few addresses makes room among itself.
      Peer* from = &own;
      auto it = first_displaceable(own, now);
      if (it == own.waiting.end()) {
        from = nullptr;
        for (auto& [ip, peer] : peers_) {
          if (&peer == &own || (from != nullptr && peer.open <= from->open)) continue;
          if (auto found = first_displaceable(peer, now); found != peer.waiting.end()) {
            from = &peer;
            it = found;
          }
        }
      }
      if (from == nullptr) {
        --displaced_;
        if (own.open == 0) peers_.erase(peer_ip);
        return Admission::ServerFull;
      }
      displaced = it->connection.lock();
      displaced_wait = it->wait_id;
      unlink_locked(it);
    }
    ++open_;
    ++own.open;
    // Waiting for its first head from now on, before its task has run: in
    // a flood the newest must not crowd out the ones that could make room.
    link_locked(own, Wait::Head, 0, connection, slot, progress);
    return Admission::Admitted;
  }

  // Counts a connection out at its end.
  void leave(Slot& slot, const std::string& peer_ip) {
    std::lock_guard lock(mu_);
    if (slot) unlink_locked(slot.it);
    --open_;
    if (auto it = peers_.find(peer_ip); it != peers_.end() && --it->second.open == 0) {
      peers_.erase(it);
    }
    // Some way below the cap, so that a flood held at the edge logs once.
    if (full_ && open_ + cap_ / 4 < cap_) {
      full_ = false;
      log_info("HTTP connections below their limit again; {} were closed to stay within it",
               std::exchange(displaced_, 0));
    }
  }

  // A connection starts or stops waiting on the client.
  void start_waiting(std::weak_ptr<Connection> connection, Slot& slot, const std::string& peer_ip,
                     Wait wait, std::uint64_t wait_id, const std::atomic<std::int64_t>* progress) {
    std::lock_guard lock(mu_);
    if (slot) unlink_locked(slot.it);
    auto it = peers_.find(peer_ip);
    if (it == peers_.end()) return;  // counted out already
    link_locked(it->second, wait, wait_id, std::move(connection), slot, progress);
  }
  void stop_waiting(Slot& slot) {
    std::lock_guard lock(mu_);
    if (slot) unlink_locked(slot.it);
  }

 private:
  struct Peer {
    std::size_t open = 0;
    WaitingList waiting;  // longest waiting first
  };

  void link_locked(Peer& peer, Wait wait, std::uint64_t wait_id,
                   std::weak_ptr<Connection> connection, Slot& slot,
                   const std::atomic<std::int64_t>* progress) {
    slot.it = peer.waiting.insert(
        peer.waiting.end(), WaitingEntry{std::move(connection), &slot, wait, wait_id, progress});
    slot.list = &peer.waiting;
  }

  void unlink_locked(WaitingList::iterator it) {
    Slot& slot = *it->slot;
    slot.list->erase(it);
    slot.list = nullptr;
  }

  // A response that handed the client bytes within the window is leaving:
  // it stays. Everything else listed waits on its client and may go.
  bool displaceable(const WaitingEntry& e, std::int64_t now) const {
    if (e.wait != Wait::Write) return true;
    return now - e.progress->load(std::memory_order_relaxed) > window_;
  }

  WaitingList::iterator first_displaceable(Peer& peer, std::int64_t now) {
    return std::find_if(peer.waiting.begin(), peer.waiting.end(),
                        [&](const WaitingEntry& e) { return displaceable(e, now); });
  }

  // One line at most per minute, whichever addresses keep hitting their
  // limit: a neighbour's flood must not become a flood of the log.
  void note_peer_full_locked(const std::string& peer_ip) {
    ++peer_displaced_;
    const auto now = Clock::now();
    if (peer_logged_ && now - *peer_logged_ < std::chrono::minutes(1)) return;
    peer_logged_ = now;
    log_info(
        "HTTP connections from {} reached the limit of {} per address; closing its idle ones to "
        "make room ({} so far)",
        peer_ip, per_peer_, std::exchange(peer_displaced_, 0));
  }

  std::mutex mu_;
  const std::size_t cap_;
  const std::size_t per_peer_;
  const std::int64_t window_;  // in steady clock counts
  std::size_t open_ = 0;
  std::map<std::string, Peer> peers_;
  bool full_ = false;            // within a spell at the cap
  std::uint64_t displaced_ = 0;  // connections closed meanwhile to stay within it
  std::optional<Clock::time_point> peer_logged_;
  std::uint64_t peer_displaced_ = 0;  // refusals and displacements since that line
};

// What the connections of one server share; it outlives the accept loop
// while any of them runs.
struct ServerState {
  ServerState(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)),
        options(std::move(o)),
        table(options.max_connections, options.max_connections_per_peer, options.progress_window) {}
  std::shared_ptr<const Router> router;
  const ServerOptions options;
  ConnectionTable table;
};

// One accepted connection: its requests one after another, each in steps
// that say whether the connection goes on. The connection is closed in one
// place, once a step has ended it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ServerState> server)
      : server_(std::move(server)),
        router_(*server_->router),
        options_(server_->options),
        executor_(socket.get_executor()) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) {
      peer_ = endpoint_text(remote);
      peer_ip_ = remote.address().to_string();
    }
    const auto local = socket.local_endpoint(ec);
    if (!ec) local_port_ = local.port();
    stream_.emplace(std::move(socket));
  }
  // Also when its task never ran to its end (the run time stopped first).
  ~Connection() { server_->table.stop_waiting(slot_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  awaitable<void> run() {
    Next next = Next::Keep;
    for (bool first = true; next == Next::Keep; first = false) {
      next = co_await serve_request(first);
    }
    // A displaced connection frees its descriptor at once; a lingering one
    // waits on its client like any other, and makes room when asked.
    if (next == Next::Close) {
      if (!displaced_) wait_on_client(Wait::Close);
      co_await close_gracefully(*stream_,
                                displaced_ ? std::chrono::milliseconds(0) : options_.linger);
      done_waiting();
    }
    server_->table.leave(slot_, peer_ip_);
  }

  const net::any_io_executor& executor() const { return executor_; }
  ConnectionTable::Slot& slot() { return slot_; }
  const std::string& peer_ip() const { return peer_ip_; }
  const std::atomic<std::int64_t>* progress() const { return &progress_; }

  // Ends the wait `wait_id` (for a request head or body, for the client to
  // take a response, or to hang up) to make room for a newer connection;
  // runs on the connection's strand. A connection that has moved on to
  // another step in the meantime goes on.
  void displace(std::uint64_t wait_id) {
    if (!waiting_ || wait_id != wait_id_ || !stream_) return;
    displaced_ = true;
    stream_->cancel();
  }

 private:
  using HeadParser = bhttp::request_parser<bhttp::empty_body>;

  awaitable<Next> serve_request(bool first) {
    HeadParser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options_.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The route decides the body's limit once the head is known.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_->expires_after(first ? options_.header_timeout : options_.idle_timeout);
    // The first wait was listed when the connection was admitted.
    if (!first) wait_on_client(Wait::Head);
    if (displaced_) co_return Next::Close;  // before its task ran
    auto [ec, n] = co_await bhttp::async_read_header(*stream_, buffer_, parser, kTok);
    done_waiting();
    if (displaced_) co_return Next::Close;
    if (ec) co_return co_await refuse_head(ec);

    Exchange ex = take_head(parser.get());
    if (!split_target(ex.req)) {
      const Response refusal = Response::text(400, "bad request");
      co_await send(refusal, ex.head_request, false);
      co_return Next::Close;
    }
    Router::Match match;
    const std::optional<Response> early = admit(router_, ex.req, match);
    const bool body_pending = !parser.is_done();
    if (early) co_return co_await answer_early(*early, ex, body_pending);
    const Router::Route& route = *match.route;
    if (body_pending && route.body.limit == 0) co_return co_await refuse_unwanted_body(parser, ex);
    if (body_pending) {
      if (!co_await read_body(parser, route, ex)) co_return Next::Close;
    }

    Response res = co_await route.handler(ex.req);
    if (res.websocket) co_return co_await upgrade(res, ex);
    co_return co_await respond(res, ex, match.head_only || ex.head_request);
  }

  Exchange take_head(const bhttp::request<bhttp::empty_body>& head) const {
    Exchange ex;
    ex.req = request_from_head(head);
    ex.req.peer = peer_;
    ex.req.local_port = local_port_;
    ex.req.version = head.version();
    ex.version = head.version();
    ex.keep_alive = head.keep_alive();
    ex.head_request = ex.req.method == "HEAD";
    if (websocket::is_upgrade(head)) ex.upgrade_head.emplace(head);
    return ex;
  }

  // A head that could not be read: answered when it was too large or not
  // HTTP, dropped when the client went away or was too slow.
  awaitable<Next> refuse_head(const boost::system::error_code& ec) {
    std::optional<Response> refusal;
    if (ec == bhttp::error::header_limit) {
      refusal = Response::text(431, "request header fields too large");
    } else if (is_parse_error(ec)) {
      refusal = Response::text(400, "bad request");
    }
    if (refusal) co_await send(*refusal, false, false);
    co_return Next::Close;
  }

  // A request refused before its body was read. A body still on its way
  // would be taken for the next request, so the connection ends then.
  awaitable<Next> answer_early(const Response& res, const Exchange& ex, bool body_pending) {
    const bool close = res.close || body_pending || !ex.keep_alive;
    const bool sent = co_await send(res, ex.head_request, !close);
    co_return sent && !close ? Next::Keep : Next::Close;
  }

  // A route that takes no body got a request that announces one: it is
  // answered at once and the connection ends, instead of waiting for a body
  // that may never come.
  awaitable<Next> refuse_unwanted_body(const HeadParser& parser, const Exchange& ex) {
    if (options_.on_refusal) options_.on_refusal(Refusal::UnwantedBody, peer_ip_);
    const Response refusal = parser.content_length()
                                 ? Response::text(413, "this request may not carry a body")
                                 : Response::text(400, "this request may not carry a body");
    co_await send(refusal, ex.head_request, false);
    co_return Next::Close;
  }

  // Reads the body within the route's limit, keeping it in the request when
  // the route asks for it. False when the request ends here: a refusal was
  // sent, or the client went away or was too slow.
  awaitable<bool> read_body(HeadParser& parser, const Router::Route& route, Exchange& ex) {
    const auto refuse = [&route](bool too_large, const std::string& reason) {
      return route.body.refuse ? route.body.refuse(too_large, reason)
                               : default_body_refusal(too_large, reason);
    };
    std::optional<Response> refusal;
    if (const auto length = parser.content_length(); length && *length > route.body.limit) {
      refusal = refuse(true, "length limit exceeded");
    } else {
      if (!co_await send_continue(ex.req)) co_return false;
      bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser));
      body_parser.body_limit(route.body.limit);
      stream_->expires_after(options_.body_timeout);
      wait_on_client(Wait::Body);
      auto [ec, n] = co_await bhttp::async_read(*stream_, buffer_, body_parser, kTok);
      done_waiting();
      if (ec == bhttp::error::body_limit) {
        refusal = refuse(true, "length limit exceeded");
      } else if (is_parse_error(ec)) {
        refusal = refuse(false, ec.message());
      } else if (ec) {
        co_return false;  // nobody to answer
      } else if (route.body.keep) {
        ex.req.body = std::move(body_parser.get().body());
      }
    }
    if (refusal) {
      co_await send(*refusal, ex.head_request, false);
      co_return false;
    }
    co_return true;
  }

  // The interim answer a client that sent "Expect: 100-continue" waits for
  // before its body; false when it cannot be sent.
  awaitable<bool> send_continue(const Request& req) {
    const std::string* expect = req.header("Expect");
    if (expect == nullptr || !iequals(trim_blanks(*expect), "100-continue")) co_return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_->expires_after(options_.write_timeout);
    auto [ec, n] =
        co_await net::async_write(*stream_, net::buffer(kContinue.data(), kContinue.size()), kTok);
    co_return !ec;
  }

  // Switches to a WebSocket for the route's function, or refuses a request
  // that is not a valid upgrade with the reason.
  awaitable<Next> upgrade(Response& res, const Exchange& ex) {
    std::optional<std::string> why = websocket_refusal(ex.req, ex.version);
    if (!why && !ex.upgrade_head) why = "Connection header did not include 'upgrade'";
    if (why) {
      const Response refusal = Response::text(400, std::move(*why));
      const bool sent = co_await send(refusal, ex.head_request, ex.keep_alive);
      co_return sent&& ex.keep_alive ? Next::Keep : Next::Close;
    }
    stream_->expires_never();
    WsStream ws(std::move(*stream_));
    stream_.reset();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await ws.async_accept(*ex.upgrade_head, kTok);
    ws.next_layer().upgrade_answered();
    if (!ec) {
      WebSocketImpl socket_view(ws);
      co_await res.websocket(socket_view);
    }
    co_return Next::HandedOff;
  }

  // The handler's response, whole or streamed.
  awaitable<Next> respond(Response& res, const Exchange& ex, bool head_only) {
    const bool streamed = res.stream && !head_only;
    // After a stream the connection ends: nothing may follow its body.
    const bool close = res.close || !ex.keep_alive || streamed;
    const bool sent = co_await send(res, head_only, !close);
    if (sent && streamed) co_await run_stream(res.stream);
    co_return sent && !close ? Next::Keep : Next::Close;
  }

  // The stream runs until it ends or the client goes away, whichever comes
  // first; nothing the client sends meanwhile is looked at.
  awaitable<void> run_stream(Response::StreamFn& body) {
    stream_->expires_never();
    tcp::socket& socket = stream_->socket();
    ChunkWriter writer(socket);
    auto ended =
        co_await (body(writer) || discard_input(socket, std::numeric_limits<std::size_t>::max()));
    if (ended.index() == 0) {
      stream_->expires_after(options_.write_timeout);
      auto [ec, n] = co_await net::async_write(*stream_, bhttp::make_chunk_last(), kTok);
      (void)ec;
    }
  }

  // A client that does not take the response holds its connection only as
  // long as nobody needs the room: the write waits like an idle connection.
  // A response that keeps leaving is never displaced for a newcomer: its
  // progress mark moves with every piece the client takes.
  awaitable<bool> send(const Response& res, bool head_only, bool keep_alive) {
    progress_.store(progress_now(), std::memory_order_relaxed);
    wait_on_client(Wait::Write);
    const bool sent = co_await send_response(*stream_, res, head_only, keep_alive,
                                             options_.write_timeout, progress_);
    done_waiting();
    co_return sent && !displaced_;
  }

  // Lists the connection as one that waits on its client, so that it may
  // make room; runs on the connection's strand.
  void wait_on_client(Wait wait) {
    waiting_ = wait;
    server_->table.start_waiting(weak_from_this(), slot_, peer_ip_, wait, ++wait_id_, &progress_);
  }
  void done_waiting() {
    server_->table.stop_waiting(slot_);
    waiting_.reset();
  }

  std::shared_ptr<ServerState> server_;
  const Router& router_;
  const ServerOptions& options_;
  const net::any_io_executor executor_;  // the connection's strand
  ConnectionTable::Slot slot_;           // guarded by the table
  // What it waits on its client for; from the start, its first head.
  std::optional<Wait> waiting_ = Wait::Head;
  std::uint64_t wait_id_ = 0;              // counts its waits; the first is 0
  std::atomic<std::int64_t> progress_{0};  // see send()
  bool displaced_ = false;
  std::string peer_;
  std::string peer_ip_;
  std::uint16_t local_port_ = 0;
  // Empty once a WebSocket has taken the socket.
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

awaitable<void> serve_connection(std::shared_ptr<Connection> connection) {
  co_await connection->run();
}

bool fatal_accept_error(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

}  // namespace

std::expected<Request, unsigned> parse_request_head(std::string_view bytes,
                                                    std::size_t header_limit) {
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  parser.put(net::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::header_limit) return std::unexpected(431u);
  if (ec && ec != bhttp::error::need_more) return std::unexpected(400u);
  if (!parser.is_header_done()) return std::unexpected(0u);
  Request req = request_from_head(parser.get());
  if (!split_target(req)) return std::unexpected(400u);
  return req;
}

awaitable<std::string> serve(UniqueFd listener, std::shared_ptr<const Router> router,
                             ServerOptions options) {
  auto ex = co_await net::this_coro::executor;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    co_return fmt::format("cannot read the listening socket: {}", std::strerror(errno));
  }
  const tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(protocol, listener.get(), ec);
  if (ec) co_return fmt::format("cannot serve on the listening socket: {}", ec.message());
  listener.release();
  acceptor.non_blocking(true, ec);
  if (ec) co_return fmt::format("cannot serve on the listening socket: {}", ec.message());

  auto server = std::make_shared<ServerState>(std::move(router), std::move(options));
  net::steady_timer pause(ex);
  for (;;) {
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTok);
    if (wec) co_return fmt::format("cannot accept connections: {}", wec.message());
    // accept4 makes the socket close-on-exec in the same step, so no child
    // started meanwhile inherits it.
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (fatal_accept_error(err)) {
        co_return fmt::format("cannot accept connections: {}", std::strerror(err));
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The connection stays queued; waiting a little keeps this from spinning.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kTok);
      }
      continue;
    }
    if (server->options.admit_socket && !server->options.admit_socket(fd)) {
      ::close(fd);
      continue;
    }
    auto strand = net::make_strand(ex);
    tcp::socket socket(strand);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // A response goes out as a head and a body write, and a stream as many
    // small writes: none of them should wait for the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), server);
    std::shared_ptr<Connection> displaced;
    std::uint64_t displaced_wait = 0;
    const auto admission =
        server->table.admit(connection, connection->slot(), connection->peer_ip(),
                            connection->progress(), displaced, displaced_wait);
    if (admission != ConnectionTable::Admission::Admitted) {
      // Nobody waits that could make room: this one goes without costing more.
      if (server->options.on_refusal) {
        server->options.on_refusal(admission == ConnectionTable::Admission::AddressFull
                                       ? Refusal::AddressFull
                                       : Refusal::ServerFull,
                                   connection->peer_ip());
      }
      continue;
    }
    if (displaced) {
      net::post(displaced->executor(),
                [displaced, displaced_wait] { displaced->displace(displaced_wait); });
    }
    spawn_task(strand, serve_connection(std::move(connection)));
  }
}

}  // namespace qb::http
