// The four tray ICO files built into the program.
#pragma once

#include <span>

#include "app/status_icons.hpp"

namespace qb {

std::span<const unsigned char> status_icon_file(IconColour colour);

}  // namespace qb
