// The status snapshot, the dashboard's document of the whole visible state;
// it carries the settings view (config/settings.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/types.hpp"
#include "config/settings.hpp"

namespace qb {

inline constexpr std::string_view kCaptureHotkeyText = "Ctrl+Alt+Shift+C";

struct DailyUsage {
  std::uint64_t seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t image_bytes = 0;
  bool deferred = true;

  void serialize(std::string& out) const;
};

struct LanStatus {
  bool enabled = false;
  std::string summary;
  bool may_bind = false;
  bool listening = false;
  std::optional<bool> probe_ok;
  bool in_use = false;
};

struct StatusSnapshot {
  std::string version;
  LinkState link;
  std::string relay_host;
  std::string channel;
  LanStatus lan;
  Settings settings;
  std::vector<std::string> history;
  std::optional<std::uint64_t> round_trip_ms;
  std::uint64_t pending_pastes = 0;
  std::uint64_t pc_clip_count = 0;
  std::string capture_hotkey;
  DailyUsage daily_usage;
  // The settings and the history already written as JSON, which App keeps
  // between the snapshots it publishes: when set, they stand in for
  // `settings` and `history`.
  std::shared_ptr<const std::string> settings_json;
  std::shared_ptr<const std::string> history_json;

  std::expected<std::string, std::string> to_json() const;
};

// The JSON array of the history's texts, as the snapshot carries it.
std::string history_json_text(const std::vector<std::string>& history);

}  // namespace qb
