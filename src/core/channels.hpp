// Channels between tasks and threads: an unbounded multi-producer queue, a
// broadcast with a bounded backlog, a value-less change signal and a one-permit
// notification.
//
// Every operation is thread-safe. The waiting operations are coroutines for
// any executor: a waiter is always resumed through its own executor, never
// inside the sender's call. Each wait honours per-operation cancellation
// (terminal, partial or total), so `co_await (rx.recv() || timer.async_wait(
// use_awaitable))` works: a wait that is cancelled ends with operation_aborted
// and takes nothing out of the channel. When a value arrives in the same
// instant as the cancellation, a wait that sees the cancellation before it
// resumes leaves the value in the channel; on a strand or a one-thread context
// this decides every such race, so no value is lost there.
//
// The shared state is reference counted, so either end may go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/panic.hpp"

namespace qb {

// A broadcast receiver fell behind by more than the capacity: `missed` values
// were dropped before it could read them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// The broadcast is gone and everything it still held has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

namespace detail {

// One parked coroutine. It lives in the parking coroutine's frame and is
// linked into its channel's WaitList while it waits; every field is guarded by
// the channel's mutex. The wait itself is a never-expiring timer on the
// waiter's own executor, which the waker cancels: that hands the resumption to
// the waiter's executor and lets Asio own the pending wait (destroyed with its
// execution context like any other operation).
struct Parked {
  void* timer = nullptr;  // boost::asio::steady_timer in the parked frame
  Parked* prev = nullptr;
  Parked* next = nullptr;
  bool linked = false;
  bool woken = false;
};

// FIFO of parked coroutines. Not synchronised itself: the owner's mutex is held
// for every call.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(Parked& p) noexcept;
  void erase(Parked& p) noexcept;  // no-op when `p` is not linked
  // Unlinks the oldest waiter, marks it woken and resumes it; false when empty.
  bool wake_one() noexcept;
  void wake_all() noexcept;

 private:
  Parked* head_ = nullptr;
  Parked* tail_ = nullptr;
};

// A borrowed predicate, evaluated under the channel's mutex.
struct ReadyCheck {
  bool (*fn)(void*);
  void* ctx;
  bool operator()() const { return fn(ctx); }
};
template <class F>
ReadyCheck ready_check(F& f) {
  return ReadyCheck{[](void* ctx) { return (*static_cast<F*>(ctx))(); }, &f};
}

// Parks the calling coroutine on `list` until a waker marks it, or until its
// cancellation slot fires. `ready` is evaluated under `mutex` once the wait is
// armed, so a change between the caller's own check and the arming is not
// missed (a true result skips the wait). Returns true when woken or ready,
// false when cancelled.
boost::asio::awaitable<bool> park(std::mutex& mutex, WaitList& list, ReadyCheck ready);

[[noreturn]] void throw_operation_aborted();

inline bool is_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList waiters;
};

template <class T>
struct BroadcastSlot {
  T value;
  std::size_t unread;  // receivers that will still read it
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  // At most the last `capacity` values sent; a value every receiver has read
  // leaves at once (the last reader takes it), so large values are not held
  // for nobody.
  std::deque<BroadcastSlot<T>> ring;
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::uint64_t tail = 0;  // sequence number the next value gets
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters;
};

struct ChangeState {
  std::mutex mutex;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
};

struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  WaitList waiters;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Unbounded multi-producer, single-consumer queue.

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue();

// Sending end; copies share the queue. The queue closes for the receiver once
// every sender is destroyed.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      release();
      state_ = std::move(copy.state_);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Queues `v`; false when the receiver is gone (the value is dropped).
  bool send(T v) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(v));
    state_->waiters.wake_one();
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// Receiving end; one consumer at a time.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next value in send order; nullopt once every sender is gone and the
  // queue is drained. A cancelled recv takes nothing.
  boost::asio::awaitable<std::optional<T>> recv();

  // The next value if one is queued now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  static std::optional<T> take_locked(detail::QueueState<T>& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    return v;
  }

  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

template <class T>
boost::asio::awaitable<std::optional<T>> QueueReceiver<T>::recv() {
  // The frame keeps its own reference so the queue outlives a moved receiver.
  auto state = state_;
  if (!state) co_return std::nullopt;
  auto ready = [&state] {
    return !state->items.empty() || state->senders == 0 || !state->receiver_alive;
  };
  for (;;) {
    std::optional<T> v;
    bool ended = false;
    {
      std::lock_guard lock(state->mutex);
      v = take_locked(*state);
      ended = !v && (state->senders == 0 || !state->receiver_alive);
    }
    if (v || ended) co_return v;
    bool woken = co_await detail::park(state->mutex, state->waiters, detail::ready_check(ready));
    // Cancelled after the wake was posted: leave the value for the next recv.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (!woken || detail::is_cancelled(cancellation)) detail::throw_operation_aborted();
  }
}

// ---------------------------------------------------------------------------
// Broadcast: every receiver sees each value sent after it subscribed, as long
// as it keeps within `capacity` values of the sender.

template <class T>
class BroadcastReceiver;

