// The dashboard's two documents: the settings view and the status snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/types.hpp"

namespace qb {

struct Config;

inline constexpr std::string_view kCaptureHotkeyText = "Ctrl+Alt+Shift+C";

// The dashboard's view of Config. The AI key never leaves the program: only
// whether one is set is written; a POST may carry a new key in ai_api_key.
struct Settings {
  std::uint8_t outputMode = 1;
  bool copyToClipboard = false;
  bool keepImageOnClipboard = false;
  bool beepOnPaste = false;
  bool sendEnable = true;
  std::string lang;
  bool newTokenWhenStart = true;
  bool lanEnabled = false;
  bool lanFirewallRule = true;
  bool lanAutoSwitch = false;
  std::uint16_t dashboardPort = 28899;
  bool showChineseConvert = true;
  bool pasteWaitForTextField = true;
  bool captureHotkeyEnabled = true;
  bool startAtLogin = false;
  std::uint64_t historyLimit = 50;
  std::optional<std::string> aiBaseUrl;
  std::optional<std::string> aiModel;
  std::optional<std::vector<std::string>> aiTranslateLangs;
  bool aiApiKeySet = false;
  std::optional<std::string> aiApiKey;  // never written out

  static Settings from_config(const Config& config);
  // Appends the compact 20-key JSON object.
  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string s;
    serialize(s);
    return s;
  }
  bool operator==(const Settings&) const = default;
};

struct DailyUsage {
  std::uint64_t seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t imageBytes = 0;
  bool deferred = true;

  void serialize(std::string& out) const;
};

struct LanStatus {
  bool enabled = false;
  std::string summary;
  bool mayBind = false;
  bool listening = false;
  std::optional<bool> probeOk;
  bool inUse = false;
};

struct StatusSnapshot {
  std::string version;
  LinkState link;
  std::string relayHost;
  std::string channel;
  LanStatus lan;
  Settings settings;
  std::vector<std::string> history;
  std::optional<std::uint64_t> roundTripMs;
  std::uint64_t pendingPastes = 0;
  std::uint64_t pcClipCount = 0;
  std::string captureHotkey;
  DailyUsage dailyUsage;

  std::expected<std::string, std::string> to_json() const;
};

}  // namespace qb
