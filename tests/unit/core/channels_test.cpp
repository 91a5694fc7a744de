// Semantics of the channels, on a one-thread io_context so every interleaving
// below is fixed.
#include "core/channels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "run_io.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::drain;
using test::poll;
using test::run_io;

// Outcome of a coroutine spawned with a cancellation slot.
struct Outcome {
  // done is set when the completion handler runs; aborted is set only if the task ended with an
  // operation_aborted error, meaning the cancellation reached the wait.
  bool done = false;
  bool aborted = false;
};

// The signal's slot is bound to the completion handler, so emitting it cancels whatever the task
// is waiting on. The handler drops the task's result and records only that it ended and how;
// outcome is captured by reference and must outlive the run.
template <class Awaitable>
void spawn_cancellable(asio::io_context& io, Awaitable task, asio::cancellation_signal& signal,
                       Outcome& outcome) {
  asio::co_spawn(
      io, std::move(task),
      asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e, auto&&...) {
        outcome.done = true;
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const boost::system::system_error& err) {
            outcome.aborted = err.code() == asio::error::operation_aborted;
          }
        }
      }));
}

// Waits on `wait` or a short timer, whichever ends first; true when the timer won.
template <class T>
asio::awaitable<bool> timer_wins(asio::awaitable<T> wait) {
  // The losing side of || is cancelled, so when the timer wins, each call also cancels the wait it
  // races.
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  auto r = co_await (std::move(wait) || timer.async_wait(asio::use_awaitable));
  // `||` flattens a variant result; the timer is always the last alternative.
  co_return r.index() == std::variant_size_v<decltype(r)> - 1;
}

// ---------------------------------------------------------------------------
// Unbounded queue

TEST(UnboundedQueue, DeliversInSendOrderThroughRecvAndTryRecv) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<int>();
  // On an empty, open queue try_recv returns at once with nothing.
  EXPECT_FALSE(rx.try_recv().has_value());
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(tx.send(i));
  // try_recv and recv take from the same front, so mixing them still yields 1, 2, 3, 4.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(run_io(io, rx.recv()), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(run_io(io, rx.recv()), 4);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(UnboundedQueue, EndsOnlyAfterEverySenderIsGoneAndTheQueueIsDrained) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<std::string>();
  {
    // copy and moved are two live senders. tx, once moved from, is empty, and its send fails
    // instead of reaching the queue.
    auto copy = tx;
    auto moved = std::move(tx);
    EXPECT_FALSE(tx.send("from a moved-from sender"));
    EXPECT_TRUE(copy.send("a"));
    EXPECT_TRUE(moved.send("b"));
    // A copy that is assigned another live sender must drop one count and take one; at the end of
    // this scope every sender is gone.
    QueueSender<std::string> assigned = copy;
    assigned = moved;  // still two senders alive after the assignment
  }
  // Items queued before the last sender left still come first; only then does recv report the end
  // with nullopt.
  EXPECT_EQ(run_io(io, rx.recv()), "a");
  EXPECT_EQ(run_io(io, rx.recv()), "b");
  EXPECT_EQ(run_io(io, rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(UnboundedQueue, ReceiverGoneFailsSendsAndDropsWhatWasQueued) {
  auto [tx, rx] = make_unbounded_queue<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(5);
  std::weak_ptr<int> watch = item;
  EXPECT_FALSE(tx.is_closed());
  ASSERT_TRUE(tx.send(std::move(item)));
  { auto gone = std::move(rx); }
  // Dropping the receiver closes the queue for senders and destroys what it held, as the expired
  // weak_ptr shows.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.send(std::make_shared<int>(6)));
}

TEST(UnboundedQueue, ParkedRecvIsWokenBySendAndByLastSenderLeaving) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<int>();
  std::vector<std::optional<int>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await rx.recv());
        got.push_back(co_await rx.recv());
      },
      asio::detached);
  poll(io);  // parks on the empty queue
  ASSERT_TRUE(got.empty());
  // Sending from a posted handler wakes the parked recv while io is running, as a send from
  // another task would.
  asio::post(io, [&] { tx.send(9); });
  poll(io);
  ASSERT_EQ(got.size(), 1u);
  // Moving tx into a local that dies at once drops the last sender, which must wake the second
  // parked recv with nullopt.
  asio::post(io, [&] { auto last = std::move(tx); });
  drain(io);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{9, std::nullopt}));
}

