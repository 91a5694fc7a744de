// The X11 bell.
#pragma once

namespace qb {

class Bell {
 public:
  virtual ~Bell() = default;
  // Rings once; failures are ignored.
  virtual void ring() = 0;
};

// A core Bell request at the server's base volume, on a connection of its own.
class X11Bell final : public Bell {
 public:
  void ring() override;
  static X11Bell& instance();
};

// X11Bell::instance().ring().
void beep();

}  // namespace qb
