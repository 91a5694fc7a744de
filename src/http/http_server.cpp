// The socket side of the HTTP layer, on Boost.Beast: accepting, one
// coroutine per connection, request heads and bodies, responses, chunked
// streams and WebSocket upgrades.
#include "http/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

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

#include "core/runtime.hpp"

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

// A closing connection drops the rest of what the client sends beyond this.
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;

using WsStream = websocket::stream<beast::tcp_stream>;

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
  if (ws_version == nullptr || trim(*ws_version) != "13") {
    return "`Sec-WebSocket-Version` header did not include '13'";
  }
  if (req.header("Sec-WebSocket-Key") == nullptr) return "`Sec-WebSocket-Key` header missing";
  return std::nullopt;
}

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

class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(WsStream& ws) : ws_(ws) {}

  awaitable<bool> send_text(std::string_view text) override { return send(text, true); }
  awaitable<bool> send_binary(std::string_view bytes) override { return send(bytes, false); }

  awaitable<std::optional<Message>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTok);
    if (ec) co_return std::nullopt;
    co_return Message{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(why, kTok);
    (void)ec;
  }

  void set_read_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }

 private:
  awaitable<bool> send(std::string_view data, bool text) {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(net::const_buffer(data.data(), data.size()), kTok);
    co_return !ec;
  }

  WsStream& ws_;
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
                              bool keep_alive, std::chrono::milliseconds timeout) {
  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(res.status);
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  msg.set(bhttp::field::date, http_date());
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
  if (!head_only && !res.stream && !no_length && !body.empty()) {
    auto [ec2, n2] = co_await net::async_write(stream, net::buffer(body.data(), body.size()), kTok);
    if (ec2) co_return false;
  }
  co_return true;
}

Response default_body_refusal(bool too_large, const std::string& reason) {
  if (too_large) return Response::text(413, "request body too large");
  return Response::text(400, "cannot read the request body: " + reason);
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 ServerOptions options) {
  std::string peer;
  std::uint16_t local_port = 0;
  {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) peer = endpoint_text(remote);
    const auto local = socket.local_endpoint(ec);
    if (!ec) local_port = local.port();
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;

  for (;;) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The route decides the body's limit once the head is known.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(first ? options.header_timeout : options.idle_timeout);
    first = false;

    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTok);
    if (ec) {
      std::optional<Response> refusal;
      if (ec == bhttp::error::header_limit) {
        refusal = Response::text(431, "request header fields too large");
      } else if (is_parse_error(ec)) {
        refusal = Response::text(400, "bad request");
      }
      if (refusal) co_await send_response(stream, *refusal, false, false, options.write_timeout);
      co_await close_gracefully(stream, options.linger);
      co_return;
    }

    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    const std::size_t qmark = req.target.find('?');
    req.path = req.target.substr(0, qmark);
    if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);
    for (const auto& field : head) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.peer = peer;
    req.local_port = local_port;
    const bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    std::optional<bhttp::request<bhttp::empty_body>> upgrade_head;
    if (websocket::is_upgrade(head)) upgrade_head.emplace(head);

    std::optional<Response> early;
    Router::Match match;
    if (const Guard& guard = router->guard()) early = guard(req);
    if (!early) {
      match = router->match(req.method, req.path);
      if (match.refusal) early = std::move(match.refusal);
    }
    if (!early && match.route->body.check_head) early = match.route->body.check_head(req);

    const bool head_request = req.method == "HEAD";
    const bool body_pending = !parser.is_done();
    if (early) {
      const bool close = early->close || body_pending || !keep_alive;
      const bool sent =
          co_await send_response(stream, *early, head_request, !close, options.write_timeout);
      if (!sent || close) {
        co_await close_gracefully(stream, options.linger);
        co_return;
      }
      continue;
    }
    const Router::Route& route = *match.route;

    if (body_pending) {
      std::optional<Response> refusal;
      const auto refuse = [&route](bool too_large, const std::string& reason) {
        return route.body.refuse ? route.body.refuse(too_large, reason)
                                 : default_body_refusal(too_large, reason);
      };
      if (const auto length = parser.content_length(); length && *length > route.body.limit) {
        refusal = refuse(true, "length limit exceeded");
      } else {
        const std::string* expect = req.header("Expect");
        if (expect != nullptr && iequals(trim(*expect), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          stream.expires_after(options.write_timeout);
          auto [wec, wn] = co_await net::async_write(
              stream, net::buffer(kContinue.data(), kContinue.size()), kTok);
          if (wec) {
            co_await close_gracefully(stream, options.linger);
            co_return;
          }
        }
        bhttp::request_parser<bhttp::string_body> body_parser(std::move(parser));
        body_parser.body_limit(route.body.limit);
        stream.expires_after(options.body_timeout);
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, body_parser, kTok);
        if (bec == bhttp::error::body_limit) {
          refusal = refuse(true, "length limit exceeded");
        } else if (is_parse_error(bec)) {
          refusal = refuse(false, bec.message());
        } else if (bec) {
          // The client went away or was too slow: nobody to answer.
          co_await close_gracefully(stream, options.linger);
          co_return;
        } else if (route.body.keep) {
          req.body = std::move(body_parser.get().body());
        }
      }
      if (refusal) {
        co_await send_response(stream, *refusal, head_request, false, options.write_timeout);
        co_await close_gracefully(stream, options.linger);
        co_return;
      }
    }

    Response res = co_await route.handler(req);

    if (res.websocket) {
      std::optional<std::string> why = websocket_refusal(req, version);
      if (!why && !upgrade_head) why = "Connection header did not include 'upgrade'";
      if (why) {
        Response refusal = Response::text(400, std::move(*why));
        const bool sent = co_await send_response(stream, refusal, head_request, keep_alive,
                                                 options.write_timeout);
        if (!sent || !keep_alive) {
          co_await close_gracefully(stream, options.linger);
          co_return;
        }
        continue;
      }
      stream.expires_never();
      WsStream ws(std::move(stream));
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [aec] = co_await ws.async_accept(*upgrade_head, kTok);
      if (aec) co_return;
      WebSocketImpl socket_view(ws);
      co_await res.websocket(socket_view);
      co_return;
    }

    const bool head_only = match.head_only || head_request;
    // After a stream the connection ends: nothing may follow its body.
    const bool close = res.close || !keep_alive || (res.stream && !head_only);
    const bool sent = co_await send_response(stream, res, head_only, !close, options.write_timeout);
    if (!sent) {
      co_await close_gracefully(stream, options.linger);
      co_return;
    }
    if (res.stream && !head_only) {
      stream.expires_never();
      tcp::socket& sock = stream.socket();
      ChunkWriter writer(sock);
      // The stream runs until it ends or the client goes away, whichever
      // comes first; nothing the client sends meanwhile is looked at.
      auto ended = co_await (res.stream(writer) ||
                             discard_input(sock, std::numeric_limits<std::size_t>::max()));
      if (ended.index() == 0) {
        stream.expires_after(options.write_timeout);
        auto [lec, ln] = co_await net::async_write(stream, bhttp::make_chunk_last(), kTok);
        (void)lec;
      }
      co_await close_gracefully(stream, options.linger);
      co_return;
    }
    if (close) {
      co_await close_gracefully(stream, options.linger);
      co_return;
    }
  }
}

bool fatal_accept_error(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

}  // namespace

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
    spawn_task(strand, serve_connection(std::move(socket), router, options));
  }
}

}  // namespace qb::http
