// The phone's side of the protocol for whole-process tests and benchmarks,
// with its own crypto (phone_crypto.hpp). Modes:
//
//   phone_sim make-pki DIR NAME...
//       Writes ca.pem, cert.pem and key.pem for the names (DNS names or IPv4
//       addresses) into DIR.
//   phone_sim run --ca FILE --url wss://HOST:PORT/PATH?QUERY --token TOKEN
//   phone_sim run --url ws://HOST:PORT/PATH?QUERY --token TOKEN
//       Opens the phone socket (the certificate verified against FILE only;
//       ws:// is plain, as the LAN listener speaks),
//       answers the PC's HELLO with its own, echoes SEQ probes, and reports
//       every frame as one JSON line on standard output. Reads one JSON
//       command per line on standard input:
//         {"cmd":"send","op":1,"hint":0,"text":"..."}   (or "hex" for the payload;
//                                                         "repeat":N sends it N times over)
//         {"cmd":"raw","hex":"0701"}                     a frame as it is
//         {"cmd":"echo-bench","count":10000,"size":64}   ECHO round trips
//         {"cmd":"pause"}    stop reading the socket (a phone in the
//                            background), also in the middle of a message:
//                            what comes waits in the buffers
//         {"cmd":"resume"}   read again
//         {"cmd":"close"}
//   phone_sim echo-server --cert FILE --key FILE [--listen IP]
//   phone_sim echo-server --listen IP
//       A bare WebSocket echo server on IP (127.0.0.1 by default), TLS when
//       given a certificate, else plain (the benchmarks' floor); prints
//       {"event":"listening","port":N}.
//   phone_sim floor-bench --ca FILE --url wss://127.0.0.1:PORT/ --count N --size S
//   phone_sim floor-bench --url ws://IP:PORT/ --count N --size S
//       Round trips of S-byte ECHO frames against the echo server, each
//       sealed before it goes and opened when it comes back, as `run` does.
//   phone_sim raw-echo --ca FILE --url wss://HOST/channel?id=ID&token=TOKEN
//       Sits on the computer's side of a relay channel and sends every binary
//       message back unchanged, Control frames of the relay excepted: with
//       floor-bench on the phone's side it times the relay alone.
//
// Events: open, control {op,hex}, session, secure {op,hint,size,sha256,text,hex}
// (text and hex only for payloads up to 1 MiB), paused, resumed,
// undecryptable {hex}, closed {code,reason}, error {message}, bench {...}.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <sodium.h>

#include "phone_crypto.hpp"
#include "test_pki.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using json = nlohmann::json;
namespace ps = qb::phone_sim;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

