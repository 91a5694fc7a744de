// Size limits of the phone protocol's WebSocket messages, shared by every
// socket that carries frames: the LAN listener, the relay client and the
// relay service.
#pragma once

#include <cstddef>

namespace qb {

// The largest message a phone socket accepts: one frame per message, and an
// Image frame carries the page's whole PNG. A larger message ends the socket
// (close code 1009).
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} * 1024 * 1024;

}  // namespace qb