TEST(UnboundedQueue, RecvCancelledByOrWithTimerLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<int>();
  // Two recvs in a row lose to the timer and are cancelled while the queue is empty.
  EXPECT_TRUE(run_io(io, timer_wins(rx.recv())));
  EXPECT_TRUE(run_io(io, timer_wins(rx.recv())));
  ASSERT_TRUE(tx.send(11));
  // The item went to no cancelled waiter: the next recv, plain or raced, gets it.
  EXPECT_FALSE(run_io(io, timer_wins(rx.recv())));
  ASSERT_TRUE(tx.send(12));
  EXPECT_EQ(run_io(io, rx.recv()), 12);
}

TEST(UnboundedQueue, WaiterCancelledAfterItWasWokenLeavesTheItem) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<int>();
  asio::cancellation_signal signal;
  Outcome outcome;
  spawn_cancellable(io, rx.recv(), signal, outcome);
  poll(io);
  ASSERT_FALSE(outcome.done);
  // The wake is posted first, the cancellation arrives before it runs.
  asio::post(io, [&] {
    tx.send(21);
    // Emitted in the same handler as the send, so the send chooses the waiter but the cancellation
    // reaches it before it resumes. It ends aborted and 21 stays queued.
    signal.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  EXPECT_TRUE(outcome.done);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_EQ(rx.try_recv(), 21);
}

// ---------------------------------------------------------------------------
// Broadcast

template <class T>
T value_of(const BroadcastResult<T>& r) {
  // Fails the test without stopping it when r is not a value, then returns T{} so the caller's
  // comparison still runs.
  EXPECT_EQ(r.index(), 0u);
  return r.index() == 0 ? std::get<0>(r) : T{};
}

TEST(Broadcast, ReceiversSeeOnlyValuesSentAfterSubscribing) {
  Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  // early gets 2 and 3 in send order; late, subscribed after 2, gets only 3.
  EXPECT_EQ(value_of(*early.try_recv()), 2);
  EXPECT_EQ(value_of(*early.try_recv()), 3);
  EXPECT_EQ(value_of(*late.try_recv()), 3);
  EXPECT_FALSE(early.try_recv().has_value());
  EXPECT_FALSE(late.try_recv().has_value());
}

// One case: the ring capacity, how many values are sent while slow reads nothing, and how many of
// them were overwritten.
struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t missed;  // 0: no Lagged expected
};

class BroadcastLag : public testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, ReportsTheMissedCountOnceThenResumesAtTheOldestHeld) {
  const LagCase c = GetParam();
  Broadcast<int> tx(c.capacity);
  auto slow = tx.subscribe();
  auto quick = tx.subscribe();
  for (int i = 0; i < c.sent; ++i) {
    tx.send(i);
    EXPECT_EQ(value_of(*quick.try_recv()), i);  // keeping up never lags
  }
  int expect = 0;
  // slow's first read is Lagged with the overwritten count. Since the oldest held value equals
  // that count, reading resumes there: capacity 8 with 30 sent gives Lagged 22, then 22 to 29.
  if (c.missed > 0) {
    auto first = slow.try_recv();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->index(), 1u);
    EXPECT_EQ(std::get<Lagged>(*first).missed, c.missed);
    expect = static_cast<int>(c.missed);
  }
  for (; expect < c.sent; ++expect) EXPECT_EQ(value_of(*slow.try_recv()), expect);
  EXPECT_FALSE(slow.try_recv().has_value());
}

// In every case missed is sent minus capacity when positive: 9 into 8 loses 1, and 5 into 1 loses
// 4. A full ring without overflow loses none.
INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         testing::Values(LagCase{8, 8, 0}, LagCase{8, 9, 1}, LagCase{8, 10, 2},
                                         LagCase{8, 30, 22}, LagCase{1, 5, 4}, LagCase{64, 64, 0}));

// A value is held only while some receiver will still read it: the last
// reader takes it, and a receiver that leaves lets go of what it had not
// read. A large text sent to local clients is then not kept for nobody.
TEST(Broadcast, AValueEveryReceiverHasReadIsLetGo) {
  using Held = std::shared_ptr<const std::string>;
  Broadcast<Held> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto text = std::make_shared<const std::string>(1000, 't');
  std::weak_ptr<const std::string> watch = text;
  tx.send(std::move(text));
  {
    // got is scoped so its copy of the pointer is released before the check below.
    auto got = a.try_recv();
    ASSERT_EQ(got->index(), 0u);
  }
  EXPECT_FALSE(watch.expired()) << "b has not read it";
  {
    auto got = b.try_recv();
    ASSERT_EQ(got->index(), 0u);
  }
  EXPECT_TRUE(watch.expired()) << "read by all, held by nobody";

  auto other = std::make_shared<const std::string>(10, 'o');
  watch = other;
  tx.send(std::move(other));
  { auto got = a.try_recv(); }
  {
    auto gone = std::move(b);  // leaves without reading it
  }
  // a released its copy at the end of its scope and b left without reading, so nothing holds the
  // value.
  EXPECT_TRUE(watch.expired());
  // What is sent later still reaches the one left.
  tx.send(std::make_shared<const std::string>("later"));
  // std::get throws if the result is not a value, which fails the test.
  EXPECT_EQ(*std::get<Held>(*a.try_recv()), "later");
}

