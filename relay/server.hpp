// The relay service: HTTPS and secure WebSockets on one port.
#pragma once

#include "options.hpp"

namespace qb::relay {

// Sets up TLS, the phone page folder, the channel secret and the listening
// socket, then serves until SIGINT or SIGTERM. Returns the exit code: 0 after
// a signal, 2 when the certificate, key, folder or secret file cannot be used
// (one line on standard error), 1 when the address cannot be listened on.
int run_relay(const RelayOptions& options);

}  // namespace qb::relay
