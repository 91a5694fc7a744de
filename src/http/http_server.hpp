// A small HTTP/1.1 server for loopback and LAN listeners: request heads and
// bodies read within size limits and time-outs, request targets in origin or
// absolute form, exact-path routing (HEAD answered by GET routes, 405 with
// Allow), whole and streamed responses, and WebSocket upgrades. Boost.Beast
// stays inside http_server.cpp; this header only needs the awaitable type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fd.hpp"

namespace qb::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII comparison without regard to case (header names, tokens, host names).
bool iequals(std::string_view a, std::string_view b);

// True when the comma-separated header value holds `token` (any case).
bool has_token(std::string_view list, std::string_view token);

// Decodes a URL query the way HTML forms encode it: pairs split at "&", key
// and value at the first "=", "+" is a space, %XX is a byte (a malformed
// escape stays as written), bytes that are not UTF-8 become U+FFFD. Empty
// pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// application/json, or any application/...+json type; parameters such as
// charset may follow. Type names compare without regard to case.
bool is_json_content_type(std::string_view value);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent
  std::string path;    // the target's path (up to the first "?"), not decoded
  std::string query;   // after the first "?", not decoded; empty when none
  // The "host:port" of an absolute-form target ("http://host:port/path"),
  // which a guard judges as it judges Host; empty for the origin form.
  std::string authority;
  Headers headers;   // in the order received, names as sent
  std::string body;  // filled only when the route keeps its body
  std::string peer;  // the client's address, "ip:port"
  std::uint16_t local_port = 0;
  unsigned version = 11;  // HTTP/1.1 as 11

  // The value of the first header of that name (any case), or null.
  const std::string* header(std::string_view name) const;
};

// Reads one request head from `bytes` the way a connection reads it, under
// the same head limit, with the target taken apart as for routing: the
// request (body, peer and port left empty), or the status a connection
// refuses such a head with (400, or 431 when it is too large); 0 when the
// bytes end before the head does.
std::expected<Request, unsigned> parse_request_head(std::string_view bytes,
                                                    std::size_t header_limit = 16 * 1024);

// Why `req` is not a valid WebSocket upgrade (the text of the 400 refusal),
// or nothing when it is one. A route may ask this before it looks at
// anything else, so that a malformed upgrade costs nothing further.
std::optional<std::string> websocket_upgrade_refusal(const Request& req);

// Bytes of incoming WebSocket messages that the sockets sharing it hold at
// once. A message takes its bytes from a shared pool while the pool has
// them; past that, one message at a time (the one holding the lane) may grow
// up to its socket's read limit without the pool. So the largest message a
// socket accepts always fits, and together they never hold more than the
// pool and one such message. A message that finds the pool spent and the
// lane taken waits, its socket not reading meanwhile, until bytes come back;
// after `wait` its socket fails (read_refused_busy).
class MessageBudget {
 public:
  MessageBudget(std::size_t pool_bytes, std::chrono::milliseconds wait);
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  std::size_t pool_bytes() const { return pool_; }
  std::chrono::milliseconds wait() const { return wait_; }
  // Bytes held now by all messages, the lane's included.
  std::size_t held() const;

  // One message's share; given back with release. The budget keeps its
  // address while it waits, so it stays where it is until released.
  struct Claim {
    std::size_t pool = 0;  // bytes taken from the pool
    std::size_t lane = 0;  // bytes held through the lane
    bool holds_lane = false;
    std::function<void()> wake;  // called (under the budget's lock) when bytes come back
  };
  // Grows `claim` by `bytes`: true when the pool or the lane allows it now;
  // false when the caller has to wait for `claim.wake` and try again.
  bool try_grow(Claim& claim, std::size_t bytes);
  // Gives back all of `claim` (and its place in the queue).
  void release(Claim& claim);

 private:
  void dequeue_locked(const Claim* claim);

  const std::size_t pool_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::size_t pool_used_ = 0;
  std::size_t lane_used_ = 0;
  const Claim* lane_ = nullptr;  // the claim holding the lane
  std::vector<Claim*> waiting_;  // first come first: the front may take a free lane
};

// Writes the body of a streamed response, one piece at a time.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `data` at once; false when the client has gone.
  virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;
};

// One accepted WebSocket connection. One read and one send may be under way
// at the same time, never two of a kind.
class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
    // Keeps the message's bytes counted against the read budget until the
    // message is dropped.
    std::shared_ptr<void> budget_claim;
  };
  virtual ~WebSocket() = default;
  // Each sends one whole message; false when the socket has failed.
  virtual boost::asio::awaitable<bool> send_text(std::string_view text) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::string_view bytes) = 0;
  // The next message; nullopt once the socket is closed or has failed.
  virtual boost::asio::awaitable<std::optional<Message>> read() = 0;
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  // Largest message read() accepts; a longer one fails the socket.
  virtual void set_read_limit(std::size_t bytes) = 0;
  // Counts every message read from now on against `budget`.
  virtual void set_read_budget(std::shared_ptr<MessageBudget> budget) { (void)budget; }
  // True when the last read() gave nullopt because the budget stayed spent
  // for longer than its wait.
  virtual bool read_refused_busy() const { return false; }
  // Why the last read() gave nullopt: empty when the peer closed the socket
  // in order, else the failure.
  virtual std::string read_error() const { return {}; }
  // Cuts the connection at once: pending reads and sends end with failure.
  // For a peer that does not answer a close.
  virtual void abort() {}
  // Message bytes handed to the connection so far, counted as a long message
  // goes out piece by piece: whether a peer takes anything at all shows here
  // while one large message is still being sent.
  virtual std::uint64_t bytes_sent() const { return 0; }
};

