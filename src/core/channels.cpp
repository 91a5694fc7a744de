#include "core/channels.hpp"

#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qb {
namespace detail {
namespace {

using Timer = boost::asio::steady_timer;

// Runs with the channel's mutex held; that mutex also guards the timer's
// lifetime (the parked frame unlinks under it before the timer dies).
void resume(Parked& p) noexcept {
  p.woken = true;
  try {
    static_cast<Timer*>(p.timer)->cancel();
  } catch (const std::exception& e) {
    panic(e.what());  // a waiter that cannot be resumed would hang forever
  }
}

}  // namespace

void WaitList::push_back(Parked& p) noexcept {
  p.prev = tail_;
  p.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &p;
  } else {
    head_ = &p;
  }
  tail_ = &p;
  p.linked = true;
}

void WaitList::erase(Parked& p) noexcept {
  if (!p.linked) return;
  if (p.prev != nullptr) {
    p.prev->next = p.next;
  } else {
    head_ = p.next;
  }
  if (p.next != nullptr) {
    p.next->prev = p.prev;
  } else {
    tail_ = p.prev;
  }
  p.prev = p.next = nullptr;
  p.linked = false;
}

bool WaitList::wake_one() noexcept {
  Parked* p = head_;
  if (p == nullptr) return false;
  erase(*p);
  resume(*p);
  return true;
}

void WaitList::wake_all() noexcept {
  while (wake_one()) {
  }
}

boost::asio::awaitable<bool> park(std::mutex& mutex, WaitList& list, ReadyCheck ready) {
  Timer timer(co_await boost::asio::this_coro::executor, Timer::time_point::max());
  Parked parked;
  parked.timer = &timer;
  // Also runs when the frame is destroyed while parked (its execution context
  // shut down), so no waker can reach a dead timer.
  struct Unlink {
    std::mutex& mutex;
    WaitList& list;
    Parked& parked;
    ~Unlink() {
      std::lock_guard lock(mutex);
      list.erase(parked);
    }
  } unlink{mutex, list, parked};

  auto arm = [&](auto handler) {
    // The wait is started before the waiter becomes visible, so a wake that
    // follows at once cancels a wait that exists.
    timer.async_wait(std::move(handler));
    std::lock_guard lock(mutex);
    if (ready()) {
      resume(parked);
    } else {
      list.push_back(parked);
    }
  };
  // The error code is always operation_aborted (the timer never expires):
  // whether this was a wake or a cancellation is told by `woken`.
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::ignore =
      co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(arm,
                                                                                             token);

  std::lock_guard lock(mutex);
  list.erase(parked);
  co_return parked.woken;
}

void throw_operation_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail

// ---------------------------------------------------------------------------

ChangeSignal::ChangeSignal() : state_(std::make_shared<detail::ChangeState>()) {}

ChangeSignal::~ChangeSignal() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->waiters.wake_all();
}

void ChangeSignal::notify() const {
  std::lock_guard lock(state_->mutex);
  ++state_->version;
  state_->waiters.wake_all();
}

ChangeReceiver ChangeSignal::subscribe() const {
  return ChangeReceiver(state_);
}

bool ChangeReceiver::has_changed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

boost::asio::awaitable<bool> ChangeReceiver::changed() {
  auto state = state_;
  if (!state) co_return false;
  auto ready = [this, &state] { return state->version != seen_ || state->closed; };
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->version != seen_) {
        seen_ = state->version;
        co_return true;
      }
      if (state->closed) co_return false;
    }
    bool woken = co_await detail::park(state->mutex, state->waiters, detail::ready_check(ready));
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (!woken || detail::is_cancelled(cancellation)) detail::throw_operation_aborted();
  }
}

// ---------------------------------------------------------------------------

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.wake_one()) state_->permit = true;
}

boost::asio::awaitable<void> Notify::notified() const {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->permit) {
      state->permit = false;
      co_return;
    }
  }
  auto take_permit = [&state] { return std::exchange(state->permit, false); };
  bool woken =
      co_await detail::park(state->mutex, state->waiters, detail::ready_check(take_permit));
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (!woken) detail::throw_operation_aborted();
  if (detail::is_cancelled(cancellation)) {
    // This waiter was chosen but will not return: the notification goes on.
    {
      std::lock_guard lock(state->mutex);
      if (!state->waiters.wake_one()) state->permit = true;
    }
    detail::throw_operation_aborted();
  }
}

}  // namespace qb
