// A TLS server connection of our own over OpenSSL, driven reactor-style: the
// socket is non-blocking, OpenSSL writes it directly and reads it through a
// thin BIO of ours, and an operation that OpenSSL cannot finish now waits for
// the socket to become readable or writable.
//
// Waiting to read is a small read, not a readiness wait: Asio re-registers
// a descriptor with epoll (EPOLL_CTL_MOD) for every async_wait, while a read
// it may try at once is queued on the registration it already has. The
// bytes that read brings are handed to OpenSSL first; past them the BIO
// reads the socket itself, and it knows when the socket was left empty, so
// the next wait starts without a system call. Since its state is the descriptor
// and the SSL object alone, a connection can move to another event loop
// between operations (rehome), which lets both sockets of a channel share
// one loop. Included by server.cpp and ws_session.cpp only (through net.hpp).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qb::relay {

class TlsSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // Takes over an accepted socket for a server-side TLS connection; ok() is
  // false when OpenSSL could not make one.
  TlsSocket(tcp::socket socket, SSL_CTX* ctx);
  TlsSocket(TlsSocket&&) noexcept;
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket();

  bool ok() const { return core_ && core_->ssl != nullptr; }
  executor_type get_executor() noexcept { return core_->socket.get_executor(); }
  tcp::socket& socket() noexcept { return core_->socket; }
  SSL* native_handle() noexcept { return core_->ssl; }

  // Every later operation fails with beast::error::timeout once `d` has
  // passed (a pending one is cancelled), until the next call.
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();

  // Bytes read from the socket by an earlier reader (an HTTP parser's
  // buffer), handed out before anything TLS reads next.
  void unread(std::string_view bytes) { core_->unread.append(bytes); }

  // The same connection on `loop`: descriptor, TLS state and unread bytes.
  // No operation may be pending and no deadline set. On failure (the
  // descriptor cannot be registered there) `ec` is set and the connection
  // is closed.
  TlsSocket rehome(boost::asio::io_context& loop, error_code& ec) &&;

  // Closes the descriptor; pending operations end with operation_aborted.
  void close();

  template <class Token>
  auto async_handshake(Token&& token) {
    return run_op(Kind::Handshake, nullptr, 0, std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer as much as is ready, at least one
  // byte.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return run_op(Kind::Read, b.data(), b.size(), std::forward<Token>(token));
    }
    return run_op(Kind::Read, nullptr, 0, std::forward<Token>(token));
  }

  // Writes as much of the buffers as the socket takes now, at least one
  // byte. Several buffers are joined first, so an HTTP head and its body
  // make one record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto begin = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    std::size_t pieces = 0;
    boost::asio::const_buffer only;
    for (auto it = begin; it != end; ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      ++pieces;
      only = b;
    }
    if (pieces <= 1)
      return run_op(Kind::Write, only.data(), only.size(), std::forward<Token>(token));
    std::string& joined = core_->joined;
    joined.clear();
    for (auto it = begin; it != end; ++it) {
      const boost::asio::const_buffer b(*it);
      joined.append(static_cast<const char*>(b.data()), b.size());
    }
    return run_op(Kind::Write, joined.data(), joined.size(), std::forward<Token>(token));
  }

  // Sends the TLS close and waits for the client's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run_op(Kind::Shutdown, nullptr, 0, std::forward<Token>(token));
  }

  // Lets Beast's get_lowest_layer reach the TCP socket.
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;
  tcp::socket& next_layer() noexcept { return core_->socket; }

 private:
  enum class Kind { Handshake, Read, Write, Shutdown };

  // What the read that ends a wait takes in: a few frames, and small enough
  // for every idle connection to hold one.
  static constexpr std::size_t kWaitReadBytes = 2048;

  struct Core {
    Core(tcp::socket s, SSL* h) : socket(std::move(s)), ssl(h) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core();
    tcp::socket socket;
    SSL* ssl;
    std::string unread;
    std::string joined;  // a write's buffers in one piece
    std::unique_ptr<boost::asio::steady_timer> deadline;
    // Which deadline is current: an expiry already queued when the deadline
    // moved completes without an error, and must not count.
    std::uint64_t deadline_generation = 0;
    bool timed_out = false;
    // Ciphertext from the read that ended the last wait, not yet taken by
    // OpenSSL: [in_begin, in_end) of `in`.
    std::array<char, kWaitReadBytes> in{};
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    // The last read of the socket found it empty (it came back short or
    // would block), so nothing more arrives without a new epoll event.
    bool drained = false;
    bool in_eof = false;  // the client closed its side
  };

  // OpenSSL's read side: `in` first, then the socket.
  static int inbound_read(BIO* bio, char* out, std::size_t size, std::size_t* got);
  static long inbound_ctrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* inbound_method();
  static bool attach_inbound(Core& core);

  // One step of an operation: what OpenSSL says to do next.
  struct Step {
    enum class Next { Done, WaitRead, WaitWrite } next;
    error_code ec;
    std::size_t n = 0;
  };
  static Step step(Core& core, Kind kind, void* data, std::size_t size);
  // SSL_read_ex / SSL_write_ex as long as they go on; `got` counts the
  // bytes, the result is the last call's.
  static int read_some(SSL* ssl, char* p, std::size_t size, std::size_t& got);
  static int write_some(SSL* ssl, const char* p, std::size_t size, std::size_t& got);
  // What OpenSSL's failed call `r` asks for: a wait, or the error.
  static Step what_next(SSL* ssl, int r, int saved_errno);

  template <class Token>
  auto run_op(Kind kind, const void* data, std::size_t size, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        Op(core_.get(), kind, const_cast<void*>(data), size), token, core_->socket);
  }

  struct Op {
    Op(Core* c, Kind k, void* d, std::size_t n) : core(c), kind(k), data(d), size(n) {}
    Core* core;
    Kind kind;
    void* data;
    std::size_t size;
    bool waited = false;
    bool filling = false;  // the wait in progress is a read into core->in
    bool finishing = false;
    error_code result;
    std::size_t done = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (finishing) {
        self.complete(result, done);
        return;
      }
      if (filling) {
        filling = false;
        if (!ec) {
          core->in_begin = 0;
          core->in_end = n;
          core->drained = n < core->in.size();
        } else if (ec == boost::asio::error::eof) {
          // OpenSSL tells a close_notify from a cut connection.
          core->in_eof = true;
          ec = {};
        }
      }
      if (ec) return finish(self, core->timed_out ? timeout_error() : ec, 0);
      if (core->timed_out) return finish(self, timeout_error(), 0);
      const Step s = step(*core, kind, data, size);
      switch (s.next) {
        case Step::Next::WaitRead:
          waited = true;
          filling = true;
          core->socket.async_read_some(boost::asio::buffer(core->in), std::move(self));
          return;
        case Step::Next::WaitWrite:
          waited = true;
          core->socket.async_wait(tcp::socket::wait_write, std::move(self));
          return;
        case Step::Next::Done:
          return finish(self, s.ec, s.n);
      }
    }

    // An operation that ends without having waited completes through the
    // loop, never inside the call that started it.
    template <class Self>
    void finish(Self& self, error_code ec, std::size_t n) {
      if (waited) {
        self.complete(ec, n);
        return;
      }
      finishing = true;
      result = ec;
      done = n;
      boost::asio::post(std::move(self));
    }
  };

  static error_code timeout_error();

  explicit TlsSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
};

}  // namespace qb::relay
