/*
 * Keeps the channels in a map keyed by channel id, counts them per client address, and seats a
 * computer socket and at most one phone socket in each. Each join returns a Seat that shares its
 * channel; the seat passes messages on through deliver() and hands itself to the hub's leave()
 * when it is left, moved over or destroyed. The hub mutex guards the map and the counts, each
 * channel's own mutex guards its two peers, and where both are held the hub's is taken first.
 * Sockets pushed out of a channel are closed and logged only after the locks are released.
 */
#include "channel_hub.hpp"

#include <utility>

#include <fmt/format.h>

#include "channel_keys.hpp"
#include "log.hpp"
#include "protocol/frame.hpp"

namespace qb::relay {

namespace detail {
// Shared by the hub's map and each seat on it, so a seat still holds its channel after the hub
// drops it; id and short_id are set before the channel is shared and are read outside the lock.
struct Channel {
  std::string id;
  std::string short_id;
  std::mutex m;  // guards everything below
  std::string ip;
  std::shared_ptr<Peer> computer;
  std::shared_ptr<Peer> phone;
};
}  // namespace detail

namespace {

Message control(ControlOp op) {
  return Message{static_cast<char>(FrameClass::Control), static_cast<char>(op)};
}

}  // namespace

Message phone_connected_frame() {
  return control(ControlOp::PhoneConnected);
}
Message phone_disconnected_frame() {
  return control(ControlOp::PhoneDisconnected);
}

// Only the first two bytes are compared, so trailing bytes still match and anything shorter never
// does.
bool is_disconnect_phone(std::string_view message) {
  return message.size() >= 2 && message[0] == static_cast<char>(FrameClass::Control) &&
         message[1] == static_cast<char>(ControlOp::DisconnectPhone);
}

// ---------------------------------------------------------------------------

Seat::Seat(ChannelHub* hub, std::shared_ptr<detail::Channel> channel, Role role, Peer* peer)
    : hub_(hub), channel_(std::move(channel)), role_(role), peer_(peer) {
  short_id_ = channel_->short_id;
}

Seat::Seat(Seat&& other) noexcept
    : hub_(other.hub_),
      channel_(std::move(other.channel_)),
      role_(other.role_),
      peer_(other.peer_),
      short_id_(std::move(other.short_id_)) {
  // The moved-from seat is left with no channel, so its own destructor's leave() does nothing.
  other.channel_.reset();
}

Seat& Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    // This seat first gives up its current place, so the other side hears of that before this
    // object takes over the moved seat.
    leave();
    hub_ = other.hub_;
    channel_ = std::move(other.channel_);
    other.channel_.reset();
    role_ = other.role_;
    peer_ = other.peer_;
    short_id_ = std::move(other.short_id_);
  }
  return *this;
}

Seat::~Seat() {
  leave();
}

void Seat::leave() {
  if (channel_) hub_->leave(*this);
}

// A seat whose peer is no longer the one on its channel, because a newer socket replaced it, has
// its messages dropped; sends run under the channel lock, so they keep one order with the hub's
// notices.
Peer* Seat::deliver(std::string_view message) {
  if (!channel_) return nullptr;
  detail::Channel& ch = *channel_;
  std::shared_ptr<Peer> dropped;
  {
    std::lock_guard lock(ch.m);
    if (role_ == Role::Phone) {
      if (ch.phone.get() != peer_ || !ch.computer) return nullptr;
      ch.computer->send(message);
      return ch.computer.get();
    }
    if (ch.computer.get() != peer_) return nullptr;
    if (!is_disconnect_phone(message)) {
      if (!ch.phone) return nullptr;
      ch.phone->send(message);
      return ch.phone.get();
    }
    // The phone is taken out under the lock, so a repeated DisconnectPhone finds none and sends no
    // second notice; the close itself waits until the lock is released.
    dropped = std::move(ch.phone);
    ch.phone.reset();
    if (dropped) ch.computer->send(phone_disconnected_frame());
  }
  if (dropped) {
    dropped->close(kCloseNormal, "disconnected by the computer");
    log_info(fmt::format("channel {}: phone dropped at the computer's request (1000)", short_id_));
  }
  return nullptr;
}

