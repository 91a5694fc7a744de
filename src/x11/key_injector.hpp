// Synthetic key presses into the focused window (XTest).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qb {

enum class Key : std::uint8_t { ControlL, V };

// One open input connection. A key pressed through it and not released is
// released when the session ends, also after an error.
class KeySession {
 public:
  virtual ~KeySession() = default;
  virtual std::expected<void, std::string> press(Key key) = 0;
  virtual std::expected<void, std::string> release(Key key) = 0;
};

class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  // A new connection; the error text says why none could be opened.
  virtual std::expected<std::unique_ptr<KeySession>, std::string> open() = 0;
};

namespace x11 {
class Connection;
}

// XTest on the default display. The connection and the key codes are kept
// between sessions; a changed keyboard map is read again, so a changed layout
// is followed.
class XTestKeyInjector final : public KeyInjector {
 public:
  std::expected<std::unique_ptr<KeySession>, std::string> open() override;
  static XTestKeyInjector& instance();

  // What one session uses and hands back when it ends cleanly.
  struct Kept {
    std::string display;  // DISPLAY when it was opened
    std::shared_ptr<x11::Connection> conn;
    std::array<std::uint8_t, 2> codes{};  // Control_L, v; 0 = none
  };
  void give_back(Kept kept);

 private:
  std::mutex mu_;
  std::optional<Kept> kept_;
};

}  // namespace qb
