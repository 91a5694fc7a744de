#include "lan_server/lan_manager.hpp"

#include "app/app.hpp"

namespace qb {

boost::asio::awaitable<void> run_lan_manager(std::shared_ptr<App> app) {
  (void)app;
  co_return;
}

}  // namespace qb
