// The outgoing queue of one socket: frames (byte strings) from any thread to
// the socket's writer, capped in bytes. A frame that stands for the whole of
// something (a list, a settings object) may be pushed under a key: a newer
// one with the same key takes the place of the one still waiting, so a peer
// that asks again and again while it does not read holds one copy, not one
// per request. A peer that stops reading while it keeps asking for other
// answers must not grow the program without end: once the cap would be
// passed the queue is over-full for good, every later push is refused, and
// whoever owns the socket is woken to end it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channels.hpp"

namespace qb {

using FrameBytes = std::vector<std::uint8_t>;

// What each queued frame costs beside its bytes (the buffer and the queue's
// slot), so a flood of two-byte frames counts for what it takes.
inline constexpr std::size_t kFrameQueueOverheadBytes = 64;

enum class FramePush { Queued, Closed, OverFull };

// The key of a frame that replaces its waiting predecessor; 0 is no key.
using FrameKey = std::uint8_t;
inline constexpr FrameKey kNoFrameKey = 0;

namespace detail {
// A slot in the queue; a keyed frame's bytes wait in the budget instead, so
// that a newer one can take their place.
struct QueuedFrame {
  FrameBytes bytes;
  FrameKey key = kNoFrameKey;
};

struct FrameBudget {
  explicit FrameBudget(std::size_t cap) : max_bytes(cap) {}
  const std::size_t max_bytes;
  std::mutex mutex;
  std::size_t queued = 0;  // frames waiting, and the one being written
  bool over_full = false;
  Notify over_full_signal;
  // The bytes of each keyed frame whose slot waits in the queue (one per key).
  std::vector<std::pair<FrameKey, FrameBytes>> keyed;
};
}  // namespace detail

class FrameQueueSender;
class FrameQueueReceiver;

// `max_bytes` bounds the frames waiting plus the one being written; a single
// frame larger than that still goes through when nothing else is queued.
std::pair<FrameQueueSender, FrameQueueReceiver> make_bounded_frame_queue(std::size_t max_bytes);

// Sending end; copies share the queue. Pushing never waits.
class FrameQueueSender {
 public:
  FramePush push(FrameBytes frame) const;
  // As push; when a frame with the same key still waits (not yet taken by
  // the writer), this one takes its place and its turn instead.
  FramePush push_replacing(FrameKey key, FrameBytes frame) const;
  // True once the writer has gone.
  bool is_closed() const { return tx_.is_closed(); }
  bool over_full() const;
  std::size_t max_bytes() const { return budget_->max_bytes; }
  // Returns once the queue has become over-full (at once if it has been).
  boost::asio::awaitable<void> wait_over_full() const;

 private:
  friend std::pair<FrameQueueSender, FrameQueueReceiver> make_bounded_frame_queue(std::size_t);
  FrameQueueSender(QueueSender<detail::QueuedFrame> tx, std::shared_ptr<detail::FrameBudget> budget)
      : tx_(std::move(tx)), budget_(std::move(budget)) {}
  // Over-full when `cost` more would pass the cap, `freed` being let go at once.
  bool would_overflow(std::size_t cost, std::size_t freed) const;

  QueueSender<detail::QueuedFrame> tx_;
  std::shared_ptr<detail::FrameBudget> budget_;
};

// Receiving end, the socket's writer. A frame taken still counts until the
// next one is asked for: it is being written until then.
class FrameQueueReceiver {
 public:
  FrameQueueReceiver(FrameQueueReceiver&&) noexcept = default;
  FrameQueueReceiver& operator=(FrameQueueReceiver&&) noexcept = default;
  FrameQueueReceiver(const FrameQueueReceiver&) = delete;
  FrameQueueReceiver& operator=(const FrameQueueReceiver&) = delete;
  ~FrameQueueReceiver() = default;

  // The next frame in push order; nullopt once every sender is gone and the
  // queue is drained. A cancelled recv takes nothing.
  boost::asio::awaitable<std::optional<FrameBytes>> recv();
  // The next frame if one is queued now.
  std::optional<FrameBytes> try_recv();

 private:
  friend std::pair<FrameQueueSender, FrameQueueReceiver> make_bounded_frame_queue(std::size_t);
  FrameQueueReceiver(QueueReceiver<detail::QueuedFrame> rx,
                     std::shared_ptr<detail::FrameBudget> budget)
      : rx_(std::move(rx)), budget_(std::move(budget)) {}

  void release_taken();
  std::optional<FrameBytes> took(std::optional<detail::QueuedFrame> slot);

  QueueReceiver<detail::QueuedFrame> rx_;
  std::shared_ptr<detail::FrameBudget> budget_;
  std::size_t taken_ = 0;  // the cost of the frame last handed out
};

}  // namespace qb
