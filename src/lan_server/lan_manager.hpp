// The LAN manager task: the first pass at once, then one pass per timer tick
// and per status message, each on the blocking pool, until the status
// broadcast closes.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lan_server/lan_host.hpp"
#include "lan_server/lan_listener.hpp"
#include "lan_server/lan_pass.hpp"

namespace qb {

struct LanManagerOptions {
  std::chrono::milliseconds period{std::chrono::seconds(30)};
  LanListenerOptions listeners;
};

// Ends when the host's status broadcast closes.
boost::asio::awaitable<void> run_lan_manager(std::shared_ptr<const LanHost> host,
                                             LanManagerOptions options = {});

// The real dependencies over the host: firewall and readiness checks, the
// computer's addresses, listening sockets, and listeners on `ex`.
LanManagerDeps lan_manager_deps(std::shared_ptr<const LanHost> host,
                                boost::asio::any_io_executor ex, LanListenerOptions options = {});

}  // namespace qb
