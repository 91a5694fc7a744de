/*
 * Supports integration tests that run a relay executable and talk to it over TLS on loopback. A
 * throwaway PKI is built once per test program with the openssl command-line tool. RelayProcess
 * spawns the relay with that chain and learns its port from the relay's log. The HTTPS requester,
 * the WebSocket client and the raw TLS client all share one io_context owned by ClientLoop, and
 * nothing runs except inside run_until. Each client starts asynchronous steps whose handlers
 * capture locals by reference, then pumps the loop until a completion flag is set; on timeout it
 * closes the socket and pumps briefly again so those handlers can finish. Helpers at the end build
 * and parse raw WebSocket frames and format bytes for test messages.
 */
#include "relay_harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/process.hpp"

extern char** environ;

namespace qb::relay::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Prepends the program name and runs the command with a 30-second limit. A start failure or a
// nonzero exit becomes a runtime_error naming the subcommand and carrying the process's stderr or
// error text.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto out = qb::run_process(argv, std::chrono::seconds(30));
  if (!out || out->exit_code != 0) {
    throw std::runtime_error("openssl " + args.front() +
                             " failed: " + (out ? out->err : out.error()));
  }
}

using qb::test::read_file;

// Makes two self-signed P-256 CAs, then a localhost server key and certificate signed by the first
// CA. The second CA signs nothing, so a client trusting it must fail verification against the
// relay. Keys are written unencrypted (-nodes), so the relay can load them without a passphrase,
// and certificates are valid for 2 days.
TestPki make_pki(const std::filesystem::path& dir) {
  const auto p = [&](const char* name) { return (dir / name).string(); };
  const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  const auto make_ca = [&](const char* key, const char* cert, const char* cn) {
    std::vector<std::string> args{"req", "-x509"};
    args.insert(args.end(), ec_key.begin(), ec_key.end());
    // These extensions mark the certificate as a CA allowed to sign certificates and CRLs, which
    // verification of the server certificate requires.
    args.insert(args.end(),
                {"-keyout", p(key), "-out", p(cert), "-days", "2", "-subj",
                 std::string("/CN=") + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(args);
  };
  make_ca("ca.key", "ca.pem", "quillBOARD relay test CA");
  make_ca("other-ca.key", "other-ca.pem", "unrelated test CA");

  std::vector<std::string> csr{"req"};
  csr.insert(csr.end(), ec_key.begin(), ec_key.end());
  csr.insert(csr.end(),
             {"-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"});
  openssl(csr);
  {
    // The block ends the stream so the file is flushed and closed before openssl reads it below.
    std::ofstream ext(p("server.ext"));
    // The SAN covers the DNS name checked by host_name_verification on the clients and also the
    // loopback IP they connect to.
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // -CAcreateserial writes a serial file into the same directory, so no prior serial state is
  // needed.
  openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
           "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")});
  {
    // The leaf comes first and the CA second, the order in which a server presents its chain.
    std::ofstream chain(p("chain.pem"), std::ios::binary);
    chain << read_file(p("server.pem")) << read_file(p("ca.pem"));
  }
  // The fields are given in aggregate order: trusted CA, chain, server key, unrelated CA.
  return TestPki{p("ca.pem"), p("chain.pem"), p("server.key"), p("other-ca.pem")};
}

// The PKI folder goes when the test program ends.
struct PkiHolder {
  qb::test::TempDir dir;
  // Members initialize in declaration order, so the temporary directory exists before make_pki
  // writes into it.
  TestPki pki = make_pki(dir.path());
};

}  // namespace

const TestPki& TestPki::get() {
  // The function-local static builds the PKI on the first call only, with thread-safe
  // initialization, and destroys it and its directory at program exit.
  static const PkiHolder holder;
  return holder.pki;
}

// ---------------------------------------------------------------------------

