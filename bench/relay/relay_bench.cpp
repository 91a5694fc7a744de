// Load generator for relay forwarding: registers N channels, opens a computer
// socket and a phone socket on each (TLS verified), then sends frames both
// ways and reports frames per second and one-way latency percentiles.
//
//   relay_bench --port P --ca CA.pem [--channels N] [--frames K] [--size B]
//               [--rate R] [--threads T] [--label NAME] [--cpu-pid PID]
//
// --frames K: frames each socket sends (so 2*K per channel).
// --rate R: frames per second each socket sends; 0 sends as fast as the
//           socket takes them (throughput run).
// Every frame carries its send time; the receiver takes the difference to
// its own clock (same machine, same steady clock).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

namespace {

struct Options {
  std::uint16_t port = 0;
  std::string ca;
  int channels = 1;
  int frames = 100000;
  std::size_t size = 200;
  double rate = 0;
  int threads = 4;
  int cpu_pid = 0;  // the relay process, whose CPU time is reported per frame
  std::string label = "relay";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port")
      o.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--ca")
      o.ca = value();
    else if (a == "--channels")
      o.channels = std::stoi(value());
    else if (a == "--frames")
      o.frames = std::stoi(value());
    else if (a == "--size")
      o.size = std::stoul(value());
    else if (a == "--rate")
      o.rate = std::stod(value());
    else if (a == "--threads")
      o.threads = std::stoi(value());
    else if (a == "--cpu-pid")
      o.cpu_pid = std::stoi(value());
    else if (a == "--label")
      o.label = value();
    else
      throw std::runtime_error("unknown option " + a);
  }
  if (o.port == 0 || o.ca.empty()) throw std::runtime_error("--port and --ca are required");
  if (o.size < 16) o.size = 16;
  return o;
}

std::string random_token() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

constexpr auto kTok = net::as_tuple(net::use_awaitable);

struct Shared {
  Options opt;
  ssl::context tls{ssl::context::tls_client};
  std::mutex m;
  std::vector<std::uint64_t> latencies;  // ns
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> errors{0};
};

void check(beast::error_code ec, const char* what) {
  if (ec) throw std::runtime_error(std::string(what) + ": " + ec.message());
}

net::awaitable<void> tls_connect(beast::ssl_stream<beast::tcp_stream>& s, std::uint16_t port) {
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  s.set_verify_callback(ssl::host_name_verification("localhost"));
  auto [ec] = co_await beast::get_lowest_layer(s).async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), kTok);
  check(ec, "connect");
  beast::get_lowest_layer(s).socket().set_option(tcp::no_delay(true));
  std::tie(ec) = co_await s.async_handshake(ssl::stream_base::client, kTok);
  check(ec, "TLS handshake");
}

net::awaitable<std::string> register_channel(Shared& sh, const std::string& token) {
  auto ex = co_await net::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> s(ex, sh.tls);
  co_await tls_connect(s, sh.opt.port);
  http::request<http::empty_body> req{http::verb::get,
                                      "/newChannel?id=bench&ver=" QB_VERSION "&token=" + token, 11};
  req.set(http::field::host, "localhost");
  auto [ec, n] = co_await http::async_write(s, req, kTok);
  check(ec, "register write");
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  std::tie(ec, n) = co_await http::async_read(s, buf, res, kTok);
  check(ec, "register read");
  const std::string& body = res.body();
  const auto at = body.find("\"channel\":\"");
  if (at == std::string::npos) throw std::runtime_error("no channel in " + body);
  const auto start = at + 11;
  co_return body.substr(start, body.find('"', start) - start);
}

net::awaitable<std::unique_ptr<Ws>> open_socket(Shared& sh, net::any_io_executor ex,
                                                const std::string& target) {
  auto ws = std::make_unique<Ws>(ex, sh.tls);
  co_await tls_connect(ws->next_layer(), sh.opt.port);
  auto [ec] = co_await ws->async_handshake("localhost", target, kTok);
  check(ec, "WebSocket opening");
  ws->binary(true);
  ws->read_message_max(64 * 1024 * 1024);
  co_return ws;
}

struct Channel {
  std::unique_ptr<Ws> pc;
  std::unique_ptr<Ws> phone;
};

// The phone's socket lives on `phone_ex`, another client thread than the
// computer's when there are several, as two real clients would.
net::awaitable<Channel> open_channel(Shared& sh, net::any_io_executor phone_ex) {
  const std::string token = random_token();
  const std::string id = co_await register_channel(sh, token);
  Channel ch;
  ch.pc = co_await open_socket(sh, co_await net::this_coro::executor,
                               "/channel?id=" + id + "&token=" + token);
  ch.phone = co_await open_socket(sh, phone_ex,
                                  "/channelByPhone?id=" + id + "&token=" + token + "&urlTime=1");
  beast::flat_buffer buf;
  auto [ec, n] = co_await ch.pc->async_read(buf, kTok);
  check(ec, "waiting for PhoneConnected");
  const auto* d = static_cast<const unsigned char*>(buf.data().data());
  if (buf.size() != 2 || d[0] != 0x00 || d[1] != 0x10) {
    throw std::runtime_error("expected PhoneConnected first");
  }
  co_return ch;
}

