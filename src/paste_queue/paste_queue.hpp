// The paste queue: turns PasteJob values into pastes in the focused window,
// one at a time, images first, texts after a text-field check when the user
// asked to wait for one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/types.hpp"
#include "config/config.hpp"
#include "core/channels.hpp"
#include "focus/text_field_focus.hpp"
#include "paste_queue/paste.hpp"

namespace qb {

class App;

using MonotonicTime = std::chrono::steady_clock::time_point;

struct QueuedPaste {
  PasteJob job;  // PasteText or PasteImage, never PasteClear
  MonotonicTime queued_at;
};

// The waiting list, owned by the queue task alone.
class PasteQueue {
 public:
  static constexpr std::size_t kCapacity = 50;
  static constexpr std::chrono::seconds kMaxAge{600};

  // Clear forgets every waiting item; Text and Image are appended, the oldest
  // item dropped first when 50 wait already.
  void push(PasteJob job, MonotonicTime now);
  // Drops every item that has waited kMaxAge or longer; gives their number.
  std::size_t drop_aged(MonotonicTime now);
  // Whether this cycle asks the text-field check: waiting is on and only texts wait.
  bool wants_focus_check(bool wait_for_text_field) const;
  // Picks the next paste, or nullopt to hold (or when nothing waits), and
  // keeps the streak and the holding count.
  std::optional<PasteJob> choose(bool wait_for_text_field, FocusState answer);
  // Called when the cycle holds: the "holding" line, once per queue length.
  void note_hold(FocusState answer);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::deque<QueuedPaste>& items() const { return items_; }
  std::uint8_t text_field_streak() const { return text_field_streak_; }
  std::uint64_t last_holding_count() const { return last_holding_count_; }

 private:
  std::deque<QueuedPaste> items_;
  std::uint8_t text_field_streak_ = 0;
  std::uint64_t last_holding_count_ = 0;
};

// The settings one cycle reads; paste_settings_of fills each from its setting.
struct PasteSettings {
  bool wait_for_text_field = true;
  bool copy_to_clipboard = false;
  bool keep_image_on_clipboard = false;
  bool beep_on_paste = false;
};

// Each field from its Config member. A field added above without its line
// here fails the build.
PasteSettings paste_settings_of(const Config& config);

// The blocking work of the queue; each call runs on the loop's own thread and is
// awaited before the next.
class PasteActions {
 public:
  virtual ~PasteActions() = default;
  virtual FocusState check_text_field_focus() = 0;
  virtual std::expected<void, PasteError> paste_text(std::string text, bool copy_to_clipboard,
                                                     bool beep_on_paste) = 0;
  virtual std::expected<void, PasteError> paste_image(std::vector<std::uint8_t> png,
                                                      bool keep_image_on_clipboard,
                                                      bool beep_on_paste) = 0;
};

// The X11 check and the real paste operations.
std::shared_ptr<PasteActions> system_paste_actions();

struct PasteQueueOptions {
  std::shared_ptr<PasteActions> actions;  // default: system_paste_actions()
  std::function<MonotonicTime()> clock;   // default: steady_clock::now
  std::chrono::milliseconds hold{250};    // how long a held queue waits
};

// What the queue needs from the rest of the program.
struct PasteQueueHost {
  std::function<PasteSettings()> settings;         // a fresh copy of the settings
  std::function<void(std::uint64_t)> set_pending;  // items waiting after each cycle
};

// The queue's cycles on the jobs of `jobs`; ends when the channel is closed
// and nothing waits. The focus checks and pastes run in place and block the
// executor's thread: give the loop a thread of its own.
boost::asio::awaitable<void> run_paste_queue_loop(QueueReceiver<PasteJob> jobs, PasteQueueHost host,
                                                  PasteQueueOptions options = {});

// The long-running task: takes App's paste channel and runs the queue on it,
// on a thread of its own.
boost::asio::awaitable<void> run_paste_queue(std::shared_ptr<App> app,
                                             PasteQueueOptions options = {});

}  // namespace qb