RelayProcess::RelayProcess(const std::vector<std::string>& extra_args, std::uint16_t port) {
  const TestPki& pki = TestPki::get();
  // The fixed flags come first and extra_args are appended after them. The port actually used is
  // read back from the log below, not taken from this argument.
  std::vector<std::string> args{QB_RELAY_BIN,
                                "--cert",
                                pki.chain_file.string(),
                                "--key",
                                pki.key_file.string(),
                                "--listen",
                                "127.0.0.1:" + std::to_string(port),
                                "--public-origin",
                                kOrigin,
                                "--threads",
                                "2"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay alive through posix_spawn; exec
  // requires the trailing nullptr.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log_path = (dir_.path() / "relay.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is opened on relay.log, truncated, with mode 0600.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // stderr is duplicated onto the same descriptor, so both streams end up in the file that log()
  // reads.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn does no PATH search, so argv[0] must be a usable path. rc is an error number, not
  // errno.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);

  static const std::regex kListening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::smatch m;
    const std::string text = log();
    if (std::regex_search(text, m, kListening)) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
      return;
    }
    int status = 0;
    // WNOHANG reaps the child only if it has already exited. The log text is put into the error so
    // the test output shows why.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the relay ended at start: " + text);
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the relay did not report its port: " + log());
}

// Sends SIGTERM and polls every 5 ms for up to 5 s. After that it sends SIGKILL and waits
// blocking, so the child is always reaped. A waitpid error (-1) also ends the loop.
RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
}

// Rereads the whole file on every call, so each result includes everything written so far.
std::string RelayProcess::log() const {
  return read_file(dir_.path() / "relay.log");
}

// ---------------------------------------------------------------------------

struct ClientLoop::Impl {
  // Only run_until drives this io_context, so every handler runs on the thread that calls into the
  // clients.
  net::io_context ioc;
  // Two client contexts, one trusting the signing CA and one trusting the unrelated CA, let tests
  // choose success or certificate failure through Trust.
  ssl::context test_ca{ssl::context::tls_client};
  ssl::context other_ca{ssl::context::tls_client};

  Impl() {
    const TestPki& pki = TestPki::get();
    test_ca.load_verify_file(pki.ca_file.string());
    test_ca.set_verify_mode(ssl::verify_peer);
    other_ca.load_verify_file(pki.other_ca_file.string());
    other_ca.set_verify_mode(ssl::verify_peer);
  }

  ssl::context& context(Trust trust) { return trust == Trust::TestCa ? test_ca : other_ca; }
};

ClientLoop::ClientLoop() : impl_(std::make_unique<Impl>()) {}
ClientLoop::~ClientLoop() = default;

// done is checked before each step, so a predicate that is already true returns true at once.
// run_one_for runs at most one handler and waits at most 20 ms, so the predicate is rechecked
// often. The context stops when it runs out of work, so it is restarted each round. When nothing
// ran and the context stopped, a 1 ms sleep keeps the loop from spinning. Returns false only when
// the deadline passes with done still false.
bool ClientLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (impl_->ioc.stopped()) impl_->ioc.restart();
    const std::size_t ran = impl_->ioc.run_one_for(std::min<Clock::duration>(deadline - now, 20ms));
    if (ran == 0 && impl_->ioc.stopped()) std::this_thread::sleep_for(1ms);
  }
  return true;
}

namespace {

constexpr const char* kHost = "localhost";

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Sends SNI for localhost and checks the peer certificate's names against localhost; the server
// certificate's SAN satisfies this.
void prepare_tls(TlsStream& stream) {
  SSL_set_tlsext_host_name(stream.native_handle(), kHost);
  stream.set_verify_callback(ssl::host_name_verification(kHost));
}

tcp::endpoint loopback(std::uint16_t port) {
  return {net::ip::make_address_v4("127.0.0.1"), port};
}

}  // namespace

// Compares names case-insensitively and returns the first match. An absent header gives an empty
// string, which looks the same as an empty value.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return {};
}