// ---------------------------------------------------------------------------

ChannelHub::ChannelHub(HubLimits limits) : limits_(limits), superseded_(limits.superseded) {}

ChannelHub::~ChannelHub() = default;

// An open channel answers true whatever the counts; otherwise, with max_channels_per_ip 50, an
// address holding 49 channels passes and one holding 50 does not, and an unknown address counts as
// zero.
bool ChannelHub::has_room(const std::string& ip, const std::string& channel_id) const {
  std::lock_guard lock(m_);
  if (channels_.contains(channel_id)) return true;
  if (channels_.size() >= limits_.max_channels) return false;
  const auto it = per_ip_.find(ip);
  return it == per_ip_.end() || it->second < limits_.max_channels_per_ip;
}

std::size_t ChannelHub::channel_count() const {
  std::lock_guard lock(m_);
  return channels_.size();
}

bool ChannelHub::has_computer(const std::string& channel_id) const {
  std::lock_guard lock(m_);
  const auto it = channels_.find(channel_id);
  if (it == channels_.end()) return false;
  std::lock_guard channel_lock(it->second->m);
  return it->second->computer != nullptr;
}

void ChannelHub::supersede(const std::string& channel_id, const std::string& ip) {
  superseded_.mark(channel_id, ip, SupersededChannels::Clock::now());
}

std::expected<Seat, JoinRefusal> ChannelHub::join_computer(const std::string& channel_id,
                                                           const std::string& ip,
                                                           std::shared_ptr<Peer> peer) {
  std::shared_ptr<detail::Channel> ch;
  std::shared_ptr<Peer> old_computer;
  std::shared_ptr<Peer> old_phone;
  {
    std::lock_guard lock(m_);
    const auto it = channels_.find(channel_id);
    // Read before any increment below: a new channel from an address holding 49 of 50 passes and
    // leaves it at 50.
    const std::size_t from_ip = per_ip_.contains(ip) ? per_ip_.at(ip) : 0;
    if (it == channels_.end()) {
      if (channels_.size() >= limits_.max_channels) return std::unexpected(JoinRefusal::HubFull);
      if (from_ip >= limits_.max_channels_per_ip) return std::unexpected(JoinRefusal::IpFull);
      ch = std::make_shared<detail::Channel>();
      ch->id = channel_id;
      ch->short_id = std::string(short_channel_id(channel_id));
      ch->ip = ip;
      channels_.emplace(channel_id, ch);
      ++per_ip_[ip];
    } else {
      ch = it->second;
    }
    std::lock_guard channel_lock(ch->m);
    if (ch->ip != ip) {
      // The channel moves to the new computer's address and counts there.
      if (from_ip >= limits_.max_channels_per_ip) return std::unexpected(JoinRefusal::IpFull);
      if (--per_ip_[ch->ip] == 0) per_ip_.erase(ch->ip);
      ++per_ip_[ip];
      ch->ip = ip;
    }
    old_computer = std::exchange(ch->computer, peer);
    old_phone = std::exchange(ch->phone, nullptr);
  }
  // The replaced sockets are closed after both locks are released, kept alive until then by the
  // shared_ptrs taken out of the channel.
  if (old_computer) {
    old_computer->close(kCloseReplaced, "replaced by a newer connection");
    log_info(
        fmt::format("channel {}: computer replaced by a newer connection (4003)", ch->short_id));
  }
  if (old_phone) {
    old_phone->close(kCloseComputerGone, "the computer left");
    log_info(
        fmt::format("channel {}: phone closed, its computer was replaced (4004)", ch->short_id));
  }
  // A computer that holds the token again (a restored config, say) brings
  // the channel back.
  superseded_.unmark(channel_id);
  log_info(fmt::format("channel {}: computer connected from {}", ch->short_id, ip));
  return Seat(this, ch, Role::Computer, peer.get());
}

