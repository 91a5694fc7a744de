#include "paste_queue/paste_queue.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/field_count.hpp"
#include "core/log.hpp"
#include "core/loop_thread.hpp"
#include "core/panic.hpp"

namespace qb {

// ---------------------------------------------------------------------------
// PasteQueue

void PasteQueue::push(PasteJob job, MonotonicTime now) {
  if (std::holds_alternative<PasteClear>(job)) {
    if (!items_.empty()) {
      log_info("cleared {} paste(s) waiting for a text field", items_.size());
      items_.clear();
    }
    text_field_streak_ = 0;
    return;
  }
  if (items_.size() >= kCapacity) {
    items_.pop_front();
    log_info("paste queue full; dropped the oldest of {} waiting items", kCapacity);
  }
  items_.push_back(QueuedPaste{std::move(job), now});
}

std::size_t PasteQueue::drop_aged(MonotonicTime now) {
  const auto before = items_.size();
  // An item stamped after `now` has not waited at all and stays.
  std::erase_if(items_, [&](const QueuedPaste& p) { return now - p.queued_at >= kMaxAge; });
  const auto dropped = before - items_.size();
  if (dropped > 0) {
    log_info("dropped {} paste(s) that waited over {} minutes for a text field", dropped,
             std::chrono::duration_cast<std::chrono::minutes>(kMaxAge).count());
  }
  if (items_.empty()) text_field_streak_ = 0;
  return dropped;
}

bool PasteQueue::wants_focus_check(bool wait_for_text_field) const {
  return wait_for_text_field && !items_.empty() &&
         std::all_of(items_.begin(), items_.end(),
                     [](const QueuedPaste& p) { return std::holds_alternative<PasteText>(p.job); });
}

std::optional<PasteJob> PasteQueue::choose(bool wait_for_text_field, FocusState answer) {
  if (items_.empty()) {
    text_field_streak_ = 0;
    return std::nullopt;
  }
  std::optional<PasteJob> taken;
  auto image = std::find_if(items_.begin(), items_.end(), [](const QueuedPaste& p) {
    return std::holds_alternative<PasteImage>(p.job);
  });
  if (image != items_.end()) {
    // Images never wait; the texts they overtake keep their places.
    taken = std::move(image->job);
    items_.erase(image);
  } else {
    bool take = true;
    if (wait_for_text_field) {
      switch (answer) {
        case FocusState::Unknown:
          break;
        case FocusState::TextField:
          if (text_field_streak_ < 255) ++text_field_streak_;
          take = text_field_streak_ >= 2;
          break;
        case FocusState::NoTextField:
          text_field_streak_ = 0;
          take = false;
          break;
      }
    }
    if (take) {
      taken = std::move(items_.front().job);
      items_.pop_front();
    }
  }
  if (taken) {
    if (items_.empty()) text_field_streak_ = 0;
    last_holding_count_ = 0;
  }
  return taken;
}

void PasteQueue::note_hold(FocusState answer) {
  if (answer == FocusState::NoTextField && items_.size() != last_holding_count_) {
    last_holding_count_ = items_.size();
    log_info("holding {} paste(s) until a text field has focus", items_.size());
  }
}

// ---------------------------------------------------------------------------
// The task

namespace {

class SystemPasteActions final : public PasteActions {
 public:
  FocusState check_text_field_focus() override { return qb::check_text_field_focus(); }
  std::expected<void, PasteError> paste_text(std::string text, bool copy_to_clipboard,
                                             bool beep_on_paste) override {
    return qb::paste_text(std::move(text), copy_to_clipboard, beep_on_paste);
  }
  std::expected<void, PasteError> paste_image(std::vector<std::uint8_t> png,
                                              bool keep_image_on_clipboard,
                                              bool beep_on_paste) override {
    return qb::paste_image(std::move(png), keep_image_on_clipboard, beep_on_paste);
  }
};

// The focus check and the paste block the thread they run on: the loop runs
// on a thread of its own (run_paste_queue), where nothing else waits, so they
// are called in place. Handing each to the blocking pool cost a thread wake-up
// (about 60 us on a loaded machine, a fifth of a text paste) and changed
// nothing else: the loop awaited each call before its next step anyway.
FocusState check_focus(PasteActions& actions) {
  try {
    return actions.check_text_field_focus();
  } catch (...) {
    return FocusState::Unknown;  // a failed check lets the text go
  }
}

void paste(PasteActions& actions, PasteJob job, PasteSettings settings) {
  const bool is_text = std::holds_alternative<PasteText>(job);
  std::expected<void, PasteError> result;
  std::exception_ptr failure;
  try {
    if (is_text) {
      result = actions.paste_text(std::move(std::get<PasteText>(job).text),
                                  settings.copy_to_clipboard, settings.beep_on_paste);
    } else {
      result = actions.paste_image(std::move(std::get<PasteImage>(job).png),
                                   settings.keep_image_on_clipboard, settings.beep_on_paste);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_critical("paste task failed: {}", exception_text(failure, "unknown exception"));
  } else if (!result) {
    log_critical("could not paste the {}: {}", is_text ? "text" : "image",
                 result.error().display());
  }
}

}  // namespace

PasteSettings paste_settings_of(const Config& c) {
  static_assert(kFieldCount<PasteSettings> == 4, "paste_settings_of: fill the new field");
  return PasteSettings{
      .wait_for_text_field = c.paste_wait_for_text_field,
      .copy_to_clipboard = c.copy_to_clipboard,
      .keep_image_on_clipboard = c.keep_image_on_clipboard,
      .beep_on_paste = c.beep_on_paste,
  };
}

std::shared_ptr<PasteActions> system_paste_actions() {
  return std::make_shared<SystemPasteActions>();
}

boost::asio::awaitable<void> run_paste_queue_loop(QueueReceiver<PasteJob> jobs, PasteQueueHost host,
                                                  PasteQueueOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!options.actions) options.actions = system_paste_actions();
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  auto ex = co_await boost::asio::this_coro::executor;

