/*
 * Maps each link kind to its icon colour; the return after the switch covers a value outside the
 * enumerators.
 */
#include "app/status_icons.hpp"

namespace qb {

IconColour icon_colour_for_link(const LinkState& link) {
  switch (link.kind) {
    case LinkState::Kind::Starting:
      return IconColour::Grey;
    case LinkState::Kind::Connecting:
    case LinkState::Kind::Relay:
      return IconColour::Orange;
    case LinkState::Kind::Phone:
      return IconColour::Green;
    case LinkState::Kind::Offline:
      return IconColour::Red;
  }
  return IconColour::Grey;
}

}  // namespace qb
