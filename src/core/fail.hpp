// The failure of a function that returns std::expected<T, std::string>: the
// text as the error, so that `return fail("…")` reads as what happened.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qb {

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace qb
