#include "dashboard/dashboard_server.hpp"

#include "app/app.hpp"

namespace qb {

// Until the dashboard server is built, the listener is only held: it is the
// single-instance lock, so it must stay open for the whole run.
boost::asio::awaitable<void> run_dashboard_server(std::shared_ptr<App> app, UniqueFd listener) {
  static UniqueFd held;
  held = std::move(listener);
  (void)app;
  co_return;
}

}  // namespace qb
