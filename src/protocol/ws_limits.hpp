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
// one being written). Lists and settings replace their waiting copy, so a
// phone that stops reading while it asks again and again (a tab in the
// background) holds at most the list being written, its newest copy and a
// few small frames; the cap sits above that burst and one message at the
// limit besides (the history holds at most 16 MiB of texts: two lists and a
// whole message), so only a flood reaches it. Past it the socket is ended.
// One frame larger than this still goes when nothing else waits.
inline constexpr std::size_t kMaxQueuedFrameBytes = std::size_t{96} * 1024 * 1024;

}  // namespace qb
