// Synthetic key presses into the focused window (XTest).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

// XTest on the default display; the key codes come from the server's keyboard
// map at each open, so a changed layout is followed.
class XTestKeyInjector final : public KeyInjector {
 public:
  std::expected<std::unique_ptr<KeySession>, std::string> open() override;
  static XTestKeyInjector& instance();
};

}  // namespace qb
