// Sends the text selected on the desktop (PRIMARY), or else the CLIPBOARD's
// text, to the phone as the newest PC clip.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "selection/selection_host.hpp"
#include "x11/clipboard.hpp"

namespace qb {

class Bell;
class SharedClipboard;
class Sleeper;

// The most characters (Unicode scalar values) of one text sent.
inline constexpr std::size_t kSelectionTextLimit = 8000;

// None when `text` is empty or white space only; otherwise `text` untrimmed,
// cut to its first kSelectionTextLimit characters.
std::optional<std::string> limit_selection_text(std::string text);

// The class name (WM_CLASS) of the active window's application, control
// characters removed, or "the frontmost app".
std::string frontmost_app_name();

// Where the worker reads and what it rings.
struct SelectionDesktop {
  // Makes the connection of the one PRIMARY read.
  std::shared_ptr<ClipboardConnector> primary;
  SharedClipboard* clipboard = nullptr;
  Sleeper* sleeper = nullptr;
  Bell* bell = nullptr;
  std::function<std::string()> frontmost_app;
  // Both reads stop at the byte cap and the deadline, so an owner that
  // sends without end, or never answers, does not hold the worker.
  ClipboardReadLimits limits;

  // The X11 default display, shared_clipboard, real sleeps and the bell.
  static SelectionDesktop system();
};

// Runs one send on the calling thread; returns at once when another send is
// running. A text found goes first in the PC clips; the status is published
// and the transports told after it is there.
void send_selection_to_phone(const SelectionHost& host);
void send_selection_to_phone(const SelectionHost& host, const SelectionDesktop& desktop);

// Starts send_selection_to_phone on a detached thread of its own and returns.
void spawn_send_selection(std::shared_ptr<const SelectionHost> host);

}  // namespace qb
