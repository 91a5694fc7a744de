/*
 * Plays the relay service over TLS on a loopback port for tests: each connection gets one HTTP
 * request and is either answered as a registration or upgraded to the computer's WebSocket. One
 * io_context runs on its own thread, and the test thread talks to it in two ways. Shared records
 * (the scripted reply, the mode, the requests seen and the frames received) sit under a mutex, and
 * a condition variable wakes waiting tests. Frames and commands headed for the computer are
 * instead posted onto the io thread and pushed through a per-socket queue. A dedicated writer
 * coroutine drains that queue, so all writes happen in one place.
 */
#include "standin_relay.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/channels.hpp"

namespace qb::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<TlsStream>;
// Completion handlers return the error code inside a tuple instead of throwing, so each step
// checks it and simply ends its coroutine on failure.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

namespace {

// Close, Drop and Flood are the commands that can reach the writer besides an ordinary Message.
// Close carries the code and reason for the closing handshake.
struct Close {
  std::uint16_t code;
  std::string reason;
};
struct Drop {};
struct Flood {
  std::vector<std::uint8_t> data;
};
using Outgoing = std::variant<StandinRelay::Message, Close, Drop, Flood>;

}  // namespace

// mu guards reply, mode, registrations, channel_opens, from_pc and pc_open, and cv is notified
// after each of them changes. The io thread writes these records and the test thread reads them.
struct StandinRelay::Impl {
  net::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  Reply reply;
  Mode mode = Mode::Normal;
  std::vector<Request> registrations;
  std::vector<Request> channel_opens;
  std::deque<Message> from_pc;
  bool pc_open = false;
  std::optional<QueueSender<Outgoing>> to_pc;  // used on the io thread only

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // An accept error ends the loop, and with it the accepting of new connections.
      if (ec) co_return;
      net::co_spawn(io, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> hang() {
    // Holds a connection open with no answer until the timer fires or the destructor stops the
    // io_context.
    net::steady_timer forever(io, std::chrono::hours(24));
    co_await forever.async_wait(kTuple);
  }

  net::awaitable<void> serve(tcp::socket socket) {
    TlsStream stream(std::move(socket), tls);
    auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (hs) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // Exactly one request is read per connection.
    auto [rd, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (rd) co_return;
    const std::string target(req.target());
    const std::string agent(req[http::field::user_agent]);
    if (websocket::is_upgrade(req)) {
      Mode m;
      {
        // The mode is copied under the lock so a test may change it at any moment without racing
        // the io thread.
        std::lock_guard lock(mu);
        m = mode;
      }
      if (m == Mode::SilentUpgrade) {
        co_await hang();
        co_return;
      }
      // Named first: g++ 12 mishandles temporaries inside a co_await expression.
      auto socket = std::make_shared<Ws>(std::move(stream));
      Request seen{target, agent};
      co_await serve_pc(std::move(socket), std::move(req), std::move(seen));
      co_return;
    }
    Reply r;
    {
      std::lock_guard lock(mu);
      // Every non-upgrade request counts as a registration, whatever its target. The copied reply
      // decides the answer, and status 0 means hang without answering, either from the script or
      // from SilentRegistration.
      registrations.push_back({target, agent});
      r = reply;
      m_cv_notify();
      if (mode == Mode::SilentRegistration) r.status = 0;
    }
    if (r.status == 0) {
      co_await hang();
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.content_type);
    res.body() = r.body;
    res.prepare_payload();
    // keep_alive(false) plus the TLS shutdown end the connection after one answer, so each further
    // registration arrives on a new connection.
    res.keep_alive(false);
    co_await http::async_write(stream, res, kTuple);
    co_await stream.async_shutdown(kTuple);
  }

  void m_cv_notify() { cv.notify_all(); }

  net::awaitable<void> serve_pc(std::shared_ptr<Ws> socket, http::request<http::string_body> req,
                                Request seen) {
    Ws& ws = *socket;
    auto [ac] = co_await ws.async_accept(req, kTuple);
    if (ac) co_return;
    ws.binary(true);
    bool never_read;
    {
      std::lock_guard lock(mu);
      never_read = mode == Mode::NeverRead;
    }
    // Each socket gets a fresh queue. Posts that arrive after this point go to the newest socket
    // only, and the old writer's queue no longer receives new items.
    auto [tx, rx] = make_unbounded_queue<Outgoing>();
    to_pc.emplace(std::move(tx));  // replaces the previous socket's sender
    {
      std::lock_guard lock(mu);
      channel_opens.push_back(std::move(seen));
      // Leftover frames from an earlier socket are dropped so next_from_pc only returns frames
      // from the current socket.
      from_pc.clear();
      pc_open = true;
    }
    cv.notify_all();
    // The writer starts even in NeverRead mode, so the test can still send to a computer whose
    // frames are never read.
    net::co_spawn(io, write_pc(socket, std::move(rx)), net::detached);
    if (never_read) {
      // The socket stays open and unread until the test ends; the computer
      // gets no answer to anything, pings included.
      co_await hang();
      co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws.async_read(buffer, kTuple);
      if (ec) break;
      const auto d = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      {
        std::lock_guard lock(mu);
        // Each frame is copied together with its text/binary flag. The buffer is cleared next so
        // that the following read does not append to this frame.
        from_pc.push_back({std::vector<std::uint8_t>(p, p + d.size()), ws.got_text()});
      }
      buffer.clear();
      cv.notify_all();
    }
    {
      std::lock_guard lock(mu);
      // Any read error, whether a close, a drop or a failure, marks the computer gone and wakes
      // wait_pc_gone.
      pc_open = false;
    }
    cv.notify_all();
  }

  net::awaitable<void> write_pc(std::shared_ptr<Ws> socket, QueueReceiver<Outgoing> rx) {
    Ws& ws = *socket;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      if (auto* m = std::get_if<Message>(&*item)) {
        ws.text(m->text);
        auto [ec, n] = co_await ws.async_write(net::buffer(m->data), kTuple);
        if (ec) co_return;
      } else if (auto* f = std::get_if<Flood>(&*item)) {
        // The same payload is written repeatedly until a write fails, for example once the
        // computer drops the socket.
        for (;;) {
          auto [ec, n] = co_await ws.async_write(net::buffer(f->data), kTuple);
          if (ec) co_return;
        }
      } else if (auto* c = std::get_if<Close>(&*item)) {
        websocket::close_reason reason(c->code);
        reason.reason = c->reason;
        co_await ws.async_close(reason, kTuple);
        co_return;
      } else {
        // The Drop command closes the TCP socket under TLS and WebSocket, so the computer sees the
        // connection end with no close frame.
        beast::get_lowest_layer(ws).close();
        co_return;
      }
    }
  }

  void post(Outgoing item) {
    // to_pc may only be touched on the io thread, so the item travels there first. If no socket
    // has opened yet, the item is discarded.
    net::post(io, [this, item = std::move(item)]() mutable {
      if (to_pc) to_pc->send(std::move(item));
    });
  }
};

StandinRelay::StandinRelay(const phone_sim::TestPki& pki) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.tls.use_certificate_chain(net::buffer(pki.cert_pem));
  i.tls.use_private_key(net::buffer(pki.key_pem), ssl::context::pem);
  // Binding port 0 lets the system pick a free port, which port() then reports.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  i.acceptor.open(ep.protocol());
  i.acceptor.set_option(tcp::acceptor::reuse_address(true));
  i.acceptor.bind(ep);
  i.acceptor.listen();
  net::co_spawn(i.io, i.accept_loop(), net::detached);
  // accept_loop keeps the io_context busy, so run() returns only when the destructor stops it.
  i.thread = std::thread([&i] { i.io.run(); });
}

