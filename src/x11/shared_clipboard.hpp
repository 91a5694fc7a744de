// The one process-wide clipboard connection and the retry rule that every
// clipboard access of the paste and the send-selection worker follows.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "x11/clipboard.hpp"
#include "x11/sleeper.hpp"

namespace qb {

// A lock around an optional connection: made on first use, dropped after a
// failed attempt so the next one starts afresh. The lock is held for one
// attempt at a time, never while sleeping between attempts.
class SharedClipboard {
 public:
  explicit SharedClipboard(std::shared_ptr<ClipboardConnector> connector)
      : connector_(std::move(connector)) {}
  SharedClipboard(const SharedClipboard&) = delete;
  SharedClipboard& operator=(const SharedClipboard&) = delete;

  using Operation = std::function<std::expected<void, ClipboardError>(Clipboard&)>;

  // One attempt: connect when there is no connection, then run `op`. Any
  // failure but ContentNotAvailable drops the connection.
  std::expected<void, ClipboardError> attempt(const Operation& op);

  // True while a connection exists (for tests).
  bool connected() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ClipboardConnector> connector_;
  std::unique_ptr<Clipboard> clipboard_;
};

// The process's shared X11 clipboard connection.
SharedClipboard& shared_clipboard();

inline constexpr int kClipboardAttempts = 5;
inline constexpr std::chrono::milliseconds kClipboardRetryStep{20};

// Why a clipboard operation failed for good.
struct ClipboardRetryError {
  // ContentNotAvailable (no retry), or the "gave up after" case.
  bool content_not_available = false;
  // A read passed its byte cap or deadline (TooLarge, TimedOut; no retry).
  bool read_limit = false;
  std::string text;
};

// Runs `op` in up to 5 attempts on `shared`, sleeping 20 ms × the attempt
// number after each failure; ContentNotAvailable and a passed read limit end
// at once.
std::expected<void, ClipboardRetryError> clipboard_retry(SharedClipboard& shared, Sleeper& sleeper,
                                                         const SharedClipboard::Operation& op);

// Another program's text, read under clipboard_retry within `limits`: one
// deadline for all the attempts, and never more than the byte cap held.
std::expected<std::string, ClipboardRetryError> read_selection_text(
    SharedClipboard& shared, Sleeper& sleeper, Selection which,
    const ClipboardReadLimits& limits = {});
// read_selection_text of the CLIPBOARD.
std::expected<std::string, ClipboardRetryError> read_clipboard_text(
    SharedClipboard& shared, Sleeper& sleeper, const ClipboardReadLimits& limits = {});
// One read on a connection of its own, closed afterwards; no retry. The
// deadline includes making the connection.
std::expected<std::string, ClipboardError> read_selection_once(
    ClipboardConnector& connector, Selection which, const ClipboardReadLimits& limits = {});

// The other operations under clipboard_retry.
std::expected<void, ClipboardRetryError> write_clipboard_text(SharedClipboard& shared,
                                                              Sleeper& sleeper,
                                                              const std::string& text);
std::expected<void, ClipboardRetryError> write_clipboard_image(SharedClipboard& shared,
                                                               Sleeper& sleeper,
                                                               const RgbaImage& image);
std::expected<void, ClipboardRetryError> write_clipboard_png(
    SharedClipboard& shared, Sleeper& sleeper,
    const std::shared_ptr<const std::vector<std::uint8_t>>& png);
std::expected<void, ClipboardRetryError> clear_clipboard(SharedClipboard& shared, Sleeper& sleeper);

}  // namespace qb
