// The channels: one computer socket and at most one phone socket each, and
// the rules that join them.
//
// - A phone that joins is announced to the computer with PhoneConnected
//   before any of its messages is passed on; a phone that replaces another
//   closes the old one (4003), and the old one's PhoneDisconnected reaches the
//   computer before the new PhoneConnected.
// - A phone that comes while the channel has no computer is closed (4002),
//   or with 4006 when the channel's computer has moved on to a new device
//   token (superseded.hpp): it will not come back to this channel.
// - A computer that leaves takes its phone with it (4004); a computer that
//   replaces another closes the old one (4003) and its phone (4004), since
//   the phone's end-to-end session belonged to the old socket.
// - DisconnectPhone [0x00, 0x12] from the computer closes the phone (1000)
//   and is not passed on; every other message goes to the other side
//   unchanged, in order.
//
// All of it runs under the channel's lock, so what a socket hands to the
// other side lines up with the channel's notices in one order. The relay
// keeps every socket of a channel on one event loop, so that lock is never
// contended and a message goes to the other side without a hand-off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "superseded.hpp"

namespace qb::relay {

using Message = std::string;

// Close codes the phone page knows.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseNoComputer = 4002;
inline constexpr std::uint16_t kCloseReplaced = 4003;
inline constexpr std::uint16_t kCloseComputerGone = 4004;
inline constexpr std::uint16_t kCloseInactive = 4005;
inline constexpr std::uint16_t kClosePairingSuperseded = 4006;

// One WebSocket as the hub sees it. Both calls never block and never call
// back into the hub; they are meant for the socket's own loop (the relay
// posts one made elsewhere there).
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one binary message (copied); messages go out in the order of the
  // calls.
  virtual void send(std::string_view message) = 0;
  // Drops what is queued and closes the socket with `code`. Later sends and
  // closes are ignored.
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
};

enum class Role : std::uint8_t { Computer, Phone };

struct HubLimits {
  std::size_t max_channels = 10000;
  std::size_t max_channels_per_ip = 50;
  SupersededLimits superseded{};
};

enum class JoinRefusal {
  NoComputer,  // phone only: the peer has been closed with 4002
  Superseded,  // phone only: the peer has been closed with 4006
  HubFull,     // computer only: max_channels reached
  IpFull,      // computer only: max_channels_per_ip reached for its address
};

namespace detail {
struct Channel;
}
class ChannelHub;

// A socket's place in a channel, from its join until leave() (or
// destruction). Used by the socket's own reader only.
class Seat {
 public:
  Seat() = default;
  Seat(Seat&& other) noexcept;
  Seat& operator=(Seat&& other) noexcept;
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat();

  // One binary message from this socket. Returns the peer it was handed to,
  // so the caller can wait while that peer's queue is long (valid until the
  // caller next waits: the channel holds it); null when it went nowhere (no
  // phone yet, DisconnectPhone, or this socket has been replaced).
  Peer* deliver(std::string_view message);

  // This socket leaves its channel; the other side hears of it. Idempotent.
  void leave();

  bool seated() const { return channel_ != nullptr; }
  Role role() const { return role_; }
  const std::string& short_id() const { return short_id_; }

 private:
  friend class ChannelHub;
  Seat(ChannelHub* hub, std::shared_ptr<detail::Channel> channel, Role role, Peer* peer);

  ChannelHub* hub_ = nullptr;
  std::shared_ptr<detail::Channel> channel_;
  Role role_ = Role::Phone;
  Peer* peer_ = nullptr;  // identity only; the socket outlives its seat
  std::string short_id_;
};

class ChannelHub {
 public:
  explicit ChannelHub(HubLimits limits);
  ~ChannelHub();
  ChannelHub(const ChannelHub&) = delete;
  ChannelHub& operator=(const ChannelHub&) = delete;

  // The computer of `channel_id` (already authenticated) joins from `ip`.
  std::expected<Seat, JoinRefusal> join_computer(const std::string& channel_id,
                                                 const std::string& ip, std::shared_ptr<Peer> peer);

  // A phone (already authenticated) joins; with no computer there it is
  // closed with 4002 (4006 when the channel is superseded) and refused.
  std::expected<Seat, JoinRefusal> join_phone(const std::string& channel_id,
                                              std::shared_ptr<Peer> peer);

  // Whether a computer from `ip` could join `channel_id` now: the channel is
  // open already, or there is room for one more in total and for `ip`.
  bool has_room(const std::string& ip, const std::string& channel_id) const;

  std::size_t channel_count() const;

  // Whether a computer is on `channel_id` now.
  bool has_computer(const std::string& channel_id) const;

  // Called with a channel's id after its computer left (not when a newer
  // connection replaced it), outside the hub's locks. Set before serving.
  void on_computer_left(std::function<void(const std::string&)> callback) {
    on_computer_left_ = std::move(callback);
  }

  // A computer registering from `ip` proved it held the token of
  // `channel_id` and now runs with another: the channel is superseded until
  // a computer joins it again.
  void supersede(const std::string& channel_id, const std::string& ip);

 private:
  friend class Seat;
  void leave(Seat& seat);

  HubLimits limits_;
  mutable std::mutex m_;
  std::unordered_map<std::string, std::shared_ptr<detail::Channel>> channels_;
  std::unordered_map<std::string, std::size_t> per_ip_;
  SupersededChannels superseded_;
  std::function<void(const std::string&)> on_computer_left_;
};

// Control frames the relay sends or recognises.
Message phone_connected_frame();                     // [0x00, 0x10]
Message phone_disconnected_frame();                  // [0x00, 0x11]
bool is_disconnect_phone(std::string_view message);  // [0x00, 0x12, ...]

}  // namespace qb::relay
