// Runs coroutines to completion on a private one-thread io_context, so the
// order of wake-ups in a test is fixed.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qb::test {

// An io_context stops by itself when its work runs out; these restart it first.
// Runs what is ready now, without waiting.
inline void poll(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}
// Runs until no work is left.
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.run();
}

template <class T>
T run_io(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_io(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace qb::test
