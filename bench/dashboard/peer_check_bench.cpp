// What checking a connection's user costs the dashboard server.
//
// 1. The lookup alone: local_peer_uid on an accepted loopback connection,
//    through the kernel's socket diagnostics (what the server uses) and
//    through /proc/net/tcp (the fallback), with `idle` other loopback
//    connections held open and with ten times as many: the diagnostics find
//    the socket by its address pair, the file is read row by row.
// 2. A whole connection: connect, GET /api/info, read the reply to its end,
//    on the real dashboard routes over a real App, served with the check and
//    without it (the same router, two servers taking turns in every
//    repetition).
//
//   peer_check_bench [idle=200] [lookups=2000] [connections=2000] [repetitions=3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dashboard/dashboard_host.hpp"
#include "dashboard/dashboard_server.hpp"
#include "http/http_server.hpp"
#include "http/peer_user.hpp"
#include "support/bench_report.hpp"
#include "support/temp_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

qb::UniqueFd listen_loopback(std::uint16_t& port, int backlog = 4096) {
  qb::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd.get(), backlog) != 0) fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

qb::UniqueFd connect_to(std::uint16_t port) {
  qb::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  return fd;
}

// Held-open connections: both ends, so each is two rows of /proc/net/tcp.
struct IdleConnections {
  explicit IdleConnections(std::size_t n) {
    std::uint16_t port = 0;
    qb::UniqueFd listener = listen_loopback(port);
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(connect_to(port));
      qb::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) fail("accept");
      servers.push_back(std::move(accepted));
    }
  }
  std::vector<qb::UniqueFd> clients, servers;
};

// The per-lookup p50 in µs of `lookups` lookups on one accepted connection.
double lookup_p50(qb::http::PeerUidSource source, int lookups) {
  std::uint16_t port = 0;
  qb::UniqueFd listener = listen_loopback(port);
  qb::UniqueFd client = connect_to(port);
  qb::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(lookups));
  for (int i = 0; i < lookups; ++i) {
    const auto t0 = Clock::now();
    const auto uid = qb::http::local_peer_uid(accepted.get(), source);
    t.push_back(Micros(Clock::now() - t0).count());
    if (!uid || *uid != ::geteuid()) fail("lookup found no owner");
  }
  return qb::bench::percentile(t, 0.5);
}

// One server on the dashboard's routes; `checked`: with the user check.
struct Server {
  Server(std::shared_ptr<qb::App> app, bool checked) {
    qb::UniqueFd listener = listen_loopback(port);
    auto rt = qb::Runtime::create(2);
    if (!rt) fail("runtime");
    runtime = std::move(*rt);
    auto router = qb::dashboard_router(qb::dashboard_host_for(std::move(app)));
    qb::http::ServerOptions options;
    if (checked) options.admit_socket = qb::http::same_user_only(::geteuid(), "bench");
    qb::spawn_task(runtime->executor(),
                   [](qb::UniqueFd l, std::shared_ptr<qb::http::Router> r,
                      qb::http::ServerOptions o) -> boost::asio::awaitable<void> {
                     co_await qb::http::serve(std::move(l), std::move(r), std::move(o));
                   }(std::move(listener), std::move(router), std::move(options)));
  }
  ~Server() { runtime->shutdown(); }
  std::uint16_t port = 0;
  std::unique_ptr<qb::Runtime> runtime;
};

// The per-connection p50 in µs of `n` connections that each GET /api/info.
double connection_p50(std::uint16_t port, int n) {
  const std::string req = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  std::vector<double> t;
  t.reserve(static_cast<std::size_t>(n));
  char buf[64 * 1024];
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    qb::UniqueFd fd = connect_to(port);
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      fail("send");
    std::string head;
    for (ssize_t r; (r = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
      if (head.size() < 12) head.append(buf, static_cast<std::size_t>(r));
    }
    t.push_back(Micros(Clock::now() - t0).count());
    if (!head.starts_with("HTTP/1.1 200")) fail("no 200");
  }
  return qb::bench::percentile(t, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t idle = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int lookups = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int repetitions = argc > 4 ? std::atoi(argv[4]) : 3;

  const qb::test::TempDir dir;
  qb::test::ScopedEnv env("XDG_CONFIG_HOME", dir.path().string());
  qb::set_console_threshold(0);
  qb::set_file_threshold(0);

  qb::bench::Report report("peer check: the cost of serving only this user");
  using qb::http::PeerUidSource;
  {
    std::vector<double> diag_small, diag_large, proc_small, proc_large;
    for (int rep = 0; rep < repetitions; ++rep) {
      {
        IdleConnections held(idle);
        diag_small.push_back(lookup_p50(PeerUidSource::SockDiag, lookups));
        proc_small.push_back(lookup_p50(PeerUidSource::ProcNet, lookups / 10));
      }
      {
        IdleConnections held(idle * 10);
        diag_large.push_back(lookup_p50(PeerUidSource::SockDiag, lookups));
        proc_large.push_back(lookup_p50(PeerUidSource::ProcNet, lookups / 10));
      }
    }
    const std::string small = std::to_string(idle) + " idle connections";
    const std::string large = std::to_string(idle * 10) + " idle connections";
    report.add("lookup, socket diagnostics, " + large, "µs", diag_large, diag_small);
    report.add("lookup, /proc/net/tcp, " + large, "µs", proc_large, proc_small);
    report.note("the same lookup with " + small);
  }
  {
    auto [app, commands] = qb::App::create(qb::Config::defaults(), {});
    Server checked(app, true);
    Server plain(app, false);
    std::vector<double> with, without;
    for (int rep = 0; rep < repetitions; ++rep) {
      // Taking turns: ours first in odd repetitions, last in even ones.
      if (rep % 2 == 0) with.push_back(connection_p50(checked.port, connections));
      without.push_back(connection_p50(plain.port, connections));
      if (rep % 2 == 1) with.push_back(connection_p50(checked.port, connections));
    }
    report.add("connection + GET /api/info, p50, checked", "µs", with, without);
    report.note("the same connection to the same routes served without the check");
  }
  report.print();
  return 0;
}