struct Response {
  using StreamFn = std::move_only_function<boost::asio::awaitable<void>(BodyWriter&)>;
  using WebSocketFn = std::move_only_function<boost::asio::awaitable<void>(WebSocket&)>;

  unsigned status = 200;
  Headers headers;
  std::string body;
  // Constant bytes sent in place of `body` without a copy (when not empty).
  std::string_view static_body;
  // A streamed body (chunked): the function writes it and returns at its end.
  // The server stops it when the client goes away.
  StreamFn stream;
  // The request is answered by switching to a WebSocket, which the function
  // then owns until it returns. A request that is not a valid upgrade gets
  // the standard 400 refusal instead.
  WebSocketFn websocket;
  // Close the connection after this response.
  bool close = false;

  // The body text with Content-Type "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
  // The JSON text with Content-Type "application/json".
  static Response json(unsigned status, std::string body);
  static Response empty(unsigned status);

  Response& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The first header of that name (any case), or null.
  const std::string* header(std::string_view name) const;
};

// What a route does with a request body.
struct BodyRule {
  // Bytes read at most; a longer body is refused before or while reading.
  std::size_t limit = 64 * 1024;
  // Hand the body to the handler (else it is read and dropped).
  bool keep = false;
  // Looks at the head before the body is read; a response ends the request.
  std::function<std::optional<Response>(const Request&)> check_head;
  // The answer when the body is longer than `limit` (too_large) or cannot be
  // read (the reason). Empty: plain text 413 or 400.
  std::function<Response(bool too_large, const std::string& reason)> refuse;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Sees every request head before routing; a response refuses the request.
using Guard = std::function<std::optional<Response>(const Request&)>;

class Router {
 public:
  struct Route {
    std::string method;
    Handler handler;
    BodyRule body;
  };
  struct Match {
    const Route* route = nullptr;     // the route that serves the request
    std::optional<Response> refusal;  // else the 405 (or 404) answer
    bool head_only = false;           // HEAD served by a GET route
  };

  // Registers `method` on `path`: the path matches exactly, the query plays
  // no part. A path with GET answers HEAD too unless HEAD has its own route.
  void add(std::string method, std::string path, Handler handler, BodyRule body = {});
  // Serves every path without a route of its own, for these methods.
  void set_fallback(std::vector<std::string> methods, Handler handler, BodyRule body = {});
  void set_guard(Guard guard) { guard_ = std::move(guard); }

  // The route for a method and path: a known path asked with another method
  // gets 405 with an Allow header listing the path's methods, and so does the
  // fallback; without a fallback an unknown path gets 404.
  Match match(std::string_view method, std::string_view path) const;
  const Guard& guard() const { return guard_; }

 private:
  struct PathRoutes {
    std::string path;
    std::vector<Route> routes;
  };
  static Match match_in(const PathRoutes& p, std::string_view method);

  std::vector<PathRoutes> paths_;
  std::optional<PathRoutes> fallback_;
  Guard guard_;
};

// Why a server turned a client away without serving it.
enum class Refusal {
  // The address holds its share of connections and none of them waits.
  AddressFull,
  // Every connection is busy (none waits on its client).
  ServerFull,
  // The request announced a body (Content-Length above 0 or any
  // Transfer-Encoding) on a route that takes none; answered 413 or 400.
  UnwantedBody,
};

struct ServerOptions {
  // Time to receive the head of a connection's first request.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // Time an idle keep-alive connection waits for its next request head.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Time to receive a request body.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // Time to send a whole (not streamed) response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // How long a closing connection drains what the client still sends, so
  // that the client reads the answer before the connection is reset.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
  // Largest request head (request line and header fields).
  std::size_t header_limit = 16 * 1024;
  // Connections open at once; they share the process's descriptors with
  // X11 and the files. Past it a newcomer takes the place of a connection
  // that waits on its client: for a request head (a keep-alive between
  // requests, or one that never sent anything), for a request body, for the
  // client to take a response that has stalled (nothing left within
  // `progress_window`), or for the client to hang up after a refusal. Its own
  // address's waiting connections go first (the longest waiting one), else
  // those of the address that holds the most connections. A response that is
  // still leaving, a running handler, a stream and a WebSocket are never
  // displaced; when only those are left the newcomer is closed at once. The
  // default leaves a loopback dashboard room for a browser's few
  // connections, its event streams and the local clients.
  std::size_t max_connections = 128;
  // Connections one client address holds at once (0: no limit of its own).
  // Past it a newcomer from that address takes the place of one of that
  // address's waiting connections (as above); when none waits, the newcomer
  // is closed at once. Connections of other addresses are never displaced
  // for it.
  std::size_t max_connections_per_peer = 0;
  // A response that sent a piece within this window is making progress and
  // stays, whoever knocks; one that sent nothing for longer has stalled.
  std::chrono::milliseconds progress_window{std::chrono::seconds(5)};
  // Told of each refusal, with the client's address (no port): a server
  // whose clients are strangers folds them into a few lines of its own.
  std::function<void(Refusal, const std::string& peer_ip)> on_refusal;
  // Looks at each accepted socket before anything is read from it or it
  // takes a place among the connections: false closes it at once,
  // unanswered. Empty: every connection is served.
  std::function<bool(int fd)> admit_socket;
};

// Serves `listener` (a bound, listening TCP socket; the server owns it from
// now on) with `router` until accepting fails for good, which gives the
// error's text. Every connection runs on a strand of its own; accepted
// sockets are close-on-exec. A failed accept of one connection is skipped.
// Reaching `max_connections` is logged once, and so is the end of such a
// spell with the number of connections closed to stay within it.
boost::asio::awaitable<std::string> serve(UniqueFd listener, std::shared_ptr<const Router> router,
                                          ServerOptions options = {});

}  // namespace qb::http
