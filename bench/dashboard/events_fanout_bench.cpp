// Status fan-out: N clients hold /api/events open on the real dashboard
// server; each round publishes one status change (App::set_round_trip_ms,
// which builds the snapshot and broadcasts it) and measures the time until
// the last client has the whole event. Prints p50, p99 and max.
//
//   events_fanout_bench [clients=200] [rounds=1000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dashboard/dashboard_server.hpp"
#include "support/temp_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

struct Client {
  int fd = -1;
  std::string pending;  // bytes not yet matched
  bool done = false;
};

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

// Reads until every client has seen `marker` followed by the end of its
// event ("\n\n"). Returns when all are done.
void wait_all(int ep, std::vector<Client>& clients, const std::string& marker) {
  std::size_t left = clients.size();
  for (auto& c : clients) c.done = false;
  epoll_event events[256];
  char buf[64 * 1024];
  while (left > 0) {
    const int n = ::epoll_wait(ep, events, 256, 10000);
    if (n <= 0) fail("epoll_wait (timed out?)");
    for (int i = 0; i < n; ++i) {
      Client& c = clients[events[i].data.u32];
      for (;;) {
        const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) break;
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

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int n_clients = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;

  const qb::test::TempDir config_dir;
  qb::test::ScopedEnv env("XDG_CONFIG_HOME", config_dir.path().string());
  qb::set_console_threshold(0);
  qb::set_file_threshold(0);

  auto [app, commands] = qb::App::create(qb::Config::defaults(), {});
  std::uint16_t port = 0;
  qb::UniqueFd listener = listen_loopback(port);
  app->set_dashboard_port(port);
  auto rt = qb::Runtime::create();
  if (!rt) return 1;
  qb::spawn_task((*rt)->executor(), qb::run_dashboard_server(app, std::move(listener)));

  std::vector<Client> clients(static_cast<std::size_t>(n_clients));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].fd = connect_events(port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
  }
  // Every client has its first event (and so its own subscription).
  wait_all(ep, clients, "data: {");

  std::vector<double> ms;
  std::vector<double> publish_ms;  // the publishing call alone (snapshot + broadcast)
  ms.reserve(static_cast<std::size_t>(rounds));
  for (int r = 1; r <= rounds; ++r) {
    const std::string marker = "\"roundTripMs\":" + std::to_string(r) + ",";
    const auto t0 = Clock::now();
    app->set_round_trip_ms(static_cast<std::uint64_t>(r));
    const auto t1 = Clock::now();
    wait_all(ep, clients, marker);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    publish_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  std::printf("clients %d, rounds %d, workers %u, snapshot %zu bytes\n", n_clients, rounds,
              (*rt)->worker_count(), app->status_snapshot().to_json()->size());
  std::printf("publish -> last client: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(ms, 0.50), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
  std::printf("of which the publishing call: p50 %.3f ms, p99 %.3f ms\n",
              percentile(publish_ms, 0.50), percentile(publish_ms, 0.99));

  for (auto& c : clients) ::close(c.fd);
  (*rt)->shutdown();
  std::filesystem::remove_all(config_dir.path());  // _Exit skips the destructors
  std::fflush(stdout);
  std::_Exit(0);
}