void emit(const json& event) {
  std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string hex(ps::View bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string sha256_hex(ps::View bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex(ps::View(digest.data(), digest.size()));
}

// Payloads above this are reported by size and digest alone, so that a
// whole history list does not become a line of tens of megabytes.
constexpr std::size_t kMaxReportedPayload = 1024 * 1024;

// What one read takes from a message.
constexpr std::size_t kReadPiece = 64 * 1024;

ps::Bytes from_hex(const std::string& text) {
  ps::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Url {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;
};

std::optional<Url> parse_url(const std::string& url) {
  Url u;
  std::string rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    u.tls = false;
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  u.host = colon == std::string::npos ? authority : authority.substr(0, colon);
  u.port = colon == std::string::npos ? (u.tls ? "443" : "80") : authority.substr(colon + 1);
  return u;
}

std::optional<std::string> arg(int argc, char** argv, std::string_view name) {
  for (int i = 0; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::string(argv[i + 1]);
  }
  return std::nullopt;
}

bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Opens a verified TLS WebSocket to `u`.
net::awaitable<std::unique_ptr<Ws>> connect(ssl::context& tls, const Url& u) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(u.host, u.port, net::use_awaitable);
  auto ws = std::make_unique<Ws>(ex, tls);
  SSL* ssl = ws->next_layer().native_handle();
  if (is_ip(u.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, const_cast<char*>(u.host.c_str()));
    SSL_set1_host(ssl, u.host.c_str());
  }
  co_await beast::get_lowest_layer(*ws).async_connect(results, net::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  co_await ws->next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
  const std::string host = u.host + ":" + u.port;
  co_await ws->async_handshake(host, u.target, net::use_awaitable);
  ws->binary(true);
  ws->read_message_max(64 * 1024 * 1024);
  co_return ws;
}

// Opens a plain WebSocket to `u`.
net::awaitable<std::unique_ptr<PlainWs>> connect_plain(const Url& u) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(u.host, u.port, net::use_awaitable);
  auto ws = std::make_unique<PlainWs>(ex);
  co_await beast::get_lowest_layer(*ws).async_connect(results, net::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  co_await ws->async_handshake(u.host + ":" + u.port, u.target, net::use_awaitable);
  ws->binary(true);
  ws->read_message_max(64 * 1024 * 1024);
  co_return ws;
}

// Runs `body` with the socket `u` names: TLS (verified against `ca`) or plain.
template <class Body>
net::awaitable<void> with_socket(const std::optional<std::string>& ca, const Url& u, Body body) {
  if (!u.tls) {
    co_await body(co_await connect_plain(u));
    co_return;
  }
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  tls.load_verify_file(*ca);
  co_await body(co_await connect(tls, u));
}

struct Stats {
  std::vector<double> us;
  json summary() {
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
      return us.empty() ? 0.0
                        : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))];
    };
    return {{"event", "bench"},   {"count", us.size()}, {"p50_us", at(0.50)},
            {"p90_us", at(0.90)}, {"p99_us", at(0.99)}, {"max_us", us.empty() ? 0.0 : us.back()}};
  }
};

// ---------------------------------------------------------------------------
// run: the phone

template <class WsT>
class Phone {
 public:
  Phone(std::unique_ptr<WsT> ws, std::string token)
      : ws_(std::move(ws)), token_(std::move(token)) {}