// Runs connect, TLS handshake, write and read as nested handlers, and each failure records its
// stage in reply.error. Because the handlers capture stack locals, the function must pump until
// done. On timeout it closes the socket, which makes the pending operation complete with an error,
// and then waits up to 2 s for that handler.
HttpReply https_request(ClientLoop& loop, std::uint16_t port, const std::string& target,
                        const std::string& method, Trust trust, const HeaderList& headers) {
  ClientLoop::Impl& l = loop.impl();
  TlsStream stream(l.ioc, l.context(trust));
  prepare_tls(stream);
  // 11 means HTTP/1.1. keep_alive(false) asks the server to close after replying.
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, std::string(kHost) + ":" + std::to_string(port));
  req.keep_alive(false);
  // Caller headers are set after Host, so a caller-supplied Host replaces the default one.
  for (const auto& [name, value] : headers) req.set(name, value);
  http::response_parser<http::string_body> parser;
  // Raises the parser's body limit to 64 MiB, so larger bodies fail the read with a parser error.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply carries no body even when it has Content-Length, so the parser is told not to
  // wait for one.
  if (method == "HEAD") parser.skip(true);
  beast::flat_buffer buffer;
  HttpReply reply;
  bool done = false;
  const auto fail = [&](const char* what, beast::error_code ec) {
    reply.error = std::string(what) + ": " + ec.message();
    done = true;
  };

  beast::get_lowest_layer(stream).async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return fail("connect", ec);
    stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
      if (ec) return fail("TLS handshake", ec);
      http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
        if (ec) return fail("write", ec);
        http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
          if (ec) return fail("read", ec);
          // Copies the common fields for convenience and also keeps every header in the order
          // received.
          const auto& res = parser.get();
          reply.status = res.result_int();
          reply.content_type = std::string(res[http::field::content_type]);
          reply.location = std::string(res[http::field::location]);
          reply.etag = std::string(res[http::field::etag]);
          reply.content_encoding = std::string(res[http::field::content_encoding]);
          reply.body = res.body();
          for (const auto& field : res) {
            reply.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
          }
          done = true;
        });
      });
    });
  });
  if (!loop.run_until([&] { return done; })) {
    // The handler that runs after the close calls fail, which may replace this text with that
    // stage's error message.
    reply.error = "timed out";
    beast::get_lowest_layer(stream).close();
    loop.run_until([&] { return done; }, 2s);
  }
  return reply;
}

// ---------------------------------------------------------------------------

struct WsClient::Impl {
  using Ws = websocket::stream<TlsStream, false>;

  // The referenced ClientLoop must outlive the client, because drop and every wait pump it.
  ClientLoop& loop;
  Ws ws;
  beast::flat_buffer read_buffer;
  std::deque<Event> events;
  std::deque<std::string> outgoing;
  bool writing = false;
  bool ended = false;
  std::string write_error;
  // Counts async operations whose handlers still reference this Impl; drop waits for zero before
  // the Impl is destroyed.
  int pending = 0;

  Impl(ClientLoop& l, Trust trust) : loop(l), ws(l.impl().ioc, l.impl().context(trust)) {
    // Accepts messages up to 128 MiB. binary(true) makes every send go out as a binary message.
    ws.read_message_max(128 * 1024 * 1024);
    ws.binary(true);
  }

  // Keeps exactly one read outstanding and rearms after each message. A normal close records the
  // peer's close code, and any other error records its message. Either way, ended stops further
  // reads and further writes.
  void read_next() {
    ++pending;
    ws.async_read(read_buffer, [this](beast::error_code ec, std::size_t) {
      --pending;
      if (ec) {
        if (ec == websocket::error::closed) {
          events.push_back({Event::Kind::Closed, {}, ws.reason().code, {}});
        } else {
          events.push_back({Event::Kind::Failed, {}, 0, ec.message()});
        }
        ended = true;
        return;
      }
      events.push_back({Event::Kind::Message, beast::buffers_to_string(read_buffer.data()), 0, {}});
      // Empties the buffer so the next message is not appended to this one.
      read_buffer.consume(read_buffer.size());
      read_next();
    });
  }

