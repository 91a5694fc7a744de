#include "update/update_task.hpp"

#include "app/app.hpp"

namespace qb {

boost::asio::awaitable<void> run_update_task(std::shared_ptr<App> app) {
  (void)app;
  co_return;
}

}  // namespace qb