  net::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    net::steady_timer resume(co_await net::this_coro::executor);
    resume_ = &resume;
    for (;;) {
      while (paused_) {
        resume.expires_at(Clock::time_point::max());
        auto [wec] = co_await resume.async_wait(kTuple);
        (void)wec;
      }
      // A message is read a piece at a time, so that a pause stops the
      // reading within one piece, not at the end of a long message.
      auto [ec, n] = co_await ws_->async_read_some(buffer, kReadPiece, kTuple);
      if (ec) {
        if (ec == websocket::error::closed) {
          emit({{"event", "closed"},
                {"code", ws_->reason().code},
                {"reason", std::string(ws_->reason().reason.data(), ws_->reason().reason.size())}});
        } else {
          emit({{"event", "closed"}, {"code", 0}, {"reason", ec.message()}});
        }
        closed_ = true;
        resume_ = nullptr;
        wake_bench();
        co_return;
      }
      if (!ws_->is_message_done()) continue;
      const auto d = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      ps::Bytes frame(p, p + d.size());
      buffer.clear();
      co_await on_frame(std::move(frame));
    }
  }

  net::awaitable<void> command_loop() {
    net::posix::stream_descriptor in(co_await net::this_coro::executor, ::dup(STDIN_FILENO));
    net::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await net::async_read_until(in, buf, '\n', kTuple);
      if (ec) break;
      std::string line(static_cast<const char*>(buf.data().data()), n);
      buf.consume(n);
      json cmd = json::parse(line, nullptr, false);
      if (!cmd.is_object()) {
        emit({{"event", "error"}, {"message", "not a JSON command"}});
        continue;
      }
      const std::string name = cmd.value("cmd", "");
      if (name == "send") {
        if (!keys_) {
          emit({{"event", "error"}, {"message", "no session yet"}});
          continue;
        }
        ps::Bytes unit = cmd.contains("hex") ? from_hex(cmd["hex"].get<std::string>())
                                             : ps::bytes_of(cmd.value("text", ""));
        const std::size_t repeat = cmd.value("repeat", std::size_t{1});
        ps::Bytes payload;
        payload.reserve(unit.size() * repeat);
        for (std::size_t i = 0; i < repeat; ++i)
          payload.insert(payload.end(), unit.begin(), unit.end());
        co_await write(ps::seal(*keys_, cmd.value("hint", 2), cmd.value("op", 0), payload));
      } else if (name == "raw") {
        co_await write(from_hex(cmd.value("hex", "")));
      } else if (name == "echo-bench") {
        co_await echo_bench(cmd.value("count", 1000), cmd.value("size", 64));
      } else if (name == "pause") {
        paused_ = true;
        emit({{"event", "paused"}});
      } else if (name == "resume") {
        paused_ = false;
        if (resume_) resume_->cancel();
        emit({{"event", "resumed"}});
      } else if (name == "close") {
        auto [cec] = co_await ws_->async_close(websocket::close_code::normal, kTuple);
        (void)cec;
        break;
      } else {
        emit({{"event", "error"}, {"message", "unknown command " + name}});
      }
    }
  }

 private:
  // Frames go out one at a time in call order: a WebSocket takes one write
  // at a time, and the reader (HELLO, SEQ echoes) writes too.
  net::awaitable<void> write(ps::Bytes frame) {
    out_.push_back(std::move(frame));
    if (writing_) co_return;
    writing_ = true;
    while (!out_.empty()) {
      ps::Bytes next = std::move(out_.front());
      out_.pop_front();
      auto [ec, n] = co_await ws_->async_write(net::buffer(next), kTuple);
      if (ec) emit({{"event", "error"}, {"message", "write failed: " + ec.message()}});
    }
    writing_ = false;
  }

  net::awaitable<void> on_frame(ps::Bytes frame) {
    if (!frame.empty() && frame[0] == 0x00 && frame.size() >= 2) {
      if (frame[1] == ps::op::kHello) {
        handshake_.emplace();
        keys_ = handshake_->complete(frame, token_);
        emit({{"event", "control"}, {"op", frame[1]}, {"hex", hex(frame)}});
        if (!keys_) {
          emit({{"event", "error"}, {"message", "the PC's HELLO did not complete a handshake"}});
          co_return;
        }
        co_await write(handshake_->hello_frame());
        emit({{"event", "session"}});
        co_return;
      }
      emit({{"event", "control"}, {"op", frame[1]}, {"hex", hex(frame)}});
      co_return;
    }
    std::optional<ps::Opened> opened;
    if (keys_) opened = ps::open(*keys_, frame);
    if (!opened) {
      emit({{"event", "undecryptable"}, {"hex", hex(frame)}});
      co_return;
    }
    if (bench_active_ && opened->op == ps::op::kEchoReply) {
      bench_reply_ = true;
      wake_bench();
      co_return;
    }
    if (opened->op == ps::op::kSeq) {
      // The page answers each probe with the same number.
      co_await write(ps::seal(*keys_, ps::kHintMeta, ps::op::kSeq, opened->payload));
    }
    json event = {{"event", "secure"},
                  {"op", opened->op},
                  {"hint", opened->hint},
                  {"size", opened->payload.size()},
                  {"sha256", sha256_hex(opened->payload)}};
    if (opened->payload.size() <= kMaxReportedPayload) {
      event["text"] = opened->text();
      event["hex"] = hex(opened->payload);
    }
    emit(event);
  }

  void wake_bench() {
    if (bench_timer_) bench_timer_->cancel();
  }

  net::awaitable<void> echo_bench(int count, int size) {
    if (!keys_) {
      emit({{"event", "error"}, {"message", "no session yet"}});
      co_return;
    }
    net::steady_timer timer(co_await net::this_coro::executor);
    bench_timer_ = &timer;
    bench_active_ = true;
    Stats stats;
    const ps::Bytes payload(static_cast<std::size_t>(size), 0x61);
    for (int i = 0; i < count && !closed_; ++i) {
      bench_reply_ = false;
      const auto t0 = Clock::now();
      co_await write(ps::seal(*keys_, ps::kHintMeta, ps::op::kEcho, payload));
      while (!bench_reply_ && !closed_) {
        timer.expires_after(std::chrono::seconds(10));
        auto [ec] = co_await timer.async_wait(kTuple);
        if (!ec) {
          emit({{"event", "error"}, {"message", "no ECHO_REPLY within 10 s"}});
          bench_active_ = false;
          bench_timer_ = nullptr;
          co_return;
        }
      }
      stats.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    bench_active_ = false;
    bench_timer_ = nullptr;
    emit(stats.summary());
  }

  std::unique_ptr<WsT> ws_;
  std::string token_;
  std::optional<ps::PhoneHandshake> handshake_;
  std::optional<ps::PhoneKeys> keys_;
  bool closed_ = false;
  bool bench_active_ = false;
  bool bench_reply_ = false;
  net::steady_timer* bench_timer_ = nullptr;
  std::deque<ps::Bytes> out_;
  bool writing_ = false;
  bool paused_ = false;
  net::steady_timer* resume_ = nullptr;  // the read loop's, while it runs
};