  // Only one write may be in flight, hence the writing flag. The front string stays queued until
  // its write completes, because the buffer points into it. After the first error, writing stops
  // and the unsent strings stay queued.
  void write_next() {
    if (writing || outgoing.empty() || ended || !write_error.empty()) return;
    writing = true;
    ++pending;
    ws.async_write(net::buffer(outgoing.front()), [this](beast::error_code ec, std::size_t) {
      --pending;
      writing = false;
      if (ec) {
        write_error = ec.message();
        return;
      }
      outgoing.pop_front();
      write_next();
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  drop();
}

// Closing the TCP socket aborts outstanding reads and writes. The loop then runs up to 5 s until
// their handlers, counted by pending, have run.
void WsClient::drop() {
  beast::get_lowest_layer(impl_->ws).close();
  impl_->loop.run_until([&] { return impl_->pending == 0; }, 5s);
}

// pending is raised once for the whole connect, TLS and WebSocket handshake chain and lowered at
// whichever step ends it. On a refused upgrade, http_status keeps the server's status, for example
// 403. On a failure or a timeout, the socket is closed and the loop waits for pending to reach
// zero before the Impl is freed and no client is returned.
WsClient::OpenResult WsClient::open(ClientLoop& loop, std::uint16_t port, const std::string& target,
                                    Trust trust) {
  auto impl = std::make_unique<Impl>(loop, trust);
  Impl& c = *impl;
  prepare_tls(c.ws.next_layer());
  OpenResult result;
  websocket::response_type response;
  bool done = false;
  bool opened = false;
  const auto fail = [&](const char* what, beast::error_code ec) {
    result.error = std::string(what) + ": " + ec.message();
    done = true;
  };
  // The Host value sent in the upgrade request, for example "localhost:8443".
  const std::string host = std::string(kHost) + ":" + std::to_string(port);

  ++c.pending;
  beast::get_lowest_layer(c.ws).async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      --c.pending;
      return fail("connect", ec);
    }
    c.ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
      if (ec) {
        --c.pending;
        return fail("TLS handshake", ec);
      }
      c.ws.async_handshake(response, host, target, [&](beast::error_code ec) {
        --c.pending;
        if (ec) {
          result.http_status = response.result_int();
          return fail("WebSocket opening", ec);
        }
        opened = true;
        done = true;
      });
    });
  });
  if (!loop.run_until([&] { return done; })) {
    beast::get_lowest_layer(c.ws).close();
    loop.run_until([&] { return c.pending == 0; }, 2s);
    result.error = "timed out";
    return result;
  }
  if (!opened) {
    beast::get_lowest_layer(c.ws).close();
    loop.run_until([&] { return c.pending == 0; }, 2s);
    return result;
  }
  // Reading starts before the client is handed out, so incoming messages queue in events even
  // before next is first called.
  c.read_next();
  result.client.reset(new WsClient(std::move(impl)));
  return result;
}

// Queues the data and starts a write if none is in flight. The bytes go out only while the loop
// runs, as in flush or next.
void WsClient::send(std::string data) {
  impl_->outgoing.push_back(std::move(data));
  impl_->write_next();
}

// Returns true only when the queue has emptied in time. A write error, an ended connection or a
// timeout gives false.
bool WsClient::flush(std::chrono::milliseconds timeout) {
  return impl_->loop.run_until(
             [&] { return impl_->outgoing.empty() || !impl_->write_error.empty() || impl_->ended; },
             timeout) &&
         impl_->outgoing.empty();
}

// Pumps until an event is queued and returns nullopt on timeout. After a Closed or Failed event no
// further events arrive, because reading stops.
std::optional<WsClient::Event> WsClient::next(std::chrono::milliseconds timeout) {
  if (!impl_->loop.run_until([&] { return !impl_->events.empty(); }, timeout)) return std::nullopt;
  Event e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

// This is the number of queued events, not the Impl's counter of outstanding operations.
std::size_t WsClient::pending() const {
  return impl_->events.size();
}

// ---------------------------------------------------------------------------

struct RawTlsClient::Impl {
  ClientLoop& loop;
  TlsStream stream;
  std::string received;
  // A 16 KiB buffer reused by every read, whose bytes are copied into received.
  std::array<char, 16384> chunk{};
  bool reading = false;
  bool ended = false;

  Impl(ClientLoop& l) : loop(l), stream(l.impl().ioc, l.impl().context(Trust::TestCa)) {}

  // Reads repeatedly and appends everything to received. Any error, including the peer closing,
  // sets ended and stops reading.
  void read_next() {
    if (reading || ended) return;
    reading = true;
    stream.async_read_some(net::buffer(chunk), [this](beast::error_code ec, std::size_t n) {
      reading = false;
      if (ec) {
        ended = true;
        return;
      }
      received.append(chunk.data(), n);
      read_next();
    });
  }
};

RawTlsClient::RawTlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing aborts the outstanding read; the loop then runs up to 5 s until its handler clears
// reading.
RawTlsClient::~RawTlsClient() {
  beast::get_lowest_layer(impl_->stream).close();
  impl_->loop.run_until([&] { return !impl_->reading; }, 5s);
}

// Always trusts the signing CA. Returns nullptr if connect or the handshake fails or times out;
// after a connect failure, done is already set, so the second wait returns at once.
std::unique_ptr<RawTlsClient> RawTlsClient::open(ClientLoop& loop, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(loop);
  Impl& c = *impl;
  prepare_tls(c.stream);
  bool done = false;
  bool ok = false;
  beast::get_lowest_layer(c.stream).async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      done = true;
      return;
    }
    c.stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
      ok = !ec;
      done = true;
    });
  });
  if (!loop.run_until([&] { return done; }) || !ok) {
    beast::get_lowest_layer(c.stream).close();
    loop.run_until([&] { return done; }, 2s);
    return nullptr;
  }
  c.read_next();
  return std::unique_ptr<RawTlsClient>(new RawTlsClient(std::move(impl)));
}

