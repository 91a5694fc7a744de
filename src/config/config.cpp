#include "config/config.hpp"

#include <cstdlib>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace qb {

using Json = nlohmann::ordered_json;

std::vector<std::string> default_ai_translate_langs() {
  return {"en", "zh-Hant", "zh-Hans"};
}

Config Config::defaults() {
  Config c;
  c.lang = detect_interface_language();
  return c;
}

std::string Config::to_json() const {
  Json j = Json::object();
  j["token"] = token;
  j["listen_port"] = listen_port;
  j["lan_enabled"] = lan_enabled;
  j["lan_firewall_rule"] = lan_firewall_rule;
  j["lan_auto_switch"] = lan_auto_switch;
  j["output_mode"] = output_mode;
  j["copy_to_clipboard"] = copy_to_clipboard;
  j["keep_image_on_clipboard"] = keep_image_on_clipboard;
  j["beep_on_paste"] = beep_on_paste;
  j["send_enable"] = send_enable;
  j["lang"] = lang;
  j["new_token_when_start"] = new_token_when_start;
  j["show_chinese_convert"] = show_chinese_convert;
  j["paste_wait_for_text_field"] = paste_wait_for_text_field;
  j["capture_hotkey_enabled"] = capture_hotkey_enabled;
  j["pc_clips"] = pc_clips;
  j["start_at_login"] = start_at_login;
  j["history"] = history;
  j["history_limit"] = history_limit;
  j["phone_settings"] = phone_settings;
  j["ai_base_url"] = ai_base_url;
  j["ai_api_key"] = ai_api_key;
  j["ai_model"] = ai_model;
  j["ai_translate_langs"] = ai_translate_langs;
  // Replacing bad bytes keeps the writer from throwing: a record that holds
  // a broken text can still be saved.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

using FieldReader =
    std::function<std::expected<void, JsonError>(Config&, const JsonDocument&, const std::string&)>;

template <class T>
FieldReader read_into(T Config::*field) {
  return [field](Config& c, const JsonDocument& doc,
                 const std::string& ptr) -> std::expected<void, JsonError> {
    std::expected<T, JsonError> v;
    if constexpr (std::is_same_v<T, bool>) {
      v = read_json_bool(doc, ptr);
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = read_json_string(doc, ptr);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      v = read_json_string_list(doc, ptr);
    } else {
      v = read_json_uint<T>(doc, ptr);
    }
    if (!v) return std::unexpected(std::move(v.error()));
    c.*field = std::move(*v);
    return {};
  };
}

const std::vector<std::pair<std::string_view, FieldReader>>& field_readers() {
  static const std::vector<std::pair<std::string_view, FieldReader>> readers = {
      {"token", read_into(&Config::token)},
      {"listen_port", read_into(&Config::listen_port)},
      {"lan_enabled", read_into(&Config::lan_enabled)},
      {"lan_firewall_rule", read_into(&Config::lan_firewall_rule)},
      {"lan_auto_switch", read_into(&Config::lan_auto_switch)},
      {"output_mode", read_into(&Config::output_mode)},
      {"copy_to_clipboard", read_into(&Config::copy_to_clipboard)},
      {"keep_image_on_clipboard", read_into(&Config::keep_image_on_clipboard)},
      {"beep_on_paste", read_into(&Config::beep_on_paste)},
      {"send_enable", read_into(&Config::send_enable)},
      {"lang", read_into(&Config::lang)},
      {"new_token_when_start", read_into(&Config::new_token_when_start)},
      {"show_chinese_convert", read_into(&Config::show_chinese_convert)},
      {"paste_wait_for_text_field", read_into(&Config::paste_wait_for_text_field)},
      {"capture_hotkey_enabled", read_into(&Config::capture_hotkey_enabled)},
      {"pc_clips", read_into(&Config::pc_clips)},
      {"start_at_login", read_into(&Config::start_at_login)},
      {"history", read_into(&Config::history)},
      {"history_limit", read_into(&Config::history_limit)},
      {"phone_settings", read_into(&Config::phone_settings)},
      {"ai_base_url", read_into(&Config::ai_base_url)},
      {"ai_api_key", read_into(&Config::ai_api_key)},
      {"ai_model", read_into(&Config::ai_model)},
      {"ai_translate_langs", read_into(&Config::ai_translate_langs)},
  };
  return readers;
}

}  // namespace

std::expected<Config, std::string> Config::from_json(std::string_view text) {
  auto doc = parse_strict_document(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->value.is_object()) {
    return std::unexpected(doc->error_at("", "invalid type: " + describe_json_value(doc->value) +
                                                 ", expected struct Config")
                               .to_string());
  }
  Config c = defaults();
  for (const auto& [key, value] : doc->value.items()) {
    for (const auto& [name, reader] : field_readers()) {
      if (name != key) continue;
      auto read = reader(c, *doc, "/" + json_pointer_token(key));
      if (!read) return std::unexpected(read.error().to_string());
      break;
    }
  }
  return c;
}

bool ai_is_set_up(const Config& c) {
  return !trim_unicode_whitespace(c.ai_base_url).empty() &&
         !trim_unicode_whitespace(c.ai_api_key).empty() &&
         !trim_unicode_whitespace(c.ai_model).empty();
}

std::optional<std::string> normalize_locale(std::string_view text) {
  std::string s = to_lower_ascii(text);
  for (char& ch : s) {
    if (ch == '_') ch = '-';
  }
  if (const auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);

  std::vector<std::string_view> parts;
  std::string_view rest = s;
  while (true) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts[0].size() != 2) return std::nullopt;
  if (parts[0] == "en") return "en";
  if (parts[0] != "zh") return std::nullopt;
  if (parts.size() == 1) return "zh-Hans";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto p = parts[i];
    if (p == "tw" || p == "hk" || p == "mo" || p == "hant") return "zh-Hant";
    if (i + 1 == parts.size()) return "zh-Hans";
  }
  return "zh-Hans";  // not reached: the last part always decides
}

std::string detect_interface_language() {
  std::optional<std::string> candidate;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    const std::string_view value(raw);
    if (value.empty() || !is_valid_utf8(value)) continue;
    // LANGUAGE is a priority list; only its first entry counts.
    candidate = std::string(std::string_view(name) == "LANGUAGE" ? value.substr(0, value.find(':'))
                                                                 : value);
    break;
  }
  if (!candidate) return "zh-Hant";
  std::string c = std::move(*candidate);
  if (const auto cut = c.find_first_of(".@"); cut != std::string::npos) c.resize(cut);
  for (char& ch : c) {
    if (ch == '_') ch = '-';
  }
  return normalize_locale(c).value_or("zh-Hant");
}

}  // namespace qb
