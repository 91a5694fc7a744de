/*
 * Writes the status snapshot as one compact JSON object by appending text in a fixed key order. It
 * reuses the settings and history JSON when the snapshot carries them already written, and
 * serialises the plain fields otherwise.
 */
#include "app/status.hpp"

#include "core/json_text.hpp"

namespace qb {
void DailyUsage::serialize(std::string& out) const {
  out += "{\"seconds\":";
  out += std::to_string(seconds);
  out += ",\"bytes\":";
  out += std::to_string(bytes);
  out += ",\"imageBytes\":";
  out += std::to_string(image_bytes);
  out += ",\"deferred\":";
  out += deferred ? "true" : "false";
  out += '}';
}

std::string history_json_text(const std::vector<std::string>& history) {
  std::size_t size = 2;
  // Each text needs at least its two quotes and a comma; escapes can make it longer, so this is
  // only a starting size.
  for (const auto& entry : history) size += entry.size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, history[i]);
  }
  out += ']';
  return out;
}

// Written by hand rather than through a value tree: the snapshot is built for
// every change, and its large parts usually come already written.
std::expected<std::string, std::string> StatusSnapshot::to_json() const {
  try {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string out;
    // The reserve counts the already written history, the part that can be large.
    out.reserve(1024 + (history_json ? history_json->size() : 0));
    out += "{\"version\":";
    append_json_string(out, version);
    out += ",\"link\":{\"state\":";
    append_json_string(out, link.name());
    // attempt appears only for Connecting and reason only for Offline, so other kinds carry no
    // payload keys.
    if (link.kind == LinkState::Kind::Connecting) {
      out += ",\"attempt\":";
      out += std::to_string(link.attempt);
    }
    if (link.kind == LinkState::Kind::Offline) {
      out += ",\"reason\":";
      append_json_string(out, link.reason);
    }
    out += "},\"relayHost\":";
    append_json_string(out, relay_host);
    out += ",\"channel\":";
    append_json_string(out, channel);
    out += ",\"lan\":{\"enabled\":";
    out += flag(lan.enabled);
    out += ",\"summary\":";
    append_json_string(out, lan.summary);
    out += ",\"mayBind\":";
    out += flag(lan.may_bind);
    out += ",\"listening\":";
    out += flag(lan.listening);
    out += ",\"probeOk\":";
    // An unknown probe result is written as null rather than false.
    out += lan.probe_ok ? flag(*lan.probe_ok) : "null";
    out += ",\"inUse\":";
    out += flag(lan.in_use);
    out += "},\"settings\":";
    if (settings_json) {
      out += *settings_json;
    } else {
      settings.serialize(out);
    }
    out += ",\"history\":";
    out += history_json ? *history_json : history_json_text(history);
    out += ",\"roundTripMs\":";
    out += round_trip_ms ? std::to_string(*round_trip_ms) : std::string("null");
    out += ",\"pendingPastes\":";
    out += std::to_string(pending_pastes);
    out += ",\"pcClipCount\":";
    out += std::to_string(pc_clip_count);
    out += ",\"captureHotkey\":";
    append_json_string(out, capture_hotkey);
    out += ",\"dailyUsage\":";
    daily_usage.serialize(out);
    out += '}';
    return out;
  } catch (const std::exception& e) {
    // Any exception raised while writing, such as a failed allocation, becomes the error text
    // instead of leaving the function.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qb
