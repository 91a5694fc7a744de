#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/fd.hpp"

namespace qb {

class App;

boost::asio::awaitable<void> run_dashboard_server(std::shared_ptr<App> app, UniqueFd listener);

}  // namespace qb
