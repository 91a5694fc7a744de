// The four status pictures that the tray and the window icons show.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "app/types.hpp"

namespace qb {

// One picture as 8-bit RGBA rows, top row first, `stride` bytes apart.
struct StatusIcon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

enum class IconColour : std::uint8_t { Grey = 0, Red = 1, Orange = 2, Green = 3 };

// Indexed by IconColour: grey, red, orange, green.
struct StatusIcons {
  std::array<StatusIcon, 4> icons;
  const StatusIcon& operator[](IconColour c) const { return icons[static_cast<std::size_t>(c)]; }
};

// Starting grey; Connecting and Relay orange; Phone green; Offline red.
IconColour icon_colour_for_link(const LinkState& link);

}  // namespace qb
