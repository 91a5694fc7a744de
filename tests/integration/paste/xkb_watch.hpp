// Watches the core keyboard through XKB: bells and the key presses that
// change the modifier state, in the order the server handles them. Xlib stays
// in its own file (its macros clash with GoogleTest).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qb::test {

class XkbWatch {
 public:
  XkbWatch();
  ~XkbWatch();
  XkbWatch(const XkbWatch&) = delete;
  XkbWatch& operator=(const XkbWatch&) = delete;

  // Rings an end marker (from a display of its own), waits for it and gives
  // what was seen before it: "bell", "press <keycode>", "release <keycode>".
  std::vector<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test