TEST(Broadcast, ClosedOnlyAfterEverythingHeldWasRead) {
  asio::io_context io;
  auto tx = std::make_unique<Broadcast<int>>(8);
  auto rx = tx->subscribe();
  tx->send(1);
  tx->send(2);
  tx.reset();
  EXPECT_EQ(value_of(run_io(io, rx.recv())), 1);
  EXPECT_EQ(value_of(*rx.try_recv()), 2);
  // The close, alternative 2, is reported only after both held values, and try_recv keeps
  // reporting it.
  EXPECT_EQ(run_io(io, rx.recv()).index(), 2u);
  EXPECT_EQ(rx.try_recv()->index(), 2u);
}

TEST(Broadcast, ParkedReceiversAreWokenBySendAndByClose) {
  asio::io_context io;
  auto tx = std::make_unique<Broadcast<std::string>>(4);
  std::vector<BroadcastReceiver<std::string>> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx->subscribe());
  std::vector<std::string> seen;
  for (auto& rx : receivers) {
    // receivers is filled before this loop and never grows afterwards, so each coroutine's
    // reference to its rx stays valid.
    asio::co_spawn(
        io,
        [&seen, &rx]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await rx.recv();
            if (r.index() == 2) {
              seen.push_back("closed");
              co_return;
            }
            seen.push_back(std::get<0>(r));
          }
        },
        asio::detached);
  }
  poll(io);
  ASSERT_TRUE(seen.empty());
  asio::post(io, [&] { EXPECT_EQ(tx->send("x"), 3u); });
  poll(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "x", "x"}));
  asio::post(io, [&] { tx.reset(); });
  drain(io);
  // Close wakes each parked receiver once: three values and three closed marks make six entries.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "closed"), 3);
}

