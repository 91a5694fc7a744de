#include "tls_socket.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

BIO_METHOD* TlsSocket::inbound_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay inbound");
    if (m) {
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      BIO_meth_set_read_ex(m, &TlsSocket::inbound_read);
      BIO_meth_set_ctrl(m, &TlsSocket::inbound_ctrl);
    }
    return m;
  }();
  return method;
}

int TlsSocket::inbound_read(BIO* bio, char* out, std::size_t size, std::size_t* got) {
  BIO_clear_retry_flags(bio);
  *got = 0;
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  if (!core || size == 0) return 0;
  if (core->in_begin < core->in_end) {
    const std::size_t n = std::min(size, core->in_end - core->in_begin);
    std::memcpy(out, core->in.data() + core->in_begin, n);
    core->in_begin += n;
    *got = n;
    return 1;
  }
  if (core->in_eof) return 0;
  if (core->drained) {
    // Empty since the last look; the wait's own read finds what comes.
    BIO_set_retry_read(bio);
    return 0;
  }
  const int fd = static_cast<int>(core->socket.native_handle());
  for (;;) {
    const ssize_t r = ::recv(fd, out, std::min<std::size_t>(size, INT_MAX), 0);
    if (r > 0) {
      core->drained = static_cast<std::size_t>(r) < size;
      *got = static_cast<std::size_t>(r);
      return 1;
    }
    if (r == 0) {
      core->in_eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      core->drained = true;
      errno = 0;
      BIO_set_retry_read(bio);
    }
    return 0;  // errno says why; the step reports it
  }
}

long TlsSocket::inbound_ctrl(BIO* bio, int cmd, long, void*) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return core && core->in_eof && core->in_begin == core->in_end ? 1 : 0;
    case BIO_CTRL_PENDING:
      return core ? static_cast<long>(core->in_end - core->in_begin) : 0;
    default:
      return 0;
  }
}

bool TlsSocket::attach_inbound(Core& core) {
  BIO_METHOD* method = inbound_method();
  if (!method) return false;
  BIO* bio = BIO_new(method);
  if (!bio) return false;
  BIO_set_data(bio, &core);
  SSL_set0_rbio(core.ssl, bio);  // the socket BIO stays for writing
  return true;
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
  core_ = std::make_shared<Core>(std::move(socket), ssl);
  if (ssl && !attach_inbound(*core_)) {
    SSL_free(ssl);
    core_->ssl = nullptr;
  }
  ERR_clear_error();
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
  const std::uint64_t generation = ++c.deadline_generation;
  c.deadline->expires_after(d);
  c.deadline->async_wait([weak = std::weak_ptr<Core>(core_), generation](const error_code& ec) {
    if (ec) return;  // cancelled
    if (const auto core = weak.lock()) {
      // Expired, but maybe queued before the deadline moved or was lifted.
      if (core->deadline_generation != generation) return;
      core->timed_out = true;
      error_code ignored;
      core->socket.cancel(ignored);
    }
  });
}

void TlsSocket::expires_never() {
  Core& c = *core_;
  c.timed_out = false;
  ++c.deadline_generation;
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
  core->in = old->in;
  core->in_begin = old->in_begin;
  core->in_end = old->in_end;
  core->drained = old->drained;
  core->in_eof = old->in_eof;
  if (core->ssl) BIO_set_data(SSL_get_rbio(core->ssl), core.get());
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
      std::size_t got = 0;
      r = read_some(ssl, static_cast<char*>(data), size, got);
      if (got > 0) return {Step::Next::Done, {}, got};
      break;
    }
    case Kind::Write: {
      if (size == 0) return {Step::Next::Done, {}, 0};
      std::size_t got = 0;
      r = write_some(ssl, static_cast<const char*>(data), size, got);
      if (got > 0) return {Step::Next::Done, {}, got};
      break;
    }
    case Kind::Shutdown:
      r = SSL_shutdown(ssl);
      // 0: our close went out; the second call waits for the client's.
      if (r == 0) r = SSL_shutdown(ssl);
      if (r == 1) return {Step::Next::Done, {}, 0};
      break;
  }
  const Step s = what_next(ssl, r, errno);
  // The queue is per thread and shared by every connection on it; what is
  // left would be read as the next call's failure.
  ERR_clear_error();
  return s;
}

int TlsSocket::read_some(SSL* ssl, char* p, std::size_t size, std::size_t& got) {
  // Everything already decrypted or buffered goes in one piece; a recv
  // that would only say "nothing more" is left to the next read.
  for (;;) {
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, p + got, std::min<std::size_t>(size - got, INT_MAX), &n);
    if (r != 1) {
      if (got > 0) ERR_clear_error();
      return r;
    }
    got += n;
    if (got == size || !SSL_has_pending(ssl)) return r;
  }
}

int TlsSocket::write_some(SSL* ssl, const char* p, std::size_t size, std::size_t& got) {
  for (;;) {
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl, p + got, std::min<std::size_t>(size - got, INT_MAX), &n);
    if (r != 1) {
      if (got > 0) ERR_clear_error();
      return r;
    }
    got += n;
    if (got == size) return r;
  }
}

TlsSocket::Step TlsSocket::what_next(SSL* ssl, int r, int saved_errno) {
  Step s{Step::Next::Done, {}, 0};
  switch (SSL_get_error(ssl, r)) {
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
  return s;
}

}  // namespace qb::relay
