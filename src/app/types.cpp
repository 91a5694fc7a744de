/*
 * Gives the text forms of the small value types: the status name of a link kind, the debug forms
 * used in logs and reports, dotted IPv4 text and the LAN summary line.
 */
#include "app/types.hpp"

#include <fmt/format.h>

namespace qb {

std::string_view LinkState::name() const {
  switch (kind) {
    case Kind::Starting:
      return "starting";
    case Kind::Connecting:
      return "connecting";
    case Kind::Relay:
      return "relay";
    case Kind::Phone:
      return "phone";
    case Kind::Offline:
      return "offline";
  }
  // Reached only for a value outside the enumerators.
  return "starting";
}

std::string LinkState::debug() const {
  switch (kind) {
    case Kind::Starting:
      return "Starting";
    case Kind::Connecting:
      // Doubled braces are fmt's escape for literal braces, so this yields, for example,
      // Connecting { attempt: 3 }.
      return fmt::format("Connecting {{ attempt: {} }}", attempt);
    case Kind::Relay:
      return "Relay";
    case Kind::Phone:
      return "Phone";
    case Kind::Offline:
      return fmt::format("Offline {{ reason: {} }}", debug_quote(reason));
  }
  return "Starting";
}

std::string ipv4_text(const Ipv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string LanPreflight::summary() const {
  switch (kind) {
    case Kind::Ready:
      return fmt::format("LAN ready on {}:{} (firewall profile: {})", ipv4_text(ip), port, text);
    case Kind::NeedsGrant:
      return fmt::format("LAN needs permission for {}:{} \u2014 {}", ipv4_text(ip), port, text);
    case Kind::NoLanIp:
      // NoLanIp breaks out to the shared line after the switch, which also serves any other value.
      break;
  }
  return "no private LAN address \u2014 using relay";
}

std::string LanPreflight::detail() const {
  if (kind == Kind::NoLanIp) return "NoLanIp";
  const bool ready = kind == Kind::Ready;
  // The last field is named profile for Ready and reason for NeedsGrant, and is printed quoted.
  return fmt::format("{} {{\n    ip: {},\n    port: {},\n    {}: {},\n}}",
                     ready ? "Ready" : "NeedsGrant", ipv4_text(ip), port,
                     ready ? "profile" : "reason", debug_quote(text));
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qb
