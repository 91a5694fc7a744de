#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qb {

class App;

boost::asio::awaitable<void> run_paste_queue(std::shared_ptr<App> app);

}  // namespace qb
