/*
 * Runs every clipboard access through one lazily made connection held under a lock, and wraps each
 * access in a bounded retry loop. attempt connects when needed and drops the connection after most
 * failures. clipboard_retry calls attempt repeatedly and sleeps between tries outside the lock.
 * The readers and writers are lambdas passed to clipboard_retry, while read_selection_once uses a
 * connection of its own.
 */
#include "x11/shared_clipboard.hpp"

#include <fmt/format.h>

namespace qb {

std::expected<void, ClipboardError> SharedClipboard::attempt(const Operation& op) {
  std::lock_guard lock(mu_);
  if (!clipboard_) {
    auto made = connector_->connect();
    if (!made) return std::unexpected(made.error());
    clipboard_ = std::move(*made);
  }
  auto done = op(*clipboard_);
  // ContentNotAvailable means the owner answered, so the connection still works and is kept for
  // the next attempt.
  if (!done && done.error().kind != ClipboardErrorKind::ContentNotAvailable) clipboard_.reset();
  return done;
}

bool SharedClipboard::connected() const {
  std::lock_guard lock(mu_);
  return clipboard_ != nullptr;
}

SharedClipboard& shared_clipboard() {
  // Lives to the end of the process: it keeps serving what it put on the clipboard.
  static auto* shared = new SharedClipboard(std::make_shared<X11ClipboardConnector>());
  return *shared;
}

std::expected<void, ClipboardRetryError> clipboard_retry(SharedClipboard& shared, Sleeper& sleeper,
                                                         const SharedClipboard::Operation& op) {
  std::string last;
  // Each pass takes the lock anew inside attempt, so other threads can use the connection while
  // this one sleeps.
  for (int attempt = 1; attempt <= kClipboardAttempts; ++attempt) {
    auto done = shared.attempt(op);
    if (done) return {};
    const ClipboardError& e = done.error();
    if (e.kind == ClipboardErrorKind::ContentNotAvailable) {
      return std::unexpected(ClipboardRetryError{true, false, e.text()});
    }
    if (e.is_read_limit()) return std::unexpected(ClipboardRetryError{false, true, e.text()});
    last = e.text();
    // The wait grows with each failure: 20, 40, 60, 80 and 100 ms. It follows the fifth failure
    // too, so giving up takes 300 ms of sleep in all.
    sleeper.sleep(kClipboardRetryStep * attempt);
  }
  return std::unexpected(ClipboardRetryError{
      false, false, fmt::format("gave up after {} attempts: {}", kClipboardAttempts, last)});
}

std::expected<std::string, ClipboardRetryError> read_selection_text(
    SharedClipboard& shared, Sleeper& sleeper, Selection which, const ClipboardReadLimits& limits) {
  // Built once outside the lambda, so every attempt shares the same bound.
  const ReadBound bound(limits);
  std::string text;
  auto done = clipboard_retry(shared, sleeper, [&](Clipboard& c) {
    auto read = c.read_text(which, bound);
    // Both returns name the full type, so the lambda's deduced return type matches Operation.
    if (!read) return std::expected<void, ClipboardError>(std::unexpected(read.error()));
    text = std::move(*read);
    return std::expected<void, ClipboardError>();
  });
  if (!done) return std::unexpected(done.error());
  return text;
}

std::expected<std::string, ClipboardRetryError> read_clipboard_text(
    SharedClipboard& shared, Sleeper& sleeper, const ClipboardReadLimits& limits) {
  return read_selection_text(shared, sleeper, Selection::Clipboard, limits);
}

std::expected<std::string, ClipboardError> read_selection_once(ClipboardConnector& connector,
                                                               Selection which,
                                                               const ClipboardReadLimits& limits) {
  const ReadBound bound(limits);
  auto made = connector.connect();
  if (!made) return std::unexpected(made.error());
  // The connection in `made` is destroyed when this returns.
  return (*made)->read_text(which, bound);
}

std::expected<void, ClipboardRetryError> write_clipboard_text(SharedClipboard& shared,
                                                              Sleeper& sleeper,
                                                              const std::string& text) {
  return clipboard_retry(shared, sleeper, [&text](Clipboard& c) { return c.write_text(text); });
}

std::expected<void, ClipboardRetryError> write_clipboard_image(SharedClipboard& shared,
                                                               Sleeper& sleeper,
                                                               const RgbaImage& image) {
  return clipboard_retry(shared, sleeper, [&image](Clipboard& c) { return c.write_image(image); });
}

std::expected<void, ClipboardRetryError> write_clipboard_png(
    SharedClipboard& shared, Sleeper& sleeper,
    const std::shared_ptr<const std::vector<std::uint8_t>>& png) {
  return clipboard_retry(shared, sleeper, [&png](Clipboard& c) { return c.write_png(png); });
}

std::expected<void, ClipboardRetryError> clear_clipboard(SharedClipboard& shared,
                                                         Sleeper& sleeper) {
  return clipboard_retry(shared, sleeper, [](Clipboard& c) { return c.clear(); });
}

}  // namespace qb