// Writes all of data and pumps until the write completes. Returns false on a write error or a
// timeout.
bool RawTlsClient::send(const std::string& data) {
  bool done = false;
  bool ok = false;
  net::async_write(impl_->stream, net::buffer(data), [&](beast::error_code ec, std::size_t) {
    ok = !ec;
    done = true;
  });
  return impl_->loop.run_until([&] { return done; }) && ok;
}

// Stops when the predicate holds or the stream has ended. The predicate is then rechecked on what
// arrived, so a match that came just before a close still counts.
bool RawTlsClient::read_until(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds timeout) {
  impl_->loop.run_until([&] { return done(impl_->received) || impl_->ended; }, timeout);
  return done(impl_->received);
}

const std::string& RawTlsClient::received() const {
  return impl_->received;
}

// A minimal upgrade request with a fixed key and no Origin header. The server's reply bytes then
// show up in RawTlsClient's received text.
std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// first is the whole first header byte (FIN, RSV bits and opcode), for example 0x81 for a final
// text frame. Lengths under 126 fit in one byte, up to 65535 take marker 126 plus 2 big-endian
// bytes, and larger take 127 plus 8 bytes: a 300-byte payload gives 0x7E 0x01 0x2C. Masking uses a
// fixed key and XORs byte i with key[i % 4]. Unmasked frames let tests send what a server should
// reject.
std::string client_frame(int first, const std::string& payload, bool masked) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  const unsigned char key[4] = {0x12, 0x9a, 0x5c, 0xe7};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return f;
}

// Skips the HTTP reply up to the blank line, then parses whole frames and stops at the first
// incomplete one. The mask bit is masked off and no masking key is read. For example, 0x88 0x02
// 0x03 0xE8 yields opcode 8 with a 2-byte payload.
std::vector<ServerFrame> server_frames(const std::string& received) {
  std::vector<ServerFrame> frames;
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return frames;
  at += 4;
  for (;;) {
    if (received.size() < at + 2) break;
    const auto b0 = static_cast<unsigned char>(received[at]);
    std::uint64_t len = static_cast<unsigned char>(received[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (received.size() < at + 4) break;
      len = (std::uint64_t{static_cast<unsigned char>(received[at + 2])} << 8) |
            static_cast<unsigned char>(received[at + 3]);
      head = 4;
    } else if (len == 127) {
      if (received.size() < at + 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i)
        len = (len << 8) | static_cast<unsigned char>(received[at + 2 + i]);
      head = 10;
    }
    if (received.size() < at + head + len) break;
    frames.push_back({b0 & 0x0f, received.substr(at + head, static_cast<std::size_t>(len))});
    at += head + static_cast<std::size_t>(len);
  }
  return frames;
}

// Each value is truncated to a char, so {0x81, 0x00} gives a two-byte string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Gives lowercase hex for at most the first 64 bytes and notes the total size when longer: "AB"
// gives "4142".
std::string hex_of(const std::string& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : data.substr(0, 64)) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  if (data.size() > 64) out += "...(" + std::to_string(data.size()) + " bytes)";
  return out;
}

}  // namespace qb::relay::test
