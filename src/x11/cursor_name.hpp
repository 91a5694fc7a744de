// The name of the pointer's current cursor (XFIXES).
#pragma once

#include <optional>
#include <string>

namespace qb {

// The cursor's name on the default display; nullopt when there is no display,
// no XFIXES, a protocol error, an unnamed cursor or a name that is not UTF-8.
std::optional<std::string> pointer_cursor_name();

}  // namespace qb
