#include "http/peer_user.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/log.hpp"

namespace qb::http {
namespace {

// One end of the connection as the kernel keys it.
struct End {
  int family = AF_UNSPEC;
  in6_addr addr{};         // an IPv4 address in the first four bytes
  std::uint16_t port = 0;  // host order
};

bool end_of(const sockaddr_storage& ss, End& end) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    end.family = AF_INET;
    std::memcpy(&end.addr, &in.sin_addr, sizeof in.sin_addr);
    end.port = ntohs(in.sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    end.family = AF_INET6;
    end.addr = in6.sin6_addr;
    end.port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// The two ends of `fd`: `peer` is the client, `self` this server.
bool ends_of(int fd, End& peer, End& self) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || !end_of(ss, peer))
    return false;
  ss = {};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || !end_of(ss, self))
    return false;
  return peer.family == self.family;
}

// An IPv4 address that reached an IPv6 socket, in its IPv4 form.
bool unmap_v4(End& end) {
  if (end.family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&end.addr)) return false;
  in6_addr v4{};
  std::memcpy(&v4, &end.addr.s6_addr[12], 4);
  end.addr = v4;
  end.family = AF_INET;
  return true;
}

// A socket that no longer belongs to anybody: the kernel reports uid 0 for
// it, which must not pass for root.
constexpr unsigned kTimeWait = 6;     // TCP_TIME_WAIT
constexpr unsigned kNewSynRecv = 12;  // TCP_NEW_SYN_RECV

// The socket of `peer` connected to `self`, asked of the kernel by its exact
// address and port pair: the same lookup an arriving packet from `self` to
// `peer` makes.
std::optional<uid_t> sock_diag_uid(const End& peer, const End& self) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  // The kernel answers at once; the deadline only guards against a hang.
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(self.port);
  const std::size_t addr_bytes = peer.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, &peer.addr, addr_bytes);
  std::memcpy(msg.req.id.idiag_dst, &self.addr, addr_bytes);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return std::nullopt;

  // One answer: the socket's record, or an error (no such socket).
  alignas(nlmsghdr) std::array<char, 8192> buf;
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // The answer is one socket or an error, so only its first message counts.
  const auto left = static_cast<std::size_t>(n);
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
  if (left < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left)
    return std::nullopt;
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR or other
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The lookup can fall back to a listener on the peer's port; only the
  // connected socket itself counts.
  if (ntohs(found->id.idiag_sport) != peer.port || ntohs(found->id.idiag_dport) != self.port)
    return std::nullopt;
  if (found->idiag_state == kTimeWait || found->idiag_state == kNewSynRecv) return std::nullopt;
  return static_cast<uid_t>(found->idiag_uid);
}

// An address and port as /proc/net/tcp and tcp6 print them: the address's
// 32-bit words as they lie in memory, the port in host order.
std::string proc_net_text(const End& end) {
  std::array<std::uint32_t, 4> words{};
  std::memcpy(words.data(), &end.addr, sizeof words);
  if (end.family == AF_INET) return fmt::format("{:08X}:{:04X}", words[0], end.port);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                     end.port);
}

// The owner of the row whose local end is `peer` and remote end `self`.
std::optional<uid_t> proc_net_uid(const char* table, const std::string& peer,
                                  const std::string& self) {
  std::FILE* f = std::fopen(table, "re");
  if (f == nullptr) return std::nullopt;
  std::optional<uid_t> uid;
  // Rows are short and of a fixed layout; a longer line is not one of them.
  std::array<char, 512> line;
  std::array<char, 64> local, remote;
  unsigned state = 0;
  unsigned long owner = 0;
  bool first = true;
  while (std::fgets(line.data(), line.size(), f) != nullptr) {
    if (std::exchange(first, false)) continue;  // the column names
    if (std::sscanf(line.data(), " %*[0-9]: %63[0-9A-F:] %63[0-9A-F:] %X %*s %*s %*s %lu",
                    local.data(), remote.data(), &state, &owner) != 4) {
      continue;
    }
    if (peer == local.data() && self == remote.data()) {
      if (state != kTimeWait && state != kNewSynRecv) uid = static_cast<uid_t>(owner);
      break;
    }
  }
  std::fclose(f);
  return uid;
}

std::optional<uid_t> proc_uid(End peer, End self) {
  if (peer.family == AF_INET) {
    if (auto uid = proc_net_uid("/proc/net/tcp", proc_net_text(peer), proc_net_text(self)))
      return uid;
    // A dual-stack client socket that reached an IPv4 listener.
    auto mapped = [](End e) {
      in6_addr a{};
      a.s6_addr[10] = 0xff;
      a.s6_addr[11] = 0xff;
      std::memcpy(&a.s6_addr[12], &e.addr, 4);
      e.addr = a;
      e.family = AF_INET6;
      return e;
    };
    return proc_net_uid("/proc/net/tcp6", proc_net_text(mapped(peer)), proc_net_text(mapped(self)));
  }
  return proc_net_uid("/proc/net/tcp6", proc_net_text(peer), proc_net_text(self));
}

std::optional<uid_t> lookup(int fd, std::optional<PeerUidSource> only) {
  End peer, self;
  if (!ends_of(fd, peer, self)) return std::nullopt;
  // An IPv6 server socket that took an IPv4 client sees mapped addresses;
  // the client's socket is keyed by the IPv4 pair.
  if (unmap_v4(peer)) unmap_v4(self);
  if (!only || *only == PeerUidSource::SockDiag) {
    if (auto uid = sock_diag_uid(peer, self)) return uid;
    if (only) return std::nullopt;
  }
  return proc_uid(peer, self);
}

}  // namespace

std::optional<uid_t> local_peer_uid(int fd) {
  return lookup(fd, std::nullopt);
}

std::optional<uid_t> local_peer_uid(int fd, PeerUidSource source) {
  return lookup(fd, source);
}

std::function<bool(int fd)> same_user_only(uid_t uid, std::string what) {
  struct Refusals {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> logged;
    std::uint64_t count = 0;  // since the last line
  };
  auto refusals = std::make_shared<Refusals>();
  return [uid, what = std::move(what), refusals](int fd) {
    const std::optional<uid_t> peer = local_peer_uid(fd);
    if (peer && *peer == uid) return true;
    std::lock_guard lock(refusals->mu);
    ++refusals->count;
    const auto now = std::chrono::steady_clock::now();
    if (refusals->logged && now - *refusals->logged < std::chrono::minutes(1)) return false;
    refusals->logged = now;
    const std::uint64_t n = std::exchange(refusals->count, 0);
    log_info(
        "{}: closed {} connection{} from another user unanswered (the last from {}); only uid {} "
        "is served",
        what, n, n == 1 ? "" : "s",
        peer ? fmt::format("uid {}", *peer) : std::string("a user that cannot be found"), uid);
    return false;
  };
}

}  // namespace qb::http
