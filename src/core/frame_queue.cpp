/*
 * Caps an unbounded frame queue by bytes: sender and receiver share one FrameBudget, whose mutex
 * guards the running cost, the over-full flag and the bytes of keyed frames. Each push checks the
 * budget under that mutex and then sends a slot to the inner queue, so the budget lock is always
 * taken before the queue's own. A keyed push sends an empty slot and keeps its bytes in the
 * budget, where the receiver fetches them when it takes the slot.
 */
#include "core/frame_queue.hpp"

#include <algorithm>

namespace qb {

namespace {

std::size_t cost_of(const FrameBytes& frame) {
  // A 10-byte frame costs 74, so many tiny frames still fill the budget.
  return frame.size() + kFrameQueueOverheadBytes;
}

}  // namespace

std::pair<FrameQueueSender, FrameQueueReceiver> make_bounded_frame_queue(std::size_t max_bytes) {
  auto budget = std::make_shared<detail::FrameBudget>(max_bytes);
  auto [tx, rx] = make_unbounded_queue<detail::QueuedFrame>();
  return {FrameQueueSender(std::move(tx), budget), FrameQueueReceiver(std::move(rx), budget)};
}

// Called with the budget's mutex held.
bool FrameQueueSender::would_overflow(std::size_t cost, std::size_t freed) const {
  detail::FrameBudget& b = *budget_;
  const std::size_t rest = b.queued - freed;
  // With `rest` at 0 any single frame passes: cap 1000, an empty queue takes a 1500-cost frame,
  // then a 74-cost push sees 1574 > 1000 and sets over-full.
  if (rest > 0 && rest + cost > b.max_bytes) {
    b.over_full = true;
    // The callers check over_full first, so this runs once; with no waiter, Notify stores the
    // permit for a later wait_over_full.
    b.over_full_signal.notify_one();
    return true;
  }
  return false;
}

FramePush FrameQueueSender::push(FrameBytes frame) const {
  const std::size_t cost = cost_of(frame);
  detail::FrameBudget& b = *budget_;
  std::lock_guard lock(b.mutex);
  if (b.over_full || would_overflow(cost, 0)) return FramePush::OverFull;
  if (!tx_.send(detail::QueuedFrame{std::move(frame)})) return FramePush::Closed;
  // Charged only after the send succeeds, so a closed queue costs nothing.
  b.queued += cost;
  return FramePush::Queued;
}

FramePush FrameQueueSender::push_replacing(FrameKey key, FrameBytes frame) const {
  if (key == kNoFrameKey) return push(std::move(frame));
  const std::size_t cost = cost_of(frame);
  detail::FrameBudget& b = *budget_;
  std::lock_guard lock(b.mutex);
  if (b.over_full) return FramePush::OverFull;
  if (tx_.is_closed()) return FramePush::Closed;
  auto waiting = std::find_if(b.keyed.begin(), b.keyed.end(),
                              [key](const auto& entry) { return entry.first == key; });
  if (waiting != b.keyed.end()) {
    const std::size_t old_cost = cost_of(waiting->second);
    if (would_overflow(cost, old_cost)) return FramePush::OverFull;
    b.queued = b.queued - old_cost + cost;
    waiting->second = std::move(frame);  // the old bytes go after the lock
    return FramePush::Queued;
  }
  if (would_overflow(cost, 0)) return FramePush::OverFull;
  // The slot only marks the turn; its bytes stay in `keyed` so a newer push with this key can swap
  // them.
  if (!tx_.send(detail::QueuedFrame{{}, key})) return FramePush::Closed;
  b.keyed.emplace_back(key, std::move(frame));
  b.queued += cost;
  return FramePush::Queued;
}

bool FrameQueueSender::over_full() const {
  std::lock_guard lock(budget_->mutex);
  return budget_->over_full;
}

boost::asio::awaitable<void> FrameQueueSender::wait_over_full() const {
  // Keeps the budget alive across the wait, whatever happens to this sender.
  auto budget = budget_;
  co_await budget->over_full_signal.notified();
}

void FrameQueueReceiver::release_taken() {
  if (taken_ == 0) return;
  std::lock_guard lock(budget_->mutex);
  budget_->queued -= taken_;
  taken_ = 0;
}

std::optional<FrameBytes> FrameQueueReceiver::took(std::optional<detail::QueuedFrame> slot) {
  if (!slot) return std::nullopt;
  if (slot->key != kNoFrameKey) {
    // The newest frame pushed under the key is the one that goes.
    std::lock_guard lock(budget_->mutex);
    auto& keyed = budget_->keyed;
    auto it = std::find_if(keyed.begin(), keyed.end(),
                           [&](const auto& entry) { return entry.first == slot->key; });
    if (it != keyed.end()) {
      slot->bytes = std::move(it->second);
      // Erasing the entry makes the next push under this key queue a new slot rather than replace
      // bytes already being written.
      keyed.erase(it);
    }
  }
  // Stays in `queued` until release_taken runs at the next recv or try_recv.
  taken_ = cost_of(slot->bytes);
  return std::move(slot->bytes);
}

boost::asio::awaitable<std::optional<FrameBytes>> FrameQueueReceiver::recv() {
  release_taken();
  auto slot = co_await rx_.recv();
  co_return took(std::move(slot));
}

std::optional<FrameBytes> FrameQueueReceiver::try_recv() {
  release_taken();
  return took(rx_.try_recv());
}

}  // namespace qb