int run_phone(int argc, char** argv) {
  const auto ca = arg(argc, argv, "--ca");
  const auto url = arg(argc, argv, "--url");
  const auto token = arg(argc, argv, "--token");
  const auto u = url ? parse_url(*url) : std::nullopt;
  if (!u || (u->tls && !ca) || !token) {
    std::fprintf(stderr,
                 "usage: phone_sim run [--ca FILE] --url wss://...|ws://... --token TOKEN\n");
    return 2;
  }
  net::io_context io(1);
  auto main = [&]() -> net::awaitable<void> {
    try {
      co_await with_socket(ca, *u, [&]<class WsT>(std::unique_ptr<WsT> ws) -> net::awaitable<void> {
        emit({{"event", "open"}});
        // Owned here until the command loop ends; the read loop stops with the io_context.
        auto phone = std::make_shared<Phone<WsT>>(std::move(ws), *token);
        net::co_spawn(
            io, [phone]() { return phone->read_loop(); }, net::detached);
        co_await phone->command_loop();
      });
    } catch (const std::exception& e) {
      emit({{"event", "error"}, {"message", e.what()}});
    }
    io.stop();
  };
  net::co_spawn(io, main(), net::detached);
  io.run();
  return 0;
}

// ---------------------------------------------------------------------------
// echo-server and floor-bench: the bare WebSocket floor

// A sealed frame's bytes beyond its payload: version and hint, the nonce,
// the tag and the op byte.
constexpr int kSealedFrameOverhead = 2 + 24 + 16 + 1;

template <class WsT>
net::awaitable<void> echo_messages(WsT& ws) {
  auto [ac] = co_await ws.async_accept(kTuple);
  if (ac) co_return;
  ws.binary(true);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    auto [wec, wn] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
    buffer.clear();
  }
}

net::awaitable<void> echo_session(tcp::socket socket, ssl::context* tls) {
  socket.set_option(tcp::no_delay(true));
  if (tls == nullptr) {
    PlainWs ws(std::move(socket));
    co_await echo_messages(ws);
    co_return;
  }
  Ws ws(std::move(socket), *tls);
  auto [hs] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
  if (hs) co_return;
  co_await echo_messages(ws);
}

int run_echo_server(int argc, char** argv) {
  const auto cert = arg(argc, argv, "--cert");
  const auto key = arg(argc, argv, "--key");
  const auto listen = arg(argc, argv, "--listen");
  if (cert.has_value() != key.has_value() || (!cert && !listen)) return 2;
  net::io_context io(1);
  std::optional<ssl::context> tls;
  if (cert) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(*cert);
    tls->use_private_key_file(*key, ssl::context::pem);
  }
  tcp::acceptor acceptor(io, {net::ip::make_address(listen.value_or("127.0.0.1")), 0});
  emit({{"event", "listening"}, {"port", acceptor.local_endpoint().port()}});
  auto accept = [&]() -> net::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      net::co_spawn(io, echo_session(std::move(socket), tls ? &*tls : nullptr), net::detached);
    }
  };
  net::co_spawn(io, accept(), net::detached);
  io.run();
  return 0;
}

