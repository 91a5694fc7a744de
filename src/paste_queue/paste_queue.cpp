#include "paste_queue/paste_queue.hpp"

#include "app/app.hpp"

namespace qb {

boost::asio::awaitable<void> run_paste_queue(std::shared_ptr<App> app) {
  auto rx = app->take_paste_rx();
  if (!rx) co_return;
  for (;;) {
    auto job = co_await rx->recv();
    if (!job) break;
  }
}

}  // namespace qb
