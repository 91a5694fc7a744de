// One paste into the window that has the keyboard focus: the content goes on
// the CLIPBOARD, Ctrl+V is pressed, and the text the clipboard held before is
// put back afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/png_image.hpp"
#include "x11/bell.hpp"
#include "x11/key_injector.hpp"
#include "x11/shared_clipboard.hpp"
#include "x11/sleeper.hpp"

namespace qb {

inline constexpr std::string_view kWaylandPasteRefusal =
    "pasting is not available in a Wayland session yet; log in with an X11 (Xorg) session";

struct PasteError {
  enum class Kind : std::uint8_t { Clipboard = 0, Keyboard = 1, Image = 2, Unsupported = 3 };
  Kind kind = Kind::Clipboard;
  std::string text;

  static PasteError clipboard(std::string t) { return {Kind::Clipboard, std::move(t)}; }
  static PasteError keyboard(std::string t) { return {Kind::Keyboard, std::move(t)}; }
  static PasteError image(std::string t) { return {Kind::Image, std::move(t)}; }
  static PasteError unsupported() { return {Kind::Unsupported, std::string(kWaylandPasteRefusal)}; }

  // "clipboard: …", "keyboard: …", "image: …", or the Unsupported text itself.
  std::string display() const;
  bool operator==(const PasteError&) const = default;
};

// What a paste saved so it can put it back.
struct SavedClipboard {
  enum class Kind : std::uint8_t { Text, Empty, NotSaved };
  Kind kind = Kind::NotSaved;
  std::string text;  // Text

  static SavedClipboard of_text(std::string t) { return {Kind::Text, std::move(t)}; }
  static SavedClipboard empty() { return {Kind::Empty, {}}; }
  static SavedClipboard not_saved() { return {Kind::NotSaved, {}}; }
  bool operator==(const SavedClipboard&) const = default;
};

struct PasteTimings {
  std::chrono::milliseconds key_gap{30};         // between the key events of Ctrl+V
  std::chrono::milliseconds restore_delay{400};  // before the old clipboard goes back
};

// The desktop one paste works on. Every member must outlive the Paster.
struct PasteDesktop {
  SharedClipboard& clipboard;
  KeyInjector& keys;
  Bell& bell;
  Sleeper& sleeper;
  std::function<bool()> is_wayland;
  ImageLimits image_limits{};
  PasteTimings timings{};
  // How long and how far the clipboard is read before a paste; past either,
  // the previous clipboard counts as empty and the paste goes ahead.
  ClipboardReadLimits read_limits{};

  // The real X11 desktop: the shared clipboard, XTest, the core bell.
  static PasteDesktop system();
};

// The paste sequence. Blocking; one paste at a time (the paste queue runs
// them one by one on its own thread).
class Paster {
 public:
  explicit Paster(PasteDesktop desktop) : d_(std::move(desktop)) {}

  std::expected<void, PasteError> paste_text(std::string text, bool copy_to_clipboard,
                                             bool beep_on_paste);
  std::expected<void, PasteError> paste_image(std::vector<std::uint8_t> png,
                                              bool keep_image_on_clipboard, bool beep_on_paste);
  // Ctrl+V through the key injector; Control is released whatever happens to "v".
  std::expected<void, PasteError> simulate_paste_keystroke();
  // The CLIPBOARD's text, or Empty when it holds none or cannot be read
  // within the read limits (logged once).
  SavedClipboard save_clipboard_text();
  // Puts `saved` back; a failure is logged, not returned.
  void restore_clipboard(SavedClipboard saved);

 private:
  // The common tail: beep, keystroke, log, wait, restore.
  std::expected<void, PasteError> press_and_restore(SavedClipboard saved, bool beep_on_paste,
                                                    const std::string& done_line);

  PasteDesktop d_;
};

// The same operations on the real desktop (PasteDesktop::system()).
std::expected<void, PasteError> paste_text(std::string text, bool copy_to_clipboard,
                                           bool beep_on_paste);
std::expected<void, PasteError> paste_image(std::vector<std::uint8_t> png,
                                            bool keep_image_on_clipboard, bool beep_on_paste);
std::expected<void, PasteError> simulate_paste_keystroke();
SavedClipboard save_clipboard_text();
void restore_clipboard(SavedClipboard saved);

}  // namespace qb
