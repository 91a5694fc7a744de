#include "paste_queue/paste.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "desktop/desktop_session.hpp"

namespace qb {
namespace {

// Unicode scalar values: every byte that does not continue a character.
std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Paster& system_paster() {
  static Paster paster(PasteDesktop::system());
  return paster;
}

}  // namespace

std::string PasteError::display() const {
  switch (kind) {
    case Kind::Clipboard:
      return "clipboard: " + text;
    case Kind::Keyboard:
      return "keyboard: " + text;
    case Kind::Image:
      return "image: " + text;
    case Kind::Unsupported:
      break;
  }
  return text;
}

PasteDesktop PasteDesktop::system() {
  return PasteDesktop{shared_clipboard(), XTestKeyInjector::instance(), X11Bell::instance(),
                      SystemSleeper::instance(), [] { return is_wayland_session(); }};
}

std::expected<void, PasteError> Paster::paste_text(std::string text, bool copy_to_clipboard,
                                                   bool beep_on_paste) {
  if (text.empty()) return {};
  if (d_.is_wayland()) return std::unexpected(PasteError::unsupported());
  SavedClipboard saved = copy_to_clipboard ? SavedClipboard::not_saved() : save_clipboard_text();
  if (auto written = write_clipboard_text(d_.clipboard, d_.sleeper, text); !written) {
    return std::unexpected(PasteError::clipboard(written.error().text));
  }
  return press_and_restore(std::move(saved), beep_on_paste,
                           fmt::format("pasted {} characters", count_characters(text)));
}

std::expected<void, PasteError> Paster::paste_image(std::vector<std::uint8_t> png,
                                                    bool keep_image_on_clipboard,
                                                    bool beep_on_paste) {
  // Checked first, so a bad picture is refused in every session. A plain
  // picture that checks out is offered as the phone sent it: decoding and
  // re-encoding it would only cost time and make the receiving program fetch
  // more bytes. Any other kind is decoded and offered in our own encoding.
  auto as_is = check_png_as_is(png, d_.image_limits);
  if (!as_is) return std::unexpected(PasteError::image("not a decodable PNG: " + as_is.error()));
  std::optional<RgbaImage> image;
  if (!*as_is) {
    auto decoded = decode_png(png, d_.image_limits);
    if (!decoded) {
      return std::unexpected(PasteError::image("not a decodable PNG: " + decoded.error()));
    }
    image = std::move(*decoded);
  }
  if (d_.is_wayland()) return std::unexpected(PasteError::unsupported());
  SavedClipboard saved =
      keep_image_on_clipboard ? SavedClipboard::not_saved() : save_clipboard_text();
  const std::size_t size = png.size();
  std::expected<void, ClipboardRetryError> written;
  if (image) {
    written = write_clipboard_image(d_.clipboard, d_.sleeper, *image);
    image.reset();  // the clipboard keeps its own encoded copy
  } else {
    written =
        write_clipboard_png(d_.clipboard, d_.sleeper,
                            std::make_shared<const std::vector<std::uint8_t>>(std::move(png)));
  }
  if (!written) return std::unexpected(PasteError::clipboard(written.error().text));
  return press_and_restore(std::move(saved), beep_on_paste,
                           fmt::format("pasted an image ({} bytes)", size));
}

std::expected<void, PasteError> Paster::press_and_restore(SavedClipboard saved, bool beep_on_paste,
                                                          const std::string& done_line) {
  if (beep_on_paste) d_.bell.ring();
  if (auto pressed = simulate_paste_keystroke(); !pressed) {
    restore_clipboard(std::move(saved));
    return pressed;
  }
  log_info(done_line);
  d_.sleeper.sleep(d_.timings.restore_delay);
  restore_clipboard(std::move(saved));
  return {};
}

std::expected<void, PasteError> Paster::simulate_paste_keystroke() {
  auto session = d_.keys.open();
  if (!session) {
    return std::unexpected(PasteError::keyboard("cannot open an input device: " + session.error()));
  }
  KeySession& keys = **session;
  if (auto down = keys.press(Key::ControlL); !down) {
    return std::unexpected(PasteError::keyboard("modifier down: " + down.error()));
  }
  d_.sleeper.sleep(d_.timings.key_gap);
  std::optional<PasteError> v_error;
  if (auto v = keys.press(Key::V); !v) {
    v_error = PasteError::keyboard("v: " + v.error());
  } else if (auto up = keys.release(Key::V); !up) {
    v_error = PasteError::keyboard("v: " + up.error());
  }
  d_.sleeper.sleep(d_.timings.key_gap);
  auto control_up = keys.release(Key::ControlL);
  session->reset();  // closes the connection; anything still held is released there
  if (v_error) return std::unexpected(*v_error);
  if (!control_up) {
    return std::unexpected(PasteError::keyboard("modifier up: " + control_up.error()));
  }
  return {};
}

SavedClipboard Paster::save_clipboard_text() {
  auto text = read_clipboard_text(d_.clipboard, d_.sleeper, d_.read_limits);
  if (!text) {
    // The text is our own words and numbers: the owner's bytes never reach the log.
    if (text.error().read_limit) {
      log_info("the previous clipboard was not saved: {}", text.error().text);
    }
    return SavedClipboard::empty();
  }
  return SavedClipboard::of_text(std::move(*text));
}

void Paster::restore_clipboard(SavedClipboard saved) {
  std::expected<void, ClipboardRetryError> done;
  switch (saved.kind) {
    case SavedClipboard::Kind::NotSaved:
      return;
    case SavedClipboard::Kind::Text:
      done = write_clipboard_text(d_.clipboard, d_.sleeper, saved.text);
      break;
    case SavedClipboard::Kind::Empty:
      done = clear_clipboard(d_.clipboard, d_.sleeper);
      break;
  }
  if (!done) {
    log_info("could not restore the previous clipboard: {}",
             PasteError::clipboard(done.error().text).display());
  }
}

std::expected<void, PasteError> paste_text(std::string text, bool copy_to_clipboard,
                                           bool beep_on_paste) {
  return system_paster().paste_text(std::move(text), copy_to_clipboard, beep_on_paste);
}

std::expected<void, PasteError> paste_image(std::vector<std::uint8_t> png,
                                            bool keep_image_on_clipboard, bool beep_on_paste) {
  return system_paster().paste_image(std::move(png), keep_image_on_clipboard, beep_on_paste);
}

std::expected<void, PasteError> simulate_paste_keystroke() {
  return system_paster().simulate_paste_keystroke();
}

SavedClipboard save_clipboard_text() {
  return system_paster().save_clipboard_text();
}

void restore_clipboard(SavedClipboard saved) {
  system_paster().restore_clipboard(std::move(saved));
}

}  // namespace qb
