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

// The most one phone socket keeps queued for sending (frames waiting and the
// one being written). Answers go out one by one as the peer reads, so only a
// peer that stops reading comes near it; past it the socket is ended. One
// frame larger than this (an Echo of a whole message) still goes when
// nothing else waits.
inline constexpr std::size_t kMaxQueuedFrameBytes = std::size_t{16} * 1024 * 1024;

}  // namespace qb
