// Writes to standard output and standard error ignore failures: a closed
// terminal must not stop the program.
#pragma once

#include <cstdio>
#include <string_view>

namespace qb {

inline void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qb
