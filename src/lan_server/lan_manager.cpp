#include "lan_server/lan_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/loop_thread.hpp"
#include "core/runtime.hpp"

namespace qb {

// g++ 12 inlines Asio's frame allocator (aligned_alloc) into this coroutine
// and then takes the frame's own operator delete, which frees it correctly,
// for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> run_lan_manager(std::shared_ptr<const LanHost> host,
                                             LanManagerOptions options) {
  namespace net = boost::asio;
  using namespace net::experimental::awaitable_operators;

  auto status = host->status_changes();
  net::steady_timer timer(co_await net::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  timer.expires_at(due);
  co_await timer.async_wait(net::use_awaitable);
  due += options.period;

  // The listeners and their phone sockets run on an event loop of their own,
  // on one thread, as the relay client does: each frame passes from the
  // reader through the dispatcher to the writer, and on the shared
  // multi-threaded loop every one of those hand-offs woke another thread
  // (the echo benchmark's round trip grew by about 200 us).
  // The loop ends after the manager has released the listeners, once their
  // sockets have closed.
  LoopThread loop;
  const std::uint16_t port = host->dashboard_port();
  LanManager manager(lan_manager_deps(std::move(host), loop.executor(), options.listeners), port);
  bool timer_flag = true;
  for (;;) {
    // Firewall changes and readiness checks start other programs and may
    // wait for the user: the whole pass runs on the blocking pool.
    auto run_pass = [&manager, timer_flag] { manager.pass(timer_flag); };
    co_await spawn_blocking(std::move(run_pass));

    timer.expires_at(due);
    auto woke = co_await (timer.async_wait(net::as_tuple(net::use_awaitable)) || status.recv());
    if (woke.index() == 0) {
      timer_flag = true;
      due += options.period;
      continue;
    }
    // A receiver that fell behind counts as one wake, like any message.
    if (std::holds_alternative<Closed>(std::get<1>(woke))) break;
    timer_flag = false;
  }
  // The listeners close with the manager at the end of this scope.
}
#pragma GCC diagnostic pop

}  // namespace qb
