// The bounded outgoing frame queue, on a one-thread io_context.
#include "core/frame_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "run_io.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kOverhead = kFrameQueueOverheadBytes;

asio::awaitable<void> wait_over_full(const FrameQueueSender& tx) {
  co_await tx.wait_over_full();
}

FrameBytes frame_of(std::size_t size) {
  return FrameBytes(size, 0x5a);
}

TEST(FrameQueueTest, TheCapCountsQueuedFramesAndTheOneBeingWritten) {
  asio::io_context io;
  // Room for three 100-byte frames.
  auto [tx, rx] = make_bounded_frame_queue(3 * (100 + kOverhead));
  bool woken = false;
  asio::co_spawn(io, wait_over_full(tx), [&woken](std::exception_ptr) { woken = true; });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.push(frame_of(100)), FramePush::Queued);
  // The writer takes one: it still counts while it is being written.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_FALSE(tx.over_full());
  test::poll(io);
  EXPECT_FALSE(woken);
  // Asking for the next frame releases the one written.
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(tx.push(frame_of(100)), FramePush::Queued);
  EXPECT_EQ(tx.push(frame_of(100)), FramePush::OverFull);
  EXPECT_TRUE(tx.over_full());
  test::poll(io);
  EXPECT_TRUE(woken);
  // Over-full for good: even after draining, and for every copy of the sender.
  while (rx.try_recv()) {
  }
  const FrameQueueSender copy = tx;
  EXPECT_EQ(copy.push(frame_of(1)), FramePush::OverFull);
}

TEST(FrameQueueTest, OneLargeFrameGoesWhenNothingElseWaits) {
  auto [tx, rx] = make_bounded_frame_queue(1000);
  EXPECT_EQ(tx.push(frame_of(5000)), FramePush::Queued);
  EXPECT_FALSE(tx.over_full());
  // Two-byte frames still cost their overhead.
  auto [small_tx, small_rx] = make_bounded_frame_queue(10 * (2 + kOverhead));
  int queued = 0;
  while (small_tx.push(frame_of(2)) == FramePush::Queued) ++queued;
  EXPECT_EQ(queued, 10);
}

// A keyed frame takes the place and the turn of the waiting one with its
// key, so asking again and again while nothing is written costs one copy; the
// copy already taken by the writer stays, and other keys and plain frames
// queue as usual.
TEST(FrameQueueTest, AKeyedFrameReplacesItsWaitingCopy) {
  const FrameKey list = 33, clips = 34;
  // Room for the list being written, one waiting list, the clips and a ping.
  auto [tx, rx] =
      make_bounded_frame_queue(2 * (1000 + kOverhead) + (10 + kOverhead) + (2 + kOverhead));
  ASSERT_EQ(tx.push_replacing(list, FrameBytes(1000, 'a')), FramePush::Queued);
  auto written = rx.try_recv();  // the writer is busy with the first list
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, FrameBytes(1000, 'a'));
  for (char c : {'b', 'c', 'd'}) {
    ASSERT_EQ(tx.push_replacing(list, FrameBytes(1000, c)), FramePush::Queued);
    ASSERT_EQ(tx.push_replacing(clips, FrameBytes(10, c)), FramePush::Queued);
  }
  ASSERT_EQ(tx.push(frame_of(2)), FramePush::Queued);
  EXPECT_FALSE(tx.over_full());
  // In the order of the first of each, with the newest bytes.
  EXPECT_EQ(*rx.try_recv(), FrameBytes(1000, 'd'));
  EXPECT_EQ(*rx.try_recv(), FrameBytes(10, 'd'));
  EXPECT_EQ(*rx.try_recv(), frame_of(2));
  EXPECT_FALSE(rx.try_recv());
  // Taken, the key is free again: the next list queues anew.
  ASSERT_EQ(tx.push_replacing(list, FrameBytes(5, 'e')), FramePush::Queued);
  EXPECT_EQ(*rx.try_recv(), FrameBytes(5, 'e'));
}

// Replacing still counts against the cap: a larger copy that would pass it
// makes the queue over-full like any push.
TEST(FrameQueueTest, AReplacementThatPassesTheCapIsOverFull) {
  auto [tx, rx] = make_bounded_frame_queue(1000);
  ASSERT_EQ(tx.push(frame_of(500)), FramePush::Queued);
  ASSERT_EQ(tx.push_replacing(7, frame_of(300)), FramePush::Queued);
  ASSERT_EQ(tx.push_replacing(7, frame_of(100)), FramePush::Queued);
  EXPECT_EQ(tx.push_replacing(7, frame_of(600)), FramePush::OverFull);
  EXPECT_TRUE(tx.over_full());
}

TEST(FrameQueueTest, AGoneWriterRefusesFrames) {
  auto queue = make_bounded_frame_queue(1000);
  FrameQueueSender tx = std::move(queue.first);
  { FrameQueueReceiver gone = std::move(queue.second); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.push(frame_of(10)), FramePush::Closed);
  EXPECT_FALSE(tx.over_full());
}

}  // namespace
}  // namespace qb
