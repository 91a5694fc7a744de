// GTK and GLib call the UI's callbacks from C frames, which an exception
// cannot cross: one that reached them would end the program. Each callback
// runs its body through guard_callback: an exception is logged with what was
// being done, and the callback returns `fallback` (the loop goes on).
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>

#include "core/log.hpp"

namespace qb {

template <class R, class Body>
R guard_callback(std::string_view what, R fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    log_critical("{} failed: {}", what, e.what());
  } catch (...) {
    log_critical("{} failed: an unknown exception", what);
  }
  return fallback;
}

template <class Body>
void guard_callback(std::string_view what, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_critical("{} failed: {}", what, e.what());
  } catch (...) {
    log_critical("{} failed: an unknown exception", what);
  }
}

}  // namespace qb