template <class T>
class Broadcast {
 public:
  // `capacity` (at least 1) is how many of the latest values are held for
  // receivers that have not read them yet.
  explicit Broadcast(std::size_t capacity) {
    if (capacity == 0) panic("a broadcast needs a capacity of at least 1");
    state_ = std::make_shared<detail::BroadcastState<T>>(capacity);
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { close(); }

  // Returns the number of receivers that will see `v`; 0 means nobody
  // subscribes and the value is dropped.
  std::size_t send(T v) const {
    if (!state_) return 0;
    std::optional<T> evicted;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return 0;
    if (s.ring.size() == s.capacity) {
      evicted.emplace(std::move(s.ring.front().value));
      s.ring.pop_front();
      ++s.head;
    }
    s.ring.push_back(detail::BroadcastSlot<T>{std::move(v), s.receivers});
    ++s.tail;
    s.waiters.wake_all();
    return s.receivers;
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    if (!state_) panic("subscribe on a moved-from broadcast");
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

 private:
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged once after falling behind (then the oldest value
  // still held), or Closed. A cancelled recv takes nothing.
  boost::asio::awaitable<BroadcastResult<T>> recv();

  // As recv, or nullopt when nothing is there yet.
  std::optional<BroadcastResult<T>> try_recv() {
    if (!state_) return BroadcastResult<T>(Closed{});
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::optional<BroadcastResult<T>> take_locked(detail::BroadcastState<T>& s) {
    if (next_ < s.head) {
      Lagged lag{s.head - next_};
      next_ = s.head;
      return BroadcastResult<T>(lag);
    }
    if (next_ < s.tail) {
      auto& slot = s.ring[next_ - s.head];
      ++next_;
      if (--slot.unread > 0) return BroadcastResult<T>(std::in_place_index<0>, slot.value);
      // The last reader of the oldest value takes it; one read by all is
      // never asked for again (later receivers start after it).
      BroadcastResult<T> v(std::in_place_index<0>, std::move(slot.value));
      drop_read_locked(s);
      return v;
    }
    if (s.closed) return BroadcastResult<T>(Closed{});
    return std::nullopt;
  }

  // Pops the values at the front that every receiver has read. Called with
  // the mutex held; they are read in order, so none further in is all read
  // while the front is not.
  static void drop_read_locked(detail::BroadcastState<T>& s) {
    while (!s.ring.empty() && s.ring.front().unread == 0) {
      s.ring.pop_front();
      ++s.head;
    }
  }

  void release() noexcept {
    if (!state_) return;
    {
      std::deque<T> dropped;  // destroyed after the lock is released
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      --s.receivers;
      // This receiver will read none of what it had not read yet.
      for (std::uint64_t seq = std::max(next_, s.head); seq < s.tail; ++seq) {
        --s.ring[seq - s.head].unread;
      }
      while (!s.ring.empty() && s.ring.front().unread == 0) {
        dropped.push_back(std::move(s.ring.front().value));
        s.ring.pop_front();
        ++s.head;
      }
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;  // sequence number of the next value to read
};

template <class T>
boost::asio::awaitable<BroadcastResult<T>> BroadcastReceiver<T>::recv() {
  auto state = state_;
  if (!state) co_return Closed{};
  auto ready = [this, &state] { return next_ != state->tail || state->closed; };
  for (;;) {
    std::optional<BroadcastResult<T>> v;
    {
      std::lock_guard lock(state->mutex);
      v = take_locked(*state);
    }
    if (v) co_return std::move(*v);
    bool woken = co_await detail::park(state->mutex, state->waiters, detail::ready_check(ready));
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (!woken || detail::is_cancelled(cancellation)) detail::throw_operation_aborted();
  }
}

// ---------------------------------------------------------------------------
// Value-less change signal.

class ChangeReceiver;

class ChangeSignal {
 public:
  ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;
  ~ChangeSignal();

  // Marks one new change for every current and later subscriber and wakes the
  // waiting ones; succeeds with no subscriber.
  void notify() const;
  // A receiver starts at version 0: it sees every change notified so far as
  // one unseen change.
  ChangeReceiver subscribe() const;

 private:
  std::shared_ptr<detail::ChangeState> state_;
};

class ChangeReceiver {
 public:
  ChangeReceiver(ChangeReceiver&&) noexcept = default;
  ChangeReceiver& operator=(ChangeReceiver&&) noexcept = default;
  ChangeReceiver(const ChangeReceiver&) = delete;
  ChangeReceiver& operator=(const ChangeReceiver&) = delete;

  // Waits for unseen changes and marks them all seen (several changes count as
  // one): true. False once the signal is gone and nothing is unseen. A
  // cancelled wait leaves the changes unseen.
  boost::asio::awaitable<bool> changed();
  bool has_changed() const;

 private:
  friend class ChangeSignal;
  explicit ChangeReceiver(std::shared_ptr<detail::ChangeState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChangeState> state_;
  std::uint64_t seen_ = 0;
};

// ---------------------------------------------------------------------------
// One-permit notification.

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes exactly one waiter; with none, stores the permit (at most one).
  void notify_one() const;
  // Returns at once when a permit is stored (taking it), else waits for
  // notify_one. A waiter cancelled after it was chosen passes the
  // notification on.
  boost::asio::awaitable<void> notified() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace qb
