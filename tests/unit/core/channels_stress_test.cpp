// The channels under several worker threads and plain producer threads: every
// value arrives once, in each producer's order, and no wake-up is lost. Results
// are checked, never timings. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/channels.hpp"
#include "core/runtime.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Seven producers of 3000 items each: the first test's consumer must receive 21,000 items.
constexpr int kThreadProducers = 4;
constexpr int kTaskProducers = 3;
constexpr int kPerProducer = 3000;

// A failed create is thrown as std::runtime_error with its message, which ends the test before
// anything is spawned.
std::unique_ptr<Runtime> make_runtime() {
  auto rt = Runtime::create(4);
  if (!rt) throw std::runtime_error(rt.error());
  return std::move(*rt);
}

struct Item {
  int producer;
  int seq;
};

// Checks that every producer's items came complete and in order.
void expect_complete_and_ordered(const std::vector<Item>& got, int producers) {
  // next[p] is the seq expected from producer p; operator[] starts an unseen producer at 0.
  std::map<int, int> next;
  for (const Item& it : got) {
    // A gap, a duplicate or a swap fails here. For example, items 0 then 2 fail on the 2, since
    // next is 1.
    ASSERT_EQ(it.seq, next[it.producer]) << "producer " << it.producer;
    ++next[it.producer];
  }
  ASSERT_EQ(static_cast<int>(next.size()), producers);
  // A lost tail leaves the order intact, so only this final count reveals it.
  for (auto [producer, count] : next) EXPECT_EQ(count, kPerProducer) << "producer " << producer;
}

TEST(ChannelStress, QueueFromThreadsAndTasksDeliversEverythingInProducerOrder) {
  auto rt = make_runtime();
  auto [tx, rx] = make_unbounded_queue<Item>();

  // rx is taken by reference and outlives received.get(). The loop ends on an empty optional, once
  // all senders are gone and the queue is drained.
  auto consumer = [](QueueReceiver<Item>& rx) -> asio::awaitable<std::vector<Item>> {
    std::vector<Item> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
  };
  auto received = asio::co_spawn(rt->executor(), consumer(rx), asio::use_future);

  std::vector<std::thread> threads;
  for (int p = 0; p < kThreadProducers; ++p) {
    // Each thread owns its own sender copy, which keeps the queue open until that copy is
    // destroyed.
    threads.emplace_back([p, sender = tx] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(sender.send({p, i}));
        if (i % 500 == 0) std::this_thread::yield();
      }
    });
  }
  for (int p = kThreadProducers; p < kThreadProducers + kTaskProducers; ++p) {
    // sender and p are parameters, so they are copied into the coroutine frame; lambda captures
    // would die with the temporary lambda while the task is suspended.
    spawn_task(rt->executor(), [](QueueSender<Item> sender, int p) -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < kPerProducer; ++i) {
        sender.send({p, i});
        if (i % 300 == 0) {
          pause.expires_after(100us);
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
    }(tx, p));
  }
  { auto drop = std::move(tx); }
  // The test's own sender was destroyed just above; otherwise the consumer would never see the end
  // and get() would block.
  for (auto& t : threads) t.join();

  expect_complete_and_ordered(received.get(), kThreadProducers + kTaskProducers);
}

TEST(ChannelStress, QueueRecvRacedWithTimeoutsOnAStrandLosesNothing) {
  auto rt = make_runtime();
  auto [tx, rx] = make_unbounded_queue<Item>();

  // Short time-outs end many waits while items keep arriving from other threads.
  auto consumer =
      [](QueueReceiver<Item>& rx) -> asio::awaitable<std::pair<std::vector<Item>, int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Item> got;
    int timeouts = 0;
    for (;;) {
      // Each round gets a fresh 30µs timer. When it fires first, || cancels the pending recv, and
      // an item arriving then must stay queued for a later round.
      asio::steady_timer timeout(ex, 30us);
      auto r = co_await (rx.recv() || timeout.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto item = std::get<0>(std::move(r));
      if (!item) break;
      got.push_back(*item);
    }
    co_return std::pair{std::move(got), timeouts};
  };
  auto received = asio::co_spawn(asio::make_strand(rt->executor()), consumer(rx), asio::use_future);

  // Paced so that gaps between items are about as long as the time-out.
  constexpr int kProducers = 2;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, sender = tx] {
      for (int i = 0; i < kPerProducer; ++i) {
        sender.send({p, i});
        std::this_thread::sleep_for(40us);
      }
    });
  }
  { auto drop = std::move(tx); }
  for (auto& t : threads) t.join();

  // Timeouts are recorded, not asserted, because their number depends on scheduling.
  auto [got, timeouts] = received.get();
  expect_complete_and_ordered(got, kProducers);
  RecordProperty("timeouts", timeouts);
}

