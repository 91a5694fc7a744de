#include "lan_server/lan_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/runtime.hpp"

namespace qb {

boost::asio::awaitable<void> run_lan_manager(std::shared_ptr<App> app, LanManagerOptions options) {
  namespace net = boost::asio;
  using namespace net::experimental::awaitable_operators;

  auto status = app->status_tx.subscribe();
  net::steady_timer timer(co_await net::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  timer.expires_at(due);
  co_await timer.async_wait(net::use_awaitable);
  due += options.period;

  const auto ex = co_await net::this_coro::executor;
  LanManager manager(lan_manager_deps(app, ex, options.listeners), app->dashboard_port());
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

}  // namespace qb
