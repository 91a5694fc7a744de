#include "core/loop_thread.hpp"

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb {

namespace net = boost::asio;

struct LoopThread::Loop {
  net::io_context io{1};
  // Keeps `run` going while the LoopThread lives, even with nothing to do.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

LoopThread::LoopThread() : loop_(std::make_shared<Loop>()) {
  loop_->work.emplace(net::make_work_guard(loop_->io));
  // The thread holds the loop: it may outlive this object.
  std::thread([loop = loop_] { loop->io.run(); }).detach();
}

LoopThread::~LoopThread() {
  loop_->work.reset();
}

net::any_io_executor LoopThread::executor() const {
  return loop_->io.get_executor();
}

net::awaitable<void> run_on_own_thread(net::awaitable<void> task) {
  LoopThread loop;
  co_await net::co_spawn(loop.executor(), std::move(task), net::use_awaitable);
}

}  // namespace qb
