#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/panic.hpp"

namespace qb {
namespace {

constexpr unsigned kMaxWorkers = 512;

// The workers run the dashboard's requests and a few long-lived tasks; the
// relay link, the LAN listeners and the paste queue have loops of their own
// and blocking work has its pool. Two keep a slow request from holding up
// the rest; one per CPU would only hold idle stacks on a large machine.
constexpr unsigned kDefaultWorkers = 2;

// Counts blocking jobs that will resume a coroutine on an execution context.
// The context's destruction waits for them (its services shut down before its
// scheduler), so a job never posts into, or holds work on, a dead context.
class BlockingJobs final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit BlockingJobs(boost::asio::execution_context& ctx) : service(ctx) {}

  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) ended_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return running_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
};
boost::asio::execution_context::id BlockingJobs::id;

// Which runtime (if any) the current thread works for.
thread_local const void* t_worker_of = nullptr;

}  // namespace

std::expected<unsigned, std::string> parse_worker_threads(std::string_view text) {
  bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc{} && end == text.data() + text.size() && value >= 1 &&
        value <= kMaxWorkers) {
      return value;
    }
  }
  return std::unexpected(std::string(kWorkerThreadsVariable) + " must be a number from 1 to 512");
}

struct Runtime::Impl {
  explicit Impl(unsigned n) : io(static_cast<int>(n)), work(io.get_executor()), count(n) {}

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  const unsigned count;
  std::mutex mutex;  // guards `workers` and `stopped`
  std::vector<std::thread> workers;
  bool stopped = false;
};

Runtime::Runtime() = default;

Runtime::~Runtime() {
  shutdown();
}

unsigned default_worker_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultWorkers);
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(
    std::optional<unsigned> threads) {
  unsigned n = 0;
  if (threads) {
    if (*threads < 1 || *threads > kMaxWorkers) {
      return std::unexpected(std::string("the worker thread count must be a number from 1 to 512"));
    }
    n = *threads;
  } else if (const char* env = std::getenv(kWorkerThreadsVariable)) {
    auto parsed = parse_worker_threads(env);
    if (!parsed) return std::unexpected(parsed.error());
    n = *parsed;
  } else {
    n = default_worker_threads();
  }

  std::unique_ptr<Runtime> rt(new Runtime());
  rt->impl_ = std::make_unique<Impl>(n);
  Impl* impl = rt->impl_.get();
  try {
    std::lock_guard lock(impl->mutex);
    for (unsigned i = 0; i < n; ++i) {
      impl->workers.emplace_back([impl] {
        t_worker_of = impl;
        pthread_setname_np(pthread_self(), "qb-worker");
        try {
          impl->io.run();
        } catch (...) {
          // A handler threw past Asio: a broken invariant, not a task's error.
          panic_with_exception(std::current_exception());
        }
      });
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return std::unexpected(std::string(e.what()));
  }
  return rt;
}

boost::asio::any_io_executor Runtime::executor() {
  return impl_->io.get_executor();
}

boost::asio::io_context& Runtime::io() {
  return impl_->io;
}

unsigned Runtime::worker_count() const {
  return impl_->count;
}

void Runtime::shutdown() {
  if (!impl_) return;
  if (t_worker_of == impl_.get()) panic("the runtime cannot be shut down from its own worker");
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    impl_->io.stop();
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

void Runtime::block_on_void(boost::asio::awaitable<void> task) {
  if (t_worker_of == impl_.get()) panic("block_on was called from a worker of the same runtime");
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) panic("block_on was called after the runtime was shut down");
  }
  std::promise<void> promise;
  std::future<void> finished = promise.get_future();
  boost::asio::co_spawn(impl_->io, std::move(task),
                        [promise = std::move(promise)](std::exception_ptr error) mutable {
                          if (error) {
                            promise.set_exception(error);
                          } else {
                            promise.set_value();
                          }
                        });
  finished.get();
}

void spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(std::move(ex), std::move(task), panic_on_exception);
}

namespace detail {

boost::asio::awaitable<void> run_on_blocking_pool(std::move_only_function<void()> job) {
  auto initiate = [&job](auto handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto& jobs = boost::asio::use_service<BlockingJobs>(
        boost::asio::query(ex, boost::asio::execution::context));
    // Outstanding work keeps a bare io_context's run() going while the job runs.
    auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    jobs.begin();
    try {
      BlockingPool::global().submit([&jobs, work = std::move(work), handler = std::move(handler),
                                     job = std::move(job)]() mutable {
        job();
        job = nullptr;
        boost::asio::post(work, std::move(handler));
        work = decltype(work)();
        jobs.end();
      });
    } catch (...) {
      jobs.end();
      throw;
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      initiate, boost::asio::use_awaitable);
}

}  // namespace detail
}  // namespace qb
