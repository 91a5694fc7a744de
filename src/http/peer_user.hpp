// Who is at the other end of a local TCP connection. A loopback listener is
// reachable by every user of the computer; the kernel knows which user owns
// the client's socket, so a server can serve its own user alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qb::http {

// The user owning the socket at the other end of the connected TCP socket
// `fd`, found through the kernel's socket diagnostics (NETLINK_SOCK_DIAG) for
// the exact address and port pair, or in /proc/net/tcp and tcp6 when those
// cannot be asked. Nothing when the other end is not a socket of this
// network namespace (a remote peer, or one already gone) or neither source
// answers.
std::optional<uid_t> local_peer_uid(int fd);

// The two sources on their own, for tests and the benchmark.
enum class PeerUidSource : std::uint8_t { SockDiag, ProcNet };
std::optional<uid_t> local_peer_uid(int fd, PeerUidSource source);

// A check for ServerOptions::admit_socket: true for a connection whose other
// end belongs to `uid`. Every other one (another user's, or one whose user
// cannot be found) is refused, and counted in one log line at most a minute
// ("{what}: closed … from another user …"), so that a neighbour's flood does
// not flood the log.
std::function<bool(int fd)> same_user_only(uid_t uid, std::string what);

}  // namespace qb::http
