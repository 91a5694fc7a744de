// Status fan-out: N clients hold /api/events open on the real dashboard
// server; each round publishes one status change (App::set_round_trip_ms,
// which builds the snapshot and broadcasts it) and measures the time until
// the last client has the whole event.
//
// Baseline, in the same process and the same repetitions: a bare Asio
// event-stream server on as many worker threads, holding as many clients,
// that writes the same event bytes to every socket (one strand and one write
// queue per socket, TCP_NODELAY); its round starts when the publishing
// thread formats the event. It is the floor of the loopback TCP path and of
// waking the workers, without HTTP layer, snapshot or broadcast channel.
// A second floor: the publishing thread send()s the bytes to every socket
// itself. The three take turns, ours first in odd repetitions, last in even.
//
//   events_fanout_bench [clients=120] [rounds=1000] [repetitions=3]
//
// The dashboard server holds at most 128 connections; 120 streams leave a
// browser its few.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dashboard/dashboard_server.hpp"
#include "support/bench_report.hpp"
#include "support/temp_env.hpp"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

qb::UniqueFd listen_loopback(std::uint16_t& port) {
  qb::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_events(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  const std::string req =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    fail("send");
  }
  return fd;
}

// The measuring side of one server: its clients, all read by one epoll.
class Clients {
 public:
  Clients(std::uint16_t port, int n) : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    clients_.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].fd = connect_events(port);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, clients_[i].fd, &ev);
    }
  }
  ~Clients() {
    for (auto& c : clients_) ::close(c.fd);
    ::close(ep_);
  }

  // Reads until every client has seen `marker` followed by the end of its
  // event ("\n\n").
  void wait_all(const std::string& marker) {
    std::size_t left = clients_.size();
    for (auto& c : clients_) c.done = false;
    epoll_event events[256];
    char buf[64 * 1024];
    while (left > 0) {
      const int n = ::epoll_wait(ep_, events, 256, 10000);
      if (n <= 0) fail("epoll_wait (timed out?)");
      for (int i = 0; i < n; ++i) {
        Client& c = clients_[events[i].data.u32];
        for (;;) {
          const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got == 0) {
            std::fprintf(stderr, "a stream was closed (more clients than the server's cap?)\n");
            std::exit(1);
          }
          if (got < 0) break;
          c.pending.append(buf, static_cast<std::size_t>(got));
        }
        if (c.done) continue;
        const std::size_t at = c.pending.find(marker);
        if (at != std::string::npos && c.pending.find("\n\n", at) != std::string::npos) {
          c.done = true;
          c.pending.clear();
          --left;
        } else if (c.pending.size() > 2 * 1024 * 1024) {
          c.pending.erase(0, c.pending.size() - marker.size());
        }
      }
    }
  }

 private:
  struct Client {
    int fd = -1;
    std::string pending;  // bytes not yet matched
    bool done = false;
  };
  int ep_;
  std::vector<Client> clients_;
};

// The baseline server: accept, answer with the stream's head, then write
// whatever is published to every socket.
class BareStreamServer {
 public:
  explicit BareStreamServer(unsigned threads)
      : acceptor_(io_, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0)),
        guard_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~BareStreamServer() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Takes `n` connections and sends each the head and `first` event.
  void accept(int n, const std::string& first) {
    for (int i = 0; i < n; ++i) {
      auto conn = std::make_shared<Conn>(net::ip::tcp::socket(net::make_strand(io_)));
      acceptor_.accept(conn->socket);
      conn->socket.set_option(net::ip::tcp::no_delay(true));
      conns_.push_back(conn);
      conn->push(std::make_shared<const std::string>(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n" +
          first));
    }
  }

  void publish(std::string event) {
    auto shared = std::make_shared<const std::string>(std::move(event));
    for (auto& c : conns_) c->push(shared);
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(net::ip::tcp::socket s) : socket(std::move(s)) {}
    void push(std::shared_ptr<const std::string> data) {
      net::post(socket.get_executor(), [self = shared_from_this(), data = std::move(data)] {
        self->queue.push_back(data);
        if (!self->writing) self->write_next();
      });
    }
    void write_next() {
      writing = true;
      net::async_write(socket, net::buffer(*queue.front()),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->queue.pop_front();
                         if (ec || self->queue.empty()) {
                           self->writing = false;
                           return;
                         }
                         self->write_next();
                       });
    }
    net::ip::tcp::socket socket;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
  };

  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

// The kernel's floor: the publishing thread itself writes the event to
// every socket, one send() each, no thread woken on the server's side.
class SendLoopServer {
 public:
  SendLoopServer() : listener_(listen_loopback(port_)) {}
  ~SendLoopServer() {
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

  void accept(int n, const std::string& first) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) fail("accept");
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(fd);
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
               "no-cache\r\n\r\n" +
                   first);
    }
  }

  void publish(const std::string& event) {
    for (int fd : fds_) send_all(fd, event);
  }

 private:
  static void send_all(int fd, const std::string& data) {
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
      fail("send");
    }
  }
  std::uint16_t port_ = 0;
  qb::UniqueFd listener_;
  std::vector<int> fds_;
};

struct Round {
  std::vector<double> total_ms, publish_ms;
};

}  // namespace

