#include "app/status.hpp"

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/utf8.hpp"

namespace qb {
namespace {

using ojson = nlohmann::ordered_json;

template <class T>
ojson optional_json(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

ojson settings_json(const Settings& s) {
  ojson j = ojson::object();
  j["outputMode"] = s.outputMode;
  j["copyToClipboard"] = s.copyToClipboard;
  j["keepImageOnClipboard"] = s.keepImageOnClipboard;
  j["beepOnPaste"] = s.beepOnPaste;
  j["sendEnable"] = s.sendEnable;
  j["lang"] = s.lang;
  j["newTokenWhenStart"] = s.newTokenWhenStart;
  j["lanEnabled"] = s.lanEnabled;
  j["lanFirewallRule"] = s.lanFirewallRule;
  j["lanAutoSwitch"] = s.lanAutoSwitch;
  j["dashboardPort"] = s.dashboardPort;
  j["showChineseConvert"] = s.showChineseConvert;
  j["pasteWaitForTextField"] = s.pasteWaitForTextField;
  j["captureHotkeyEnabled"] = s.captureHotkeyEnabled;
  j["startAtLogin"] = s.startAtLogin;
  j["historyLimit"] = s.historyLimit;
  j["aiBaseUrl"] = optional_json(s.aiBaseUrl);
  j["aiModel"] = optional_json(s.aiModel);
  j["aiTranslateLangs"] = optional_json(s.aiTranslateLangs);
  j["aiApiKeySet"] = s.aiApiKeySet;
  return j;
}

ojson usage_json(const DailyUsage& u) {
  ojson j = ojson::object();
  j["seconds"] = u.seconds;
  j["bytes"] = u.bytes;
  j["imageBytes"] = u.imageBytes;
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

Settings Settings::from_config(const Config& c) {
  Settings s;
  s.outputMode = c.output_mode;
  s.copyToClipboard = c.copy_to_clipboard;
  s.keepImageOnClipboard = c.keep_image_on_clipboard;
  s.beepOnPaste = c.beep_on_paste;
  s.sendEnable = c.send_enable;
  s.lang = c.lang;
  s.newTokenWhenStart = c.new_token_when_start;
  s.lanEnabled = c.lan_enabled;
  s.lanFirewallRule = c.lan_firewall_rule;
  s.lanAutoSwitch = c.lan_auto_switch;
  s.dashboardPort = c.listen_port;
  s.showChineseConvert = c.show_chinese_convert;
  s.pasteWaitForTextField = c.paste_wait_for_text_field;
  s.captureHotkeyEnabled = c.capture_hotkey_enabled;
  s.startAtLogin = c.start_at_login;
  s.historyLimit = c.history_limit;
  s.aiBaseUrl = c.ai_base_url;
  s.aiModel = c.ai_model;
  s.aiTranslateLangs = c.ai_translate_langs;
  s.aiApiKeySet = !trim_unicode_whitespace(c.ai_api_key).empty();
  return s;
}

void Settings::serialize(std::string& out) const {
  out += dump(settings_json(*this));
}

void DailyUsage::serialize(std::string& out) const {
  out += dump(usage_json(*this));
}

std::expected<std::string, std::string> StatusSnapshot::to_json() const {
  try {
    ojson lan_j = ojson::object();
    lan_j["enabled"] = lan.enabled;
    lan_j["summary"] = lan.summary;
    lan_j["mayBind"] = lan.mayBind;
    lan_j["listening"] = lan.listening;
    lan_j["probeOk"] = optional_json(lan.probeOk);
    lan_j["inUse"] = lan.inUse;

    ojson j = ojson::object();
    j["version"] = version;
    j["link"] = link_json(link);
    j["relayHost"] = relayHost;
    j["channel"] = channel;
    j["lan"] = std::move(lan_j);
    j["settings"] = settings_json(settings);
    j["history"] = history;
    j["roundTripMs"] = optional_json(roundTripMs);
    j["pendingPastes"] = pendingPastes;
    j["pcClipCount"] = pcClipCount;
    j["captureHotkey"] = captureHotkey;
    j["dailyUsage"] = usage_json(dailyUsage);
    return dump(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qb
