#include "relay_client/relay_client.hpp"

#include "app/app.hpp"

namespace qb {

// Ends when its command channel closes.
boost::asio::awaitable<void> run_relay_client(std::shared_ptr<App> app,
                                              QueueReceiver<RelayCommand> commands) {
  (void)app;
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
  }
}

}  // namespace qb
