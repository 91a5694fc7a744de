// The dispatcher's Secure half: an opened frame's op is looked up in the op
// table (src/phone/phone_ops.cpp) and performed against the host.
#pragma once

#include "phone/phone_host.hpp"
#include "phone/phone_link.hpp"
#include "protocol/e2e.hpp"

namespace qb {

// Checks the op's payload limit (before anything reads the payload) and its
// gate, then runs its handler. Needs the link's session (the frame was
// opened with it). An error is returned for the socket to log.
FrameResult handle_secure_op(PhoneHost& host, PhoneLink& link, OpenedFrame& opened);

}  // namespace qb
