// Hex helpers for test vectors.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test {

// Reads two digits per byte, high nibble first, in either case: "aB" gives 0xab. An odd length or
// any non-hex character throws std::invalid_argument, and an empty string gives no bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// count consecutive byte values starting at first (wrapping at 256).
inline std::vector<std::uint8_t> byte_range(unsigned first, unsigned count) {
  std::vector<std::uint8_t> out;
  // The cast wraps, so first 254 with count 3 gives 254, 255, 0.
  for (unsigned i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

}  // namespace qb::test
