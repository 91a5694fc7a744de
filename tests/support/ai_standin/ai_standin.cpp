/*
 * Serves a loopback HTTP or HTTPS endpoint from a single-thread io_context. accept_loop spawns one
 * connection coroutine per accepted socket; that coroutine does the TLS handshake if a certificate
 * was given, then serve reads one request. serve records the request under the mutex, wakes
 * wait_requests, and asks a copy of the responder for the reply. A held reply parks on a
 * never-expiring timer until release() cancels it, then the reply is written with keep-alive off.
 * The test thread's setters and readers share every field behind `mu` with that io thread.
 */
#include "ai_standin/ai_standin.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace qb::test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
// Awaited operations hand back their error code in a tuple instead of throwing, so each step
// checks `ec` and simply ends the coroutine.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

struct AiStandin::Impl {
  // Declared first so it outlives the io_context, whose destructor ends the
  // coroutines (and their TLS streams) that never finished.
  std::optional<ssl::context> tls;
  // Concurrency hint 1: only `thread` ever runs this context.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards seen, service, responder, released and held; `arrived` is notified after each request
  // is recorded.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Request> seen;
  std::vector<std::chrono::nanoseconds> service;
  Responder responder = [](const Request&) { return Reply{200, completion("OK"), {}, false}; };
  bool released = false;
  // Weak, so a timer whose coroutine has already ended is not kept alive here; release() locks
  // each one before cancelling.
  std::vector<std::weak_ptr<net::steady_timer>> held;

  template <class Stream>
  net::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A body over 4 MiB makes the read fail, and the connection ends without the request being
    // recorded.
    parser.body_limit(4 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    const auto& req = parser.get();
    Request seen_req{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) {
      std::string name(field.name_string());
      // Header names are lower-cased so tests can look them up in one case; a repeated header
      // keeps only its last value.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      seen_req.headers[name] = std::string(field.value());
    }
    Responder respond;
    {
      std::lock_guard lock(mu);
      seen.push_back(seen_req);
      // The responder is copied under the lock and called outside it, so set_responder can run
      // meanwhile and the responder itself may call requests().
      respond = responder;
    }
    arrived.notify_all();
    Reply reply = respond(seen_req);
    if (reply.hold) {
      // An expiry of time_point::max never fires on its own; only cancel() from release() ends the
      // wait.
      auto timer = std::make_shared<net::steady_timer>(io, net::steady_timer::time_point::max());
      bool wait = false;
      {
        std::lock_guard lock(mu);
        // Testing `released` under the same lock as the push means release() either is already
        // seen here or finds this timer in `held`.
        if (!released) {
          held.push_back(timer);
          wait = true;
        }
      }
      if (wait) co_await timer->async_wait(kTuple);
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "application/json");
    // Reply headers are set after the default Content-Type, so a reply can replace it.
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.keep_alive(false);
    res.body() = std::move(reply.body);
    // Fills in Content-Length from the body.
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
  }

  void served(std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mu);
    service.push_back(std::chrono::steady_clock::now() - since);
  }

  net::awaitable<void> connection(tcp::socket socket, std::chrono::steady_clock::time_point since) {
    if (!tls) {
      co_await serve(socket);
      served(since);
      beast::error_code ignored;
      // Half-closes the send side so the client sees the end of the reply; errors are ignored.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    // A failed handshake ends the connection without a request or a service time.
    if (ec) co_return;
    co_await serve(stream);
    served(since);
    co_await stream.async_shutdown(kTuple);
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // The accept time is taken here, so a service time includes the TLS handshake.
      net::co_spawn(io, connection(std::move(socket), std::chrono::steady_clock::now()),
                    net::detached);
    }
  }
};

AiStandin::AiStandin(const phone_sim::TestPki* pki, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  if (pki) {
    i.tls.emplace(ssl::context::tls_server);
    i.tls->use_certificate_chain(net::buffer(pki->cert_pem));
    i.tls->use_private_key(net::buffer(pki->key_pem), ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free port; port() reads it back from the acceptor.
  const tcp::endpoint at(net::ip::make_address(address), 0);
  i.acceptor.open(at.protocol());
  // "::" takes IPv4 connections too.
  if (at.protocol() == tcp::v6()) i.acceptor.set_option(net::ip::v6_only(false));
  i.acceptor.bind(at);
  i.acceptor.listen();
  net::co_spawn(i.io, i.accept_loop(), net::detached);
  // Captures `i` by reference; the Impl lives behind impl_ and keeps its address until the
  // destructor joins this thread.
  i.thread = std::thread([&i] { i.io.run(); });
}

AiStandin::~AiStandin() {
  // After stop(), held replies are never written; their coroutines are destroyed along with the
  // io_context.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t AiStandin::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string AiStandin::origin() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void AiStandin::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

void AiStandin::set_reply(Reply reply) {
  set_responder([reply](const Request&) { return reply; });
}

void AiStandin::release() {
  std::vector<std::weak_ptr<net::steady_timer>> held;
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
    // `held` is emptied so a later release() finds only timers parked since; `released` stays
    // true, so later held replies skip waiting altogether.
    held = std::exchange(impl_->held, {});
  }
  // The cancels are posted so the timers are touched only on the io thread.
  net::post(impl_->io, [held = std::move(held)] {
    for (const auto& weak : held) {
      if (auto timer = weak.lock()) timer->cancel();
    }
  });
}

std::vector<AiStandin::Request> AiStandin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<std::chrono::nanoseconds> AiStandin::service_times() const {
  std::lock_guard lock(impl_->mu);
  return impl_->service;
}

bool AiStandin::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is checked before waiting, so it returns at once if `n` requests have already
  // come since construction; false means the timeout passed first.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

std::string AiStandin::completion(std::string_view content) {
  // Builds {"choices":[{"message":{"role":"assistant","content":content}}]}, one choice in an
  // array.
  nlohmann::json j = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return j.dump();
}

}  // namespace qb::test
