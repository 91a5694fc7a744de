// The five long-running tasks of a normal start.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/types.hpp"
#include "core/channels.hpp"
#include "core/fd.hpp"

namespace qb {

class App;

// Spawns, in this order: the dashboard server (with the claimed listener), the
// relay client (with the command receiver), the paste queue, the LAN manager
// and the update task. Nothing waits for them.
void spawn_tasks(boost::asio::any_io_executor ex, std::shared_ptr<App> app, UniqueFd listener,
                 QueueReceiver<RelayCommand> commands);

}  // namespace qb