  PasteQueue queue;
  bool closed = false;  // every sender is gone
  for (;;) {
    // 1. Receive: wait only when nothing waits, then take what is there.
    if (queue.empty()) {
      // A Clear taken during a hold empties the queue without a cycle that
      // publishes: without this the count would stay up until the next job,
      // and the update task, which waits for 0, would never restart.
      host.set_pending(0);
      if (closed) co_return;
      auto job = co_await jobs.recv();
      if (!job) co_return;
      queue.push(std::move(*job), options.clock());
    }
    for (;;) {
      auto more = jobs.try_recv();
      if (!more) break;
      queue.push(std::move(*more), options.clock());
    }

    // 2. Age limit.
    queue.drop_aged(options.clock());

    // 3. Settings, 4. focus.
    const bool wait = host.settings().wait_for_text_field;
    FocusState answer = FocusState::Unknown;
    if (queue.wants_focus_check(wait)) answer = check_focus(*options.actions);

    // 5. Choose, 6. publish.
    std::optional<PasteJob> taken = queue.choose(wait, answer);
    host.set_pending(queue.size());

    if (!taken) {
      if (queue.empty()) continue;
      // 7. Hold until the deadline or the next job, whichever comes first.
      queue.note_hold(answer);
      boost::asio::steady_timer timer(ex, options.hold);
      if (!closed) {
        auto first = co_await (jobs.recv() || timer.async_wait(boost::asio::use_awaitable));
        if (first.index() == 0) {
          auto& job = std::get<0>(first);
          if (job) {
            queue.push(std::move(*job), options.clock());
          } else {
            // No job can come any more: sleep out the hold instead of spinning.
            closed = true;
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        }
      } else {
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      continue;
    }

    // 8. Paste, with the settings as they are now.
    paste(*options.actions, std::move(*taken), host.settings());
  }
}

boost::asio::awaitable<void> run_paste_queue(std::shared_ptr<App> app, PasteQueueOptions options) {
  auto jobs = app->take_paste_rx();
  if (!jobs) {
    log_critical("paste queue started twice; the second one is not running");
    co_return;
  }
  PasteQueueHost host;
  host.settings = [app] {
    // Without the history and the PC clips: the copy is taken twice a paste,
    // and the history alone may hold megabytes.
    return paste_settings_of(app->config_without_lists());
  };
  host.set_pending = [app](std::uint64_t n) {
    if (app->pending_pastes.exchange(n) != n) app->publish_status();
  };
  // A thread of its own for the loop, which blocks it while it checks the
  // focus or pastes; one thread also decides the race of the hold (a job
  // against the timer) in one place. The phone's job wakes this thread
  // directly, and the paste starts there.
  co_await run_on_own_thread(
      run_paste_queue_loop(std::move(*jobs), std::move(host), std::move(options)));
}

}  // namespace qb