std::expected<Seat, JoinRefusal> ChannelHub::join_phone(const std::string& channel_id,
                                                        std::shared_ptr<Peer> peer) {
  std::shared_ptr<detail::Channel> ch;
  std::shared_ptr<Peer> old_phone;
  bool joined = false;
  {
    std::lock_guard lock(m_);
    const auto it = channels_.find(channel_id);
    if (it != channels_.end()) {
      ch = it->second;
      std::lock_guard channel_lock(ch->m);
      if (ch->computer) {
        old_phone = std::exchange(ch->phone, peer);
        // The old phone's goodbye first, then the new one's hello, and both
        // before anything the new phone sends.
        if (old_phone) ch->computer->send(phone_disconnected_frame());
        ch->computer->send(phone_connected_frame());
        joined = true;
      }
    }
  }
  // The superseded mark is checked first, so 4006 takes precedence over 4002 while the mark holds
  // at this time.
  if (!joined) {
    if (superseded_.marked(channel_id, SupersededChannels::Clock::now())) {
      peer->close(kClosePairingSuperseded, "the computer now runs with a new device token");
      log_info(fmt::format(
          "channel {}: phone turned away, its computer moved on to a new device token (4006)",
          short_channel_id(channel_id)));
      return std::unexpected(JoinRefusal::Superseded);
    }
    peer->close(kCloseNoComputer, "no computer on this channel");
    log_info(fmt::format("channel {}: phone turned away, no computer on the channel (4002)",
                         short_channel_id(channel_id)));
    return std::unexpected(JoinRefusal::NoComputer);
  }
  if (old_phone) {
    old_phone->close(kCloseReplaced, "the pairing was opened elsewhere");
    log_info(fmt::format("channel {}: phone replaced by a newer connection (4003)", ch->short_id));
  }
  log_info(fmt::format("channel {}: phone connected", ch->short_id));
  return Seat(this, ch, Role::Phone, peer.get());
}

void ChannelHub::leave(Seat& seat) {
  // The seat is emptied first, so a second leave() or the destructor finds no channel and returns
  // at once.
  const std::shared_ptr<detail::Channel> ch = std::move(seat.channel_);
  seat.channel_.reset();
  std::shared_ptr<Peer> orphan;
  bool left = false;
  {
    std::lock_guard lock(m_);
    std::lock_guard channel_lock(ch->m);
    // A seat whose peer has been replaced matches neither branch and changes nothing but the
    // cleanup below.
    if (seat.role_ == Role::Computer && ch->computer.get() == seat.peer_) {
      ch->computer.reset();
      orphan = std::exchange(ch->phone, nullptr);
      left = true;
    } else if (seat.role_ == Role::Phone && ch->phone.get() == seat.peer_) {
      ch->phone.reset();
      if (ch->computer) ch->computer->send(phone_disconnected_frame());
      left = true;
    }
    if (!ch->computer && !ch->phone) {
      const auto it = channels_.find(ch->id);
      // The map may already hold a newer channel under the same id, so only this very object is
      // removed and its address counted down.
      if (it != channels_.end() && it->second == ch) {
        channels_.erase(it);
        if (--per_ip_[ch->ip] == 0) per_ip_.erase(ch->ip);
      }
    }
  }
  // A seat that had been replaced neither logs nor fires the callback.
  if (!left) return;
  if (seat.role_ == Role::Computer) {
    log_info(fmt::format("channel {}: computer left", ch->short_id));
    // Called with no lock held, so the callback can use the hub without deadlocking on m_.
    if (on_computer_left_) on_computer_left_(ch->id);
    if (orphan) {
      orphan->close(kCloseComputerGone, "the computer left");
      log_info(fmt::format("channel {}: phone closed, its computer left (4004)", ch->short_id));
    }
  } else {
    log_info(fmt::format("channel {}: phone left", ch->short_id));
  }
}

}  // namespace qb::relay
