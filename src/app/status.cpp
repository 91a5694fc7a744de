#include "app/status.hpp"

#include <nlohmann/json.hpp>

namespace qb {
namespace {

using ojson = nlohmann::ordered_json;

template <class T>
ojson optional_json(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

ojson usage_json(const DailyUsage& u) {
  ojson j = ojson::object();
  j["seconds"] = u.seconds;
  j["bytes"] = u.bytes;
  j["imageBytes"] = u.image_bytes;
  j["deferred"] = u.deferred;
  return j;
}

ojson link_json(const LinkState& link) {
  ojson j = ojson::object();
  j["state"] = link.name();
  if (link.kind == LinkState::Kind::Connecting) j["attempt"] = link.attempt;
  if (link.kind == LinkState::Kind::Offline) j["reason"] = link.reason;
  return j;
}

// Texts that came from a phone may hold invalid UTF-8; they are written with
// U+FFFD in place of the bad bytes rather than failing the whole document.
std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

void DailyUsage::serialize(std::string& out) const {
  out += dump(usage_json(*this));
}

std::expected<std::string, std::string> StatusSnapshot::to_json() const {
  try {
    ojson lan_j = ojson::object();
    lan_j["enabled"] = lan.enabled;
    lan_j["summary"] = lan.summary;
    lan_j["mayBind"] = lan.may_bind;
    lan_j["listening"] = lan.listening;
    lan_j["probeOk"] = optional_json(lan.probe_ok);
    lan_j["inUse"] = lan.in_use;

    ojson j = ojson::object();
    j["version"] = version;
    j["link"] = link_json(link);
    j["relayHost"] = relay_host;
    j["channel"] = channel;
    j["lan"] = std::move(lan_j);
    j["settings"] = settings.json_object();
    j["history"] = history;
    j["roundTripMs"] = optional_json(round_trip_ms);
    j["pendingPastes"] = pending_pastes;
    j["pcClipCount"] = pc_clip_count;
    j["captureHotkey"] = capture_hotkey;
    j["dailyUsage"] = usage_json(daily_usage);
    return dump(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qb