TEST(ChannelStress, BroadcastReceiversAccountForEveryValue) {
  auto rt = make_runtime();
  constexpr int kValues = 20000;
  // received + missed must equal every value sent; closed marks an end by the third alternative.
  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool ordered = true;
    bool closed = false;
  };
  auto receiver = [](BroadcastReceiver<int> rx) -> asio::awaitable<Tally> {
    Tally t;
    int last = -1;
    for (;;) {
      auto r = co_await rx.recv();
      if (auto* v = std::get_if<int>(&r)) {
        t.ordered = t.ordered && *v > last;
        last = *v;
        ++t.received;
      } else if (auto* lag = std::get_if<Lagged>(&r)) {
        t.missed += lag->missed;
      } else {
        t.closed = true;
        co_return t;
      }
    }
  };

  // Capacity 4 lets receivers fall behind and report Lagged. At kValues every value fits, so none
  // may be missed.
  for (std::size_t capacity : {std::size_t{4}, std::size_t{kValues}}) {
    auto tx = std::make_unique<Broadcast<int>>(capacity);
    std::vector<std::future<Tally>> tallies;
    for (int i = 0; i < 3; ++i) {
      tallies.push_back(
          asio::co_spawn(rt->executor(), receiver(tx->subscribe()), asio::use_future));
    }
    std::thread sender([&] {
      for (int v = 0; v < kValues; ++v) {
        // All 3 subscribed before the first send and none leaves early, so each send reaches all
        // of them.
        EXPECT_EQ(tx->send(v), 3u);
        if (v % 1000 == 0) std::this_thread::yield();
      }
      // Destroying the Broadcast from the sender thread closes it after the last send.
      tx.reset();
    });
    sender.join();
    for (auto& f : tallies) {
      Tally t = f.get();
      EXPECT_TRUE(t.closed);
      EXPECT_TRUE(t.ordered);
      // Each value is either read or counted as missed: at capacity 4, a receiver that read 15,000
      // must report 5,000 missed.
      EXPECT_EQ(t.received + t.missed, static_cast<std::uint64_t>(kValues)) << capacity;
      if (capacity == kValues) {
        EXPECT_EQ(t.missed, 0u);
      }
    }
  }
}

TEST(ChannelStress, ChangeSignalNeverLosesTheLastChange) {
  auto rt = make_runtime();
  constexpr int kChanges = 20000;
  ChangeSignal signal;
  std::atomic<int> value{0};
  std::vector<std::future<void>> watchers;
  for (int i = 0; i < 3; ++i) {
    // A watcher that reads value below kChanges waits again; had the final notify been lost, that
    // wait would never end and w.get() would hang.
    watchers.push_back(asio::co_spawn(
        rt->executor(),
        [](ChangeReceiver rx, std::atomic<int>& value) -> asio::awaitable<void> {
          // Ends only if the change that made the value final is seen.
          while (value.load() < kChanges) co_await rx.changed();
        }(signal.subscribe(), value),
        asio::use_future));
  }
  std::thread notifier([&] {
    for (int i = 0; i < kChanges; ++i) {
      value.fetch_add(1);
      signal.notify();
    }
  });
  notifier.join();
  for (auto& w : watchers) w.get();
}

TEST(ChannelStress, NotifyNeverLosesAWakeUp) {
  auto rt = make_runtime();
  constexpr int kRounds = 20000;
  Notify notify;
  std::atomic<int> produced{0};
  auto done = asio::co_spawn(
      rt->executor(),
      [](Notify& notify, std::atomic<int>& produced) -> asio::awaitable<void> {
        int consumed = 0;
        while (consumed < kRounds) {
          // The count is read before waiting; a notify that lands between this load and the wait
          // must leave a permit, or the loop hangs.
          int now = produced.load();
          if (now > consumed) {
            // Jumps to the latest count, consuming many increments in one round.
            consumed = now;
          } else {
            co_await notify.notified();
          }
        }
      }(notify, produced),
      asio::use_future);
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      produced.fetch_add(1);
      notify.notify_one();
    }
  });
  producer.join();
  done.get();
}

}  // namespace
}  // namespace qb
