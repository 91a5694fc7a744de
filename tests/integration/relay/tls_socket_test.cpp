// The relay's own TLS socket over loopback: its deadline against a client
// that verifies the test CA.
#include "relay/tls_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "integration/relay/relay_harness.hpp"

namespace qb::relay {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

struct ServerCtx {
  ServerCtx() : ctx(SSL_CTX_new(TLS_server_method())) {
    const auto& pki = test::TestPki::get();
    ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, pki.chain_file.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  ~ServerCtx() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
  bool ok = false;
};

// A server TlsSocket and a verifying client on one loop, joined over
// loopback TCP.
struct Pair {
  explicit Pair(SSL_CTX* server_ctx) : client_ctx(ssl::context::tls_client) {
    tcp::acceptor acceptor(loop, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket raw(loop);
    raw.connect(acceptor.local_endpoint());
    server.emplace(acceptor.accept(), server_ctx);
    client_ctx.load_verify_file(test::TestPki::get().ca_file.string());
    client_ctx.set_verify_mode(ssl::verify_peer);
    client.emplace(std::move(raw), client_ctx);
    SSL_set_tlsext_host_name(client->native_handle(), "localhost");
  }

  net::io_context loop;
  ssl::context client_ctx;
  std::optional<TlsSocket> server;
  std::optional<ssl::stream<tcp::socket>> client;
};

// How the deadline set before the handshake changes while its expiry is
// already queued, and whether the handshake must still go through.
struct DeadlineCase {
  const char* name;
  // Runs on the loop after the first deadline passed, ahead of its expiry.
  std::function<void(TlsSocket&)> change;
  bool client_speaks;  // false: the client never starts its handshake
  bool expect_timeout;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsSocketDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(TlsSocketDeadline, OnlyTheCurrentDeadlineEndsTheSocket) {
  const DeadlineCase& c = GetParam();
  ServerCtx sctx;
  ASSERT_TRUE(sctx.ok);
  Pair p(sctx.ctx);
  ASSERT_TRUE(p.server->ok());

  // The deadline passes while the loop is busy elsewhere, so its expiry is
  // queued (without an error) behind the handler that changes it.
  p.server->expires_after(1ms);
  net::post(p.loop, [&] { c.change(*p.server); });
  std::this_thread::sleep_for(30ms);
  p.loop.poll_one();  // runs the timers, then the change ahead of the expiry

  std::optional<error_code> server_ec;
  std::optional<error_code> client_ec;
  p.server->async_handshake([&](error_code ec, std::size_t) { server_ec = ec; });
  if (c.client_speaks) {
    p.client->async_handshake(ssl::stream_base::client, [&](error_code ec) { client_ec = ec; });
  }
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!server_ec && std::chrono::steady_clock::now() < give_up) p.loop.run_one_for(100ms);
  ASSERT_TRUE(server_ec.has_value()) << "the handshake never ended";
  if (*server_ec) p.server->close();  // the client learns of it at once
  if (c.expect_timeout) {
    EXPECT_EQ(*server_ec, boost::beast::error::timeout) << server_ec->message();
  } else {
    EXPECT_FALSE(*server_ec) << server_ec->message();
    while (!client_ec && std::chrono::steady_clock::now() < give_up) p.loop.run_one_for(100ms);
    ASSERT_TRUE(client_ec.has_value());
    EXPECT_FALSE(*client_ec) << client_ec->message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsSocketDeadline,
    ::testing::Values(
        DeadlineCase{"Moved", [](TlsSocket& s) { s.expires_after(30s); }, true, false},
        DeadlineCase{"Lifted", [](TlsSocket& s) { s.expires_never(); }, true, false},
        // The counter must not hide a deadline that really passes.
        DeadlineCase{"MovedAndPassed", [](TlsSocket& s) { s.expires_after(200ms); }, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::relay
