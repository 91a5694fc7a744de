// Small value types that the tasks exchange through App.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qb {

// The link status, replaced whole. Only the payload of the current kind is
// meaningful; the factories keep the others at their defaults so that == is
// the variant-and-payload comparison.
struct LinkState {
  enum class Kind : std::uint8_t { Starting, Connecting, Relay, Phone, Offline };
  Kind kind = Kind::Starting;
  std::uint32_t attempt = 0;  // Connecting
  std::string reason;         // Offline

  static LinkState starting() { return {}; }
  static LinkState connecting(std::uint32_t attempt) { return {Kind::Connecting, attempt, {}}; }
  static LinkState relay() { return {Kind::Relay, 0, {}}; }
  static LinkState phone() { return {Kind::Phone, 0, {}}; }
  static LinkState offline(std::string reason) { return {Kind::Offline, 0, std::move(reason)}; }

  // "starting", "connecting", "relay", "phone", "offline": log lines and the status JSON.
  std::string_view name() const;
  // Starting, Connecting { attempt: N }, Relay, Phone, Offline { reason: "…" }
  std::string debug() const;
  bool operator==(const LinkState&) const = default;
};

struct SessionState {
  std::optional<std::uint64_t> round_trip_ms;
  std::string relay_host;
  std::string channel;
  // Counts the registrations with the relay: a new one, even of the same
  // channel, may come from a relay that lost its short links.
  std::uint64_t registration = 0;
  bool lan_in_use = false;
  bool lan_listening = false;
  std::optional<bool> lan_probe_ok;
};

enum class RelayCommand : std::uint8_t {
  DropPhone = 0,
  Reconnect = 1,
  RotateToken = 2,
};

struct PasteText {
  std::string text;
};
struct PasteImage {
  std::vector<std::uint8_t> png;
};
struct PasteClear {};
using PasteJob = std::variant<PasteText, PasteImage, PasteClear>;

// A phone's text on its way to the local clients: one copy shared by all of
// them (a text may be nearly 64 MiB).
using PhoneText = std::shared_ptr<const std::string>;

enum class UiEvent : std::uint8_t {
  Refresh = 0,
  OpenDashboard = 1,
  OpenPairing = 2,
  ClosePairing = 3,
  Quit = 4,
};

struct UpdateStatus {
  enum class Kind : std::uint8_t {
    Idle = 0,
    Checking = 1,
    UpToDate = 2,
    Failed = 3,
    Off = 4,
    Staged = 5,
    Restarting = 6,
  };
  Kind kind = Kind::Idle;
  std::string version;  // Staged, Restarting

  static UpdateStatus staged(std::string v) { return {Kind::Staged, std::move(v)}; }
  static UpdateStatus restarting(std::string v) { return {Kind::Restarting, std::move(v)}; }
  bool operator==(const UpdateStatus&) const = default;
};

using Ipv4 = std::array<std::uint8_t, 4>;
std::string ipv4_text(const Ipv4& ip);

// The LAN readiness verdict.
struct LanPreflight {
  enum class Kind : std::uint8_t { Ready, NeedsGrant, NoLanIp };
  Kind kind = Kind::NoLanIp;
  Ipv4 ip{};
  std::uint16_t port = 0;
  std::string text;  // Ready: firewall profile; NeedsGrant: reason

  static LanPreflight ready(Ipv4 ip, std::uint16_t port, std::string profile) {
    return {Kind::Ready, ip, port, std::move(profile)};
  }
  static LanPreflight needs_grant(Ipv4 ip, std::uint16_t port, std::string reason) {
    return {Kind::NeedsGrant, ip, port, std::move(reason)};
  }
  static LanPreflight no_lan_ip() { return {}; }

  std::string summary() const;
  // Multi-line structural form for the preflight report and GET /api/preflight.
  std::string detail() const;
  bool operator==(const LanPreflight&) const = default;
};

// Text quoted the way the structural forms show texts: double quotes, with
// quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace qb