int main(int argc, char** argv) {
  const int n_clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  const qb::test::TempDir config_dir;
  qb::test::ScopedEnv env("XDG_CONFIG_HOME", config_dir.path().string());
  qb::set_console_threshold(0);
  qb::set_file_threshold(0);

  qb::bench::Report report("events_fanout_bench: publish -> the last of " +
                           std::to_string(n_clients) + " /api/events clients");

  auto [app, commands] = qb::App::create(qb::Config::defaults(), {});
  std::uint16_t port = 0;
  qb::UniqueFd listener = listen_loopback(port);
  app->set_dashboard_port(port);
  auto rt = qb::Runtime::create();
  if (!rt) return 1;
  qb::spawn_task((*rt)->executor(), qb::run_dashboard_server(app, std::move(listener)));
  Clients ours_clients(port, n_clients);
  ours_clients.wait_all("data: {");  // every client has its subscription

  // The bare server sends the very bytes ours sends, with the number changed.
  const std::string snapshot = *app->status_snapshot().to_json();
  const std::string key = "\"roundTripMs\":";
  const std::size_t key_at = snapshot.find(key);
  const std::size_t value_end = snapshot.find(',', key_at);
  if (key_at == std::string::npos || value_end == std::string::npos) fail("no roundTripMs");
  const std::string head = snapshot.substr(0, key_at + key.size());
  const std::string tail = snapshot.substr(value_end);
  BareStreamServer bare((*rt)->worker_count());
  std::thread connector([&] { bare.accept(n_clients, "data: " + head + "0" + tail + "\n\n"); });
  Clients bare_clients(bare.port(), n_clients);
  connector.join();
  bare_clients.wait_all("data: {");
  SendLoopServer floor;
  std::thread floor_connector(
      [&] { floor.accept(n_clients, "data: " + head + "0" + tail + "\n\n"); });
  Clients floor_clients(floor.port(), n_clients);
  floor_connector.join();
  floor_clients.wait_all("data: {");

  std::uint64_t counter = 0;
  // One round: `publish(n)` sends status number n, and the clock stops when
  // every client of `clients` has it.
  const auto run_rounds = [&](Clients& clients, const auto& publish) {
    Round r;
    for (int i = 0; i < rounds; ++i) {
      const auto n = ++counter;
      const std::string marker = key + std::to_string(n) + ",";
      const auto t0 = Clock::now();
      publish(n);
      const auto t1 = Clock::now();
      clients.wait_all(marker);
      r.total_ms.push_back(Millis(Clock::now() - t0).count());
      r.publish_ms.push_back(Millis(t1 - t0).count());
    }
    return r;
  };
  const auto run_ours = [&] {
    return run_rounds(ours_clients, [&](std::uint64_t n) { app->set_round_trip_ms(n); });
  };
  const auto run_bare = [&] {
    return run_rounds(bare_clients, [&](std::uint64_t n) {
      bare.publish("data: " + head + std::to_string(n) + tail + "\n\n");
    });
  };
  const auto run_floor = [&] {
    return run_rounds(floor_clients, [&](std::uint64_t n) {
      floor.publish("data: " + head + std::to_string(n) + tail + "\n\n");
    });
  };

  std::vector<double> p50, p99, max, pub50, b50, b99, bmax, bpub50, f50, f99;
  for (int rep = 0; rep < reps; ++rep) {
    Round o, b, f;
    if (rep % 2 == 0) {
      o = run_ours();
      b = run_bare();
      f = run_floor();
    } else {
      f = run_floor();
      b = run_bare();
      o = run_ours();
    }
    f50.push_back(qb::bench::percentile(f.total_ms, 0.5));
    f99.push_back(qb::bench::percentile(f.total_ms, 0.99));
    p50.push_back(qb::bench::percentile(o.total_ms, 0.5));
    p99.push_back(qb::bench::percentile(o.total_ms, 0.99));
    max.push_back(qb::bench::percentile(o.total_ms, 1));
    pub50.push_back(qb::bench::percentile(o.publish_ms, 0.5));
    b50.push_back(qb::bench::percentile(b.total_ms, 0.5));
    b99.push_back(qb::bench::percentile(b.total_ms, 0.99));
    bmax.push_back(qb::bench::percentile(b.total_ms, 1));
    bpub50.push_back(qb::bench::percentile(b.publish_ms, 0.5));
    std::printf(
        "repetition %d: ours p50 %.3f ms p99 %.3f ms, bare Asio p50 %.3f ms p99 %.3f ms, send "
        "loop p50 %.3f ms p99 %.3f ms\n",
        rep + 1, p50.back(), p99.back(), b50.back(), b99.back(), f50.back(), f99.back());
    std::fflush(stdout);
  }

  std::printf("clients %d, rounds %d per repetition, workers %u, snapshot %zu bytes\n", n_clients,
              rounds, (*rt)->worker_count(), snapshot.size());
  report.add("publish -> last client, p50", "ms", p50, b50);
  report.add("publish -> last client, p99", "ms", p99, b99);
  report.add("publish -> last client, max", "ms", max, bmax);
  report.add("the publishing call alone, p50", "ms", pub50, bpub50);
  report.add("publish -> last client, p50, vs send loop", "ms", p50, f50);
  report.add("publish -> last client, p99, vs send loop", "ms", p99, f99);
  report.note("a bare Asio event-stream server, same workers, clients and event bytes");
  report.note("send loop: the publishing thread send()s the same bytes to as many sockets");
  report.print();

  (*rt)->shutdown();
  std::filesystem::remove_all(config_dir.path());  // _Exit skips the destructors
  std::fflush(stdout);
  std::_Exit(0);
}
