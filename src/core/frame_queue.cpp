#include "core/frame_queue.hpp"

namespace qb {

namespace {

std::size_t cost_of(const FrameBytes& frame) {
  return frame.size() + kFrameQueueOverheadBytes;
}

}  // namespace

std::pair<FrameQueueSender, FrameQueueReceiver> make_bounded_frame_queue(std::size_t max_bytes) {
  auto budget = std::make_shared<detail::FrameBudget>(max_bytes);
  auto [tx, rx] = make_unbounded_queue<FrameBytes>();
  return {FrameQueueSender(std::move(tx), budget), FrameQueueReceiver(std::move(rx), budget)};
}

FramePush FrameQueueSender::push(FrameBytes frame) const {
  const std::size_t cost = cost_of(frame);
  detail::FrameBudget& b = *budget_;
  std::lock_guard lock(b.mutex);
  if (b.over_full) return FramePush::OverFull;
  if (b.queued > 0 && b.queued + cost > b.max_bytes) {
    b.over_full = true;
    b.over_full_signal.notify_one();
    return FramePush::OverFull;
  }
  if (!tx_.send(std::move(frame))) return FramePush::Closed;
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

void FrameQueueReceiver::took(const std::optional<FrameBytes>& frame) {
  if (frame) taken_ = cost_of(*frame);
}

boost::asio::awaitable<std::optional<FrameBytes>> FrameQueueReceiver::recv() {
  release_taken();
  auto frame = co_await rx_.recv();
  took(frame);
  co_return frame;
}

std::optional<FrameBytes> FrameQueueReceiver::try_recv() {
  release_taken();
  auto frame = rx_.try_recv();
  took(frame);
  return frame;
}

}  // namespace qb
