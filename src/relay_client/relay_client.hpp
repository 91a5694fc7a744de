#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/types.hpp"
#include "core/channels.hpp"

namespace qb {

class App;

boost::asio::awaitable<void> run_relay_client(std::shared_ptr<App> app,
                                              QueueReceiver<RelayCommand> commands);

}  // namespace qb