StandinRelay::~StandinRelay() {
  // Stopping the io_context abandons every pending coroutine, including hanging ones, and join
  // waits for the thread to finish before the members go away.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t StandinRelay::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void StandinRelay::set_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(reply);
}

void StandinRelay::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}

std::vector<StandinRelay::Request> StandinRelay::registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registrations;
}

std::vector<StandinRelay::Request> StandinRelay::channel_opens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->channel_opens;
}

bool StandinRelay::wait_channel_opens(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // channel_opens only grows, so n counts every socket opened since construction, not only the
  // current one.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->channel_opens.size() >= n; });
}

std::optional<StandinRelay::Message> StandinRelay::next_from_pc(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->from_pc.empty(); })) {
    return std::nullopt;
  }
  // Frames are returned oldest first, in the order they were read.
  Message m = std::move(impl_->from_pc.front());
  impl_->from_pc.pop_front();
  return m;
}

bool StandinRelay::wait_pc_gone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return !impl_->pc_open; });
}

void StandinRelay::send_to_pc(std::vector<std::uint8_t> data, bool text) {
  impl_->post(Message{std::move(data), text});
}

void StandinRelay::flood_pc(std::vector<std::uint8_t> data) {
  impl_->post(Flood{std::move(data)});
}

void StandinRelay::close_pc(std::uint16_t code, std::string reason) {
  impl_->post(Close{code, std::move(reason)});
}

void StandinRelay::drop_pc() {
  impl_->post(Drop{});
}

}  // namespace qb::test
