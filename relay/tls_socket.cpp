#include "tls_socket.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace qb::relay {

namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

}  // namespace

TlsSocket::Core::~Core() {
  if (ssl) SSL_free(ssl);  // the descriptor is the socket's to close
}

TlsSocket::TlsSocket(tcp::socket socket, SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (ssl) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec || SSL_set_fd(ssl, static_cast<int>(socket.native_handle())) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  if (ssl) {
    SSL_set_accept_state(ssl);
    // A write may end after some records (the caller goes on with the
    // rest), and a retried write may come from a buffer that moved.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One recv takes in as many records as the buffer holds, not a record
    // header and its body apart.
    SSL_set_read_ahead(ssl, 1);
  }
  ERR_clear_error();
  core_ = std::make_shared<Core>(std::move(socket), ssl);
}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept = default;

TlsSocket::~TlsSocket() = default;

error_code TlsSocket::timeout_error() {
  return boost::beast::error::timeout;
}

void TlsSocket::expires_after(std::chrono::steady_clock::duration d) {
  Core& c = *core_;
  if (!c.deadline) c.deadline = std::make_unique<net::steady_timer>(c.socket.get_executor());
  c.timed_out = false;
  c.deadline->expires_after(d);
  c.deadline->async_wait([weak = std::weak_ptr<Core>(core_)](const error_code& ec) {
    if (ec) return;  // moved on or cancelled
    if (const auto core = weak.lock()) {
      core->timed_out = true;
      error_code ignored;
      core->socket.cancel(ignored);
    }
  });
}

void TlsSocket::expires_never() {
  Core& c = *core_;
  c.timed_out = false;
  if (c.deadline) c.deadline->cancel();
}

void TlsSocket::close() {
  error_code ignored;
  core_->socket.close(ignored);
}

TlsSocket TlsSocket::rehome(net::io_context& loop, error_code& ec) && {
  const std::shared_ptr<Core> old = std::move(core_);
  // A deadline handler still queued on the old loop finds its core gone.
  old->deadline.reset();
  const tcp::endpoint local = old->socket.local_endpoint(ec);
  tcp::socket moved(loop);
  if (!ec) {
    const int fd = old->socket.release(ec);
    if (!ec) {
      moved.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (!ec) moved.non_blocking(true, ec);
  auto core = std::make_shared<Core>(std::move(moved), std::exchange(old->ssl, nullptr));
  core->unread = std::move(old->unread);
  if (ec) {
    error_code ignored;
    core->socket.close(ignored);
  }
  return TlsSocket(std::move(core));
}

TlsSocket::Step TlsSocket::step(Core& core, Kind kind, void* data, std::size_t size) {
  SSL* ssl = core.ssl;
  errno = 0;  // SSL_ERROR_SYSCALL without errno is the client's abrupt end
  int r = 0;
  std::size_t got = 0;
  switch (kind) {
    case Kind::Handshake:
      r = SSL_do_handshake(ssl);
      if (r == 1) return {Step::Next::Done, {}, 0};
      break;
    case Kind::Read: {
      if (size == 0) return {Step::Next::Done, {}, 0};
      if (!core.unread.empty()) {
        const std::size_t n = std::min(size, core.unread.size());
        std::memcpy(data, core.unread.data(), n);
        core.unread.erase(0, n);
        return {Step::Next::Done, {}, n};
      }
      auto* p = static_cast<char*>(data);
      // Everything already decrypted or buffered goes in one piece; a recv
      // that would only say "nothing more" is left to the next read.
      for (;;) {
        std::size_t n = 0;
        r = SSL_read_ex(ssl, p + got, std::min<std::size_t>(size - got, INT_MAX), &n);
        if (r != 1) break;
        got += n;
        if (got == size || !SSL_has_pending(ssl)) return {Step::Next::Done, {}, got};
      }
      if (got > 0) {
        ERR_clear_error();
        return {Step::Next::Done, {}, got};
      }
      break;
    }
    case Kind::Write: {
      if (size == 0) return {Step::Next::Done, {}, 0};
      const auto* p = static_cast<const char*>(data);
      for (;;) {
        std::size_t n = 0;
        r = SSL_write_ex(ssl, p + got, std::min<std::size_t>(size - got, INT_MAX), &n);
        if (r != 1) break;
        got += n;
        if (got == size) return {Step::Next::Done, {}, got};
      }
      if (got > 0) {
        ERR_clear_error();
        return {Step::Next::Done, {}, got};
      }
      break;
    }
    case Kind::Shutdown:
      r = SSL_shutdown(ssl);
      // 0: our close went out; the second call waits for the client's.
      if (r == 0) r = SSL_shutdown(ssl);
      if (r == 1) return {Step::Next::Done, {}, 0};
      break;
  }
  const int saved_errno = errno;
  const int err = SSL_get_error(ssl, r);
  Step s{Step::Next::Done, {}, 0};
  switch (err) {
    case SSL_ERROR_WANT_READ:
      s.next = Step::Next::WaitRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      s.next = Step::Next::WaitWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      s.ec = net::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (const unsigned long e = ERR_get_error(); e != 0) {
        s.ec = error_code(static_cast<int>(e), net::error::get_ssl_category());
      } else if (saved_errno != 0) {
        s.ec = error_code(saved_errno, boost::system::system_category());
      } else {
        s.ec = net::ssl::error::stream_truncated;
      }
      break;
    default: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        s.ec = net::ssl::error::stream_truncated;
      } else {
        s.ec = error_code(static_cast<int>(e), net::error::get_ssl_category());
      }
      break;
    }
  }
  // The queue is per thread and shared by every connection on it; what is
  // left would be read as the next call's failure.
  ERR_clear_error();
  return s;
}

}  // namespace qb::relay