TEST(Broadcast, ReceiverCountFollowsReceiverLifetimes) {
  Broadcast<int> tx(2);
  auto a = tx.subscribe();
  {
    auto b = tx.subscribe();
    // A moved receiver still counts once; the moved-from one must not be counted again when it
    // dies.
    auto moved = std::move(b);
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  // Assigning releases a's old receiver, so the count stays at 1 rather than 2.
  a = tx.subscribe();  // the replaced receiver is released
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, CancelledRecvLosesNothing) {
  asio::io_context io;
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  // A recv cancelled by the timer leaves no waiter behind, so the value 5 sent afterwards reaches
  // the next recv.
  EXPECT_TRUE(run_io(io, timer_wins(rx.recv())));
  tx.send(5);
  EXPECT_EQ(value_of(run_io(io, rx.recv())), 5);

  asio::cancellation_signal signal;
  Outcome outcome;
  spawn_cancellable(io, rx.recv(), signal, outcome);
  poll(io);
  asio::post(io, [&] {
    tx.send(6);
    // Same race as for the queue: the send chooses the waiter, the cancellation reaches it before
    // it resumes, and 6 must still be readable.
    signal.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_EQ(value_of(*rx.try_recv()), 6);
}

// ---------------------------------------------------------------------------
// Change signal

TEST(ChangeSignal, SeveralNotifiesCoalesceIntoOneChange) {
  asio::io_context io;
  ChangeSignal signal;
  auto rx = signal.subscribe();
  EXPECT_FALSE(rx.has_changed());
  // Three notifies before anyone waits make one pending change, which a single changed() consumes.
  signal.notify();
  signal.notify();
  signal.notify();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run_io(io, rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(run_io(io, timer_wins(rx.changed())));  // nothing new: it waits
}

TEST(ChangeSignal, ASubscriberAfterANotifySeesThatChange) {
  asio::io_context io;
  ChangeSignal signal;
  signal.notify();  // no subscriber: still fine
  auto late = signal.subscribe();
  // A receiver created after a notify counts that notify as unseen.
  EXPECT_TRUE(late.has_changed());
  EXPECT_TRUE(run_io(io, late.changed()));
  EXPECT_FALSE(late.has_changed());
}

TEST(ChangeSignal, ParkedWaitersWakeOnNotifyAndEndWhenTheSignalGoes) {
  asio::io_context io;
  auto signal = std::make_unique<ChangeSignal>();
  auto a = signal->subscribe();
  auto b = signal->subscribe();
  std::vector<bool> results;
  auto waiter = [&results](ChangeReceiver& rx) -> asio::awaitable<void> {
    results.push_back(co_await rx.changed());
    results.push_back(co_await rx.changed());
  };
  asio::co_spawn(io, waiter(a), asio::detached);
  asio::co_spawn(io, waiter(b), asio::detached);
  poll(io);
  ASSERT_TRUE(results.empty());
  asio::post(io, [&] { signal->notify(); });
  poll(io);
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  // Destroying the signal ends each receiver's second wait with false rather than leaving it
  // parked.
  asio::post(io, [&] { signal.reset(); });
  drain(io);
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
}

TEST(ChangeSignal, UnseenChangeIsReportedBeforeTheEnd) {
  asio::io_context io;
  auto signal = std::make_unique<ChangeSignal>();
  auto rx = signal->subscribe();
  signal->notify();
  signal.reset();
  // The unseen change is reported before the end: first true, then false.
  EXPECT_TRUE(run_io(io, rx.changed()));
  EXPECT_FALSE(run_io(io, rx.changed()));
}

TEST(ChangeSignal, CancelledWaitLeavesTheChangeUnseen) {
  asio::io_context io;
  ChangeSignal signal;
  auto rx = signal.subscribe();
  asio::cancellation_signal cancel;
  Outcome outcome;
  spawn_cancellable(io, rx.changed(), cancel, outcome);
  poll(io);
  asio::post(io, [&] {
    signal.notify();
    cancel.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  EXPECT_TRUE(outcome.aborted);
  // The cancelled wait did not consume the change, so has_changed still reports it.
  EXPECT_TRUE(rx.has_changed());
}

// ---------------------------------------------------------------------------
// Notify

TEST(Notify, StoresOnePermitHoweverManyNotifies) {
  asio::io_context io;
  Notify notify;
  // Three notifies while nobody waits leave a single permit.
  notify.notify_one();
  notify.notify_one();
  notify.notify_one();
  EXPECT_FALSE(run_io(io, timer_wins(notify.notified())));  // the permit
  EXPECT_TRUE(run_io(io, timer_wins(notify.notified())));   // no second one
}

TEST(Notify, WakesExactlyOneWaiterPerNotify) {
  asio::io_context io;
  Notify notify;
  int woken = 0;
  // Three waiters park in turn; each notify_one below must wake exactly one.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await notify.notified();
          ++woken;
        },
        asio::detached);
  }
  poll(io);
  ASSERT_EQ(woken, 0);
  asio::post(io, [&] { notify.notify_one(); });
  poll(io);
  EXPECT_EQ(woken, 1);
  asio::post(io, [&] {
    notify.notify_one();
    // Two notifies in one handler still wake two distinct waiters, not the same one twice.
    notify.notify_one();
  });
  drain(io);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(run_io(io, timer_wins(notify.notified())));  // nothing stored
}

TEST(Notify, CancelledWaitDoesNotSwallowTheNotification) {
  asio::io_context io;
  Notify notify;
  // A waiter cancelled before any notify: the next notify is stored.
  EXPECT_TRUE(run_io(io, timer_wins(notify.notified())));
  notify.notify_one();
  // The stored permit lets this wait finish before the 5ms timer.
  EXPECT_FALSE(run_io(io, timer_wins(notify.notified())));

  // A waiter chosen by notify_one and cancelled before it resumed passes the
  // notification on to the next waiter.
  asio::cancellation_signal cancel;
  Outcome first;
  spawn_cancellable(io, notify.notified(), cancel, first);
  bool second_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await notify.notified();
        second_done = true;
      },
      asio::detached);
  // Both waiters park; the cancellable one was spawned first.
  poll(io);
  asio::post(io, [&] {
    notify.notify_one();
    // The cancellation comes in the same handler, after notify_one has already chosen this waiter.
    cancel.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  EXPECT_TRUE(first.aborted);
  EXPECT_TRUE(second_done);
}

// ---------------------------------------------------------------------------

TEST(Channels, AParkedWaitDiesWithItsExecutionContext) {
  // A coroutine still waiting when its context is destroyed is destroyed with
  // it (no leak, no wake into freed memory when the sender goes later).
  auto [tx, rx] = make_unbounded_queue<int>();
  // The coroutine holds a copy of marker in its frame, so the marker expiring shows that the frame
  // was destroyed.
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [](QueueReceiver<int>& rx, std::shared_ptr<int> held) -> asio::awaitable<void> {
          co_await rx.recv();
          (void)held;
        }(rx, std::move(marker)),
        asio::detached);
    poll(io);
    EXPECT_FALSE(watch.expired());
  }
  // Destroying io destroyed the suspended frame and the shared_ptr it held.
  EXPECT_TRUE(watch.expired());
  // No dead waiter takes the item: send succeeds and 1 stays queued for try_recv.
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
}

}  // namespace
}  // namespace qb
