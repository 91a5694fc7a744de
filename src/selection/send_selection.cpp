/*
 * Sends the desktop's selected text into the phone's PC clips from a detached worker thread.
 * spawn_send_selection starts the thread. send_selection_to_phone takes the host's busy flag, so a
 * press while a send runs is dropped; it reads the primary selection, falls back to the clipboard,
 * limits the text, and hands it to the host to store and push. SelectionDesktop bundles the X11
 * pieces so that a test can supply its own.
 */
#include "selection/send_selection.hpp"

#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "x11/active_window.hpp"
#include "x11/bell.hpp"
#include "x11/shared_clipboard.hpp"
#include "x11/sleeper.hpp"

namespace qb {
namespace {

constexpr std::string_view kFrontmostFallback = "the frontmost app";

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Drops C0, DEL and C1 controls from well-formed UTF-8: a window's class
// name is the window's own choice of bytes.
std::string without_controls(std::string_view text) {
  // For example, "ab\x01c" becomes "abc", and the pair C2 85 is dropped whole. A C2 at the very
  // end is kept.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Lets the next worker run however this one ends.
struct BusyGuard {
  std::atomic<bool>& busy;
  ~BusyGuard() { busy.store(false); }
};

std::optional<std::string> read_primary(const SelectionDesktop& desktop) {
  if (!desktop.primary) return std::nullopt;
  auto text = read_selection_once(*desktop.primary, Selection::Primary, desktop.limits);
  if (!text) return std::nullopt;
  return limit_selection_text(std::move(*text));
}

std::optional<std::string> read_clipboard(const SelectionDesktop& desktop) {
  // Both the clipboard and the sleeper are needed; a missing one counts as no text.
  if (!desktop.clipboard || !desktop.sleeper) return std::nullopt;
  auto text = read_clipboard_text(*desktop.clipboard, *desktop.sleeper, desktop.limits);
  if (!text) return std::nullopt;
  return limit_selection_text(std::move(*text));
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

}  // namespace

std::optional<std::string> limit_selection_text(std::string text) {
  // Text that is only whitespace counts as none, so the caller falls back to the clipboard;
  // otherwise the untrimmed text is kept. Characters are counted by their lead bytes, and the cut
  // falls before the lead byte of the first character past the limit, so a multibyte character is
  // never split.
  if (trim_unicode_whitespace(text).empty()) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (chars == kSelectionTextLimit) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

std::string frontmost_app_name() {
  auto name = active_window_class();
  // Invalid UTF-8, or a name made only of control characters, shows the fallback text instead.
  if (!name || !is_valid_utf8(*name)) return std::string(kFrontmostFallback);
  std::string shown = without_controls(*name);
  if (shown.empty()) return std::string(kFrontmostFallback);
  return shown;
}

SelectionDesktop SelectionDesktop::system() {
  SelectionDesktop d;
  d.primary = std::make_shared<X11ClipboardConnector>();
  d.clipboard = &shared_clipboard();
  d.sleeper = &SystemSleeper::instance();
  d.bell = &X11Bell::instance();
  d.frontmost_app = frontmost_app_name;
  return d;
}

void send_selection_to_phone(const SelectionHost& host) {
  // Built on the first call and shared by every later worker.
  static const SelectionDesktop desktop = SelectionDesktop::system();
  send_selection_to_phone(host, desktop);
}

void send_selection_to_phone(const SelectionHost& host, const SelectionDesktop& desktop) {
  // exchange returns the previous value: true means another worker holds the flag. The guard is
  // built only after winning it, so a worker that loses never clears the holder's flag.
  if (host.busy().exchange(true)) return;
  BusyGuard guard{host.busy()};

  std::string_view source = "selected";
  std::optional<std::string> text = read_primary(desktop);
  if (!text) {
    source = "clipboard";
    text = read_clipboard(desktop);
  }
  if (!text) {
    const std::string app_name =
        desktop.frontmost_app ? desktop.frontmost_app() : std::string(kFrontmostFallback);
    log_info("send to phone: no text is selected in {} and the clipboard holds none", app_name);
    return;
  }

  // Counted before the text is moved into add_pc_clip.
  const std::size_t chars = count_chars(*text);
  host.add_pc_clip(std::move(*text));
  host.publish_status();
  host.pc_clips_changed();
  if (desktop.bell) desktop.bell->ring();
  // The clip is kept either way; only the log message differs.
  if (host.phone_linked()) {
    log_info("sent {} {} characters to the phone", chars, source);
  } else {
    log_info("kept {} {} characters for the phone; it gets them when it connects", chars, source);
  }
}

void spawn_send_selection(std::shared_ptr<const SelectionHost> host) {
  try {
    // The thread is detached; the captured shared_ptr keeps the host, and through it App, alive
    // until the worker ends.
    std::thread([host = std::move(host)] { send_selection_to_phone(*host); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: this press is lost, the next one may find one.
    log_info("send to phone: cannot start the worker: {}", e.what());
  }
}

}  // namespace qb