int run_floor_bench(int argc, char** argv) {
  const auto ca = arg(argc, argv, "--ca");
  const auto url = arg(argc, argv, "--url");
  const auto u = url ? parse_url(*url) : std::nullopt;
  const int count = std::stoi(arg(argc, argv, "--count").value_or("10000"));
  const int size = std::stoi(arg(argc, argv, "--size").value_or("107"));
  if (!u || (u->tls && !ca)) return 2;
  net::io_context io(1);
  auto main = [&]() -> net::awaitable<void> {
    co_await with_socket(ca, *u, [&]<class WsT>(std::unique_ptr<WsT> ws) -> net::awaitable<void> {
      // The phone's own work per round trip, as in `run`: an ECHO frame of
      // `size` bytes sealed before it goes out and the echo opened when it
      // comes back (one key both ways, since the echo returns our frame).
      ps::PhoneKeys keys;
      randombytes_buf(keys.seal_key.data(), keys.seal_key.size());
      keys.open_key = keys.seal_key;
      const ps::Bytes payload(static_cast<std::size_t>(std::max(size - kSealedFrameOverhead, 0)),
                              'a');
      beast::flat_buffer buffer;
      Stats stats;
      for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const ps::Bytes frame = ps::seal(keys, ps::kHintMeta, ps::op::kEcho, payload);
        co_await ws->async_write(net::buffer(frame), net::use_awaitable);
        co_await ws->async_read(buffer, net::use_awaitable);
        const auto d = buffer.cdata();
        const auto opened =
            ps::open(keys, ps::View(static_cast<const std::uint8_t*>(d.data()), d.size()));
        if (!opened || opened->payload.size() != payload.size()) {
          throw std::runtime_error("the echo did not open");
        }
        buffer.clear();
        stats.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      emit(stats.summary());
    });
  };
  net::co_spawn(io, main(), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        emit({{"event", "error"}, {"message", x.what()}});
      }
    }
  });
  io.run();
  return 0;
}

int run_raw_echo(int argc, char** argv) {
  const auto ca = arg(argc, argv, "--ca");
  const auto url = arg(argc, argv, "--url");
  const auto u = url ? parse_url(*url) : std::nullopt;
  if (!ca || !u) return 2;
  net::io_context io(1);
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  tls.load_verify_file(*ca);
  auto main = [&]() -> net::awaitable<void> {
    auto ws = co_await connect(tls, *u);
    emit({{"event", "open"}});
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      const auto d = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      if (d.size() == 0 || p[0] != 0x00) {
        auto [wec, wn] = co_await ws->async_write(buffer.data(), kTuple);
        if (wec) break;
      }
      buffer.clear();
    }
  };
  net::co_spawn(io, main(), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        emit({{"event", "error"}, {"message", x.what()}});
      }
    }
  });
  io.run();
  return 0;
}

int make_pki(int argc, char** argv) {
  if (argc < 4) return 2;
  std::vector<std::string> dns, ips;
  for (int i = 3; i < argc; ++i) (is_ip(argv[i]) ? ips : dns).push_back(argv[i]);
  ps::make_test_pki(dns, ips).write(argv[2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: phone_sim make-pki|run|echo-server|floor-bench ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "make-pki") return make_pki(argc, argv);
    if (mode == "run") return run_phone(argc, argv);
    if (mode == "echo-server") return run_echo_server(argc, argv);
    if (mode == "floor-bench") return run_floor_bench(argc, argv);
    if (mode == "raw-echo") return run_raw_echo(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phone_sim: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "phone_sim: unknown mode %s\n", mode.c_str());
  return 2;
}
