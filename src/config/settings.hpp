// The dashboard's view of Config: the settings it shows and may change, with
// their JSON form. Which Config field each member mirrors, its key and the
// rules of reading and storing it are in setting_table.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qb {

struct Config;
class JsonDocument;

// The AI key never leaves the program: the view shows only whether one is
// set, and a POST may carry a new key in ai_api_key. An absent optional value
// means "not given": storing keeps the stored value.
struct Settings {
  std::uint8_t output_mode{};
  bool copy_to_clipboard{};
  bool keep_image_on_clipboard{};
  bool beep_on_paste{};
  bool send_enable{};
  std::string lang;
  bool new_token_when_start{};
  bool lan_enabled{};
  bool lan_firewall_rule{};
  bool lan_auto_switch{};
  std::uint16_t dashboard_port{};
  bool show_chinese_convert{};
  bool paste_wait_for_text_field{};
  bool capture_hotkey_enabled{};
  bool start_at_login{};
  std::uint64_t history_limit{};
  std::optional<std::string> ai_base_url;
  std::optional<std::string> ai_model;
  std::optional<std::vector<std::string>> ai_translate_langs;
  bool ai_api_key_set{};
  std::optional<std::string> ai_api_key;

  // Every shown value, the optional ones included; never the AI key.
  static Settings from_config(const Config& config);

  // Reads a POST body that the strict reader parsed from `text`: required
  // keys, defaults for the others, null or absent optional values as "not
  // given", unknown keys skipped. The error names the offending key and has a
  // line and a column.
  static std::expected<Settings, std::string> from_document(const JsonDocument& doc,
                                                            std::string_view text);

  // Stores the given values the way App::apply_settings keeps them: texts of
  // the AI endpoint trimmed, languages without repeats, the history limit at
  // most kMaxHistoryLimit with the history cut to it.
  void store_into(Config& config) const;

  // The 20-key JSON object; the key itself is never written. `json_object`
  // is for the documents that carry the settings.
  nlohmann::ordered_json json_object() const;
  // Appends the object as compact text.
  void serialize(std::string& out) const;
  std::string to_json() const {
    std::string s;
    serialize(s);
    return s;
  }
  bool operator==(const Settings&) const = default;
};

}  // namespace qb
