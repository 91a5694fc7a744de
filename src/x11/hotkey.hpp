// A system-wide key combination: a passive key grab on the root window of the
// default display, watched by a listener thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace qb {

// Modifier bits of a Hotkey.
enum HotkeyModifier : std::uint8_t {
  kHotkeyShift = 1,
  kHotkeyControl = 2,
  kHotkeyAlt = 4,
  kHotkeySuper = 8,
};

// A key combination: modifiers and the key that produces `keysym` (a Latin
// letter's lower-case keysym, such as 0x63 for C). Lock keys (Caps Lock, Num
// Lock, Scroll Lock) do not matter.
struct Hotkey {
  std::uint8_t modifiers = 0;
  std::uint32_t keysym = 0;

  // The number press events carry: the same for equal combinations.
  std::uint32_t id() const { return (std::uint32_t{modifiers} << 24) | (keysym & 0xffffff); }
  // "Ctrl+Alt+Shift+C": the modifiers in that order, then the key.
  std::string text() const;
  bool operator==(const Hotkey&) const = default;
};

enum class HotkeyState : std::uint8_t { Pressed, Released };

struct HotkeyEvent {
  std::uint32_t id = 0;
  HotkeyState state = HotkeyState::Pressed;
};

// Called on the service's listener thread; it should only hand work on.
using HotkeyHandler = std::function<void(const HotkeyEvent&)>;

class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Replaces the handler; events of registered hotkeys go to it.
  virtual void set_handler(HotkeyHandler handler) = 0;
  // Grabs the combination (with every combination of the lock keys); the
  // error text says why not, e.g. when another program holds it already.
  virtual std::expected<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
  virtual std::expected<void, std::string> unregister_hotkey(const Hotkey& hotkey) = 0;
};

struct X11HotkeyOptions {
  // How long register and unregister wait for the listener thread's answer.
  std::chrono::milliseconds answer_deadline{5000};
};

// The X11 service on the default display (DISPLAY). Its listener thread runs
// until the service is destroyed or the display goes away, and grabs the
// registered keys again when the keyboard map changes. Fails when the display
// cannot be opened.
std::expected<std::unique_ptr<HotkeyService>, std::string> start_x11_hotkey_service(
    X11HotkeyOptions options = {});

}  // namespace qb