net::awaitable<void> sender(Shared& sh, Ws& ws, std::uint32_t direction) {
  std::string frame(sh.opt.size, '\0');
  frame[0] = 0x01;
  frame[1] = 0x02;
  net::steady_timer pace(co_await net::this_coro::executor);
  // Paced senders start at a random point of their first period, so the
  // relay sees a steady load rather than bursts of all sockets at once.
  auto start = Clock::now();
  if (sh.opt.rate > 0) {
    std::uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    start +=
        std::chrono::nanoseconds(static_cast<std::int64_t>((r / 4294967296.0) * 1e9 / sh.opt.rate));
  }
  for (int i = 0; i < sh.opt.frames; ++i) {
    if (sh.opt.rate > 0) {
      pace.expires_at(start +
                      std::chrono::nanoseconds(static_cast<std::int64_t>(i * 1e9 / sh.opt.rate)));
      co_await pace.async_wait(kTok);
    }
    const std::uint64_t t = now_ns();
    std::memcpy(&frame[2], &t, 8);
    const std::uint32_t seq = static_cast<std::uint32_t>(i) | (direction << 31);
    std::memcpy(&frame[10], &seq, 4);
    auto [ec, n] = co_await ws.async_write(net::buffer(frame), kTok);
    if (ec) {
      ++sh.errors;
      co_return;
    }
  }
}

net::awaitable<void> receiver(Shared& sh, Ws& ws) {
  beast::flat_buffer buf;
  std::vector<std::uint64_t> mine;
  mine.reserve(static_cast<std::size_t>(sh.opt.frames));
  std::uint32_t expected = 0;
  for (int i = 0; i < sh.opt.frames; ++i) {
    auto [ec, n] = co_await ws.async_read(buf, kTok);
    if (ec) {
      ++sh.errors;
      break;
    }
    const std::uint64_t t = now_ns();
    std::uint64_t sent = 0;
    std::uint32_t seq = 0;
    const auto* d = static_cast<const char*>(buf.data().data());
    if (buf.size() >= 14) {
      std::memcpy(&sent, d + 2, 8);
      std::memcpy(&seq, d + 10, 4);
      if ((seq & 0x7fffffffu) != expected) ++sh.errors;  // out of order
      ++expected;
      mine.push_back(t - sent);
    }
    buf.consume(buf.size());
    ++sh.received;
  }
  std::lock_guard lock(sh.m);
  sh.latencies.insert(sh.latencies.end(), mine.begin(), mine.end());
}

double percentile(std::vector<std::uint64_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

// User plus system CPU seconds the process `pid` has used so far.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) try {
  Shared sh;
  sh.opt = parse(argc, argv);
  sh.tls.load_verify_file(sh.opt.ca);
  sh.tls.set_verify_mode(ssl::verify_peer);

  // One loop per thread; a channel's two sockets sit on neighbouring loops.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (int i = 0; i < sh.opt.threads; ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*loops.back()));
    threads.emplace_back([loop = loops.back().get()] { loop->run(); });
  }

  // Set-up, a few channels at a time.
  std::vector<Channel> channels(static_cast<std::size_t>(sh.opt.channels));
  constexpr int kBatch = 50;
  for (int first = 0; first < sh.opt.channels; first += kBatch) {
    std::vector<std::future<Channel>> opening;
    for (int i = first; i < std::min(first + kBatch, sh.opt.channels); ++i) {
      const auto at = static_cast<std::size_t>(i);
      opening.push_back(net::co_spawn(
          *loops[at % loops.size()],
          open_channel(sh, loops[(at + 1) % loops.size()]->get_executor()), net::use_future));
    }
    for (std::size_t j = 0; j < opening.size(); ++j) {
      try {
        channels[static_cast<std::size_t>(first) + j] = opening[j].get();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_bench: channel %zu: %s\n", first + j, e.what());
        std::fflush(stderr);
        std::_Exit(2);
      }
    }
  }

  // Both directions at once on every channel; the relay's CPU time counts
  // from here, without the set-up's handshakes.
  const double cpu0 = sh.opt.cpu_pid > 0 ? cpu_seconds(sh.opt.cpu_pid) : 0;
  const auto t0 = Clock::now();
  std::vector<std::future<void>> running;
  for (Channel& ch : channels) {
    const auto pc_ex = ch.pc->get_executor();
    const auto phone_ex = ch.phone->get_executor();
    running.push_back(net::co_spawn(pc_ex, sender(sh, *ch.pc, 0), net::use_future));
    running.push_back(net::co_spawn(phone_ex, receiver(sh, *ch.phone), net::use_future));
    running.push_back(net::co_spawn(phone_ex, sender(sh, *ch.phone, 1), net::use_future));
    running.push_back(net::co_spawn(pc_ex, receiver(sh, *ch.pc), net::use_future));
  }
  for (auto& f : running) f.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = sh.opt.cpu_pid > 0 ? cpu_seconds(sh.opt.cpu_pid) - cpu0 : 0;

  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();

  const double fps = static_cast<double>(sh.received.load()) / seconds;
  const double p50 = percentile(sh.latencies, 0.50);
  // A tail from a run that fills every queue measures the queues, not the
  // relay: p99 comes from paced runs only.
  const std::string p99 =
      sh.opt.rate > 0 ? std::to_string(std::lround(percentile(sh.latencies, 0.99))) : "-";
  std::printf(
      "%s channels=%d frames=%llu size=%zu rate=%s seconds=%.2f fps=%.0f p50_us=%.0f "
      "p99_us=%s relay_cpu_us_per_frame=%.2f errors=%llu\n",
      sh.opt.label.c_str(), sh.opt.channels, static_cast<unsigned long long>(sh.received.load()),
      sh.opt.size, sh.opt.rate > 0 ? std::to_string(static_cast<long>(sh.opt.rate)).c_str() : "max",
      seconds, fps, p50, p99.c_str(),
      sh.received.load() ? cpu * 1e6 / static_cast<double>(sh.received.load()) : 0.0,
      static_cast<unsigned long long>(sh.errors.load()));
  return sh.errors.load() == 0 ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "relay_bench: %s\n", e.what());
  return 2;
}
