// The asynchronous run time: one io_context run by N worker threads, plus the
// bridge to the blocking pool and the way tasks are spawned.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/blocking_pool.hpp"

namespace boost::asio {
class io_context;
}

namespace qb {

// Names the environment variable that sets the worker count.
inline constexpr const char* kWorkerThreadsVariable = "QUILLBOARD_WORKER_THREADS";

// Parses the worker count as the environment variable gives it: decimal digits
// only, 1 to 512.
std::expected<unsigned, std::string> parse_worker_threads(std::string_view text);

// The worker count when neither the caller nor the environment sets one:
// what the program's tasks need (two), fewer on a single CPU.
unsigned default_worker_threads();

class Runtime {
 public:
  // Starts the workers: `threads` when given (1 to 512), else the value of
  // QUILLBOARD_WORKER_THREADS, else default_worker_threads(). Fails with a
  // display text.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(
      std::optional<unsigned> threads = std::nullopt);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown(), then destroys what never ran

  boost::asio::any_io_executor executor();
  boost::asio::io_context& io();
  unsigned worker_count() const;

  // Stops the io_context and joins the workers; idempotent. Tasks that have
  // not finished never resume. Not from a worker thread (that is a panic).
  void shutdown();

  // Runs `task` on the workers and waits on the calling thread for its result
  // (its exception is rethrown here). A worker thread of this runtime must not
  // call it, and neither may anyone after shutdown (both are panics).
  template <class T>
  T block_on(boost::asio::awaitable<T> task);

 private:
  struct Impl;
  Runtime();
  void block_on_void(boost::asio::awaitable<void> task);

  std::unique_ptr<Impl> impl_;
};

// co_spawn with panic_on_exception: an exception escaping `task` ends the
// process through the panic path.
void spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

namespace detail {

// Runs `job` on the process-wide blocking pool and resumes the caller on its
// own executor afterwards. `job` must not throw.
boost::asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> job);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the calling coroutine on its own
// executor with f's result; an exception from `f` is rethrown there. `f` is
// called once and lives in the coroutine's frame, so it is destroyed on the
// coroutine's side.
//
// With g++ 12 a lambda written inside a co_await expression has its captures
// destroyed twice. Name the lambda first when it captures anything by value:
//   auto job = [app] { return app->config(); };
//   auto config = co_await spawn_blocking(std::move(job));
template <class F>
auto spawn_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
  std::exception_ptr error;
  // The jobs are named rather than written inside co_await (see above).
  if constexpr (std::is_void_v<R>) {
    auto job = [&f, &error] {
      try {
        std::invoke(std::move(f));
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_pool(std::move(job));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    auto job = [&f, &error, &result] {
      try {
        result.emplace(std::invoke(std::move(f)));
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_pool(std::move(job));
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> result;
    block_on_void(detail::store_result(std::move(task), result));
    return std::move(*result);
  }
}

}  // namespace qb
