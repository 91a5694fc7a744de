// The persistent settings record, its JSON form and its defaults.
//
// The record is a plain value: copying it is the deep copy that every reader
// outside App works on. Loading and saving the encrypted file are declared
// here and defined in config_file.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// ["en", "zh-Hant", "zh-Hans"], a new list at every call.
std::vector<std::string> default_ai_translate_langs();

// The bits of Config::output_mode: where a text from the phone goes.
inline constexpr std::uint8_t kOutputPaste = 1;         // pasted into the focused window
inline constexpr std::uint8_t kOutputLocalClients = 2;  // handed to the local clients

// App::apply_settings stores no larger history limit.
inline constexpr std::uint64_t kMaxHistoryLimit = 500;

// The answer to an AI request while ai_is_set_up is false.
inline constexpr std::string_view kAiNotSetUpText = "AI is not set up on this PC";

struct Config {
  // The fields in the order of their JSON keys. The in-class values are the
  // defaults, except `lang`, which depends on the environment: use defaults().
  std::string token;
  std::uint16_t listen_port = 28899;
  bool lan_enabled = false;
  bool lan_firewall_rule = true;
  bool lan_auto_switch = false;
  std::uint8_t output_mode = kOutputPaste;  // kOutput* bits
  bool copy_to_clipboard = false;
  bool keep_image_on_clipboard = false;
  bool beep_on_paste = false;
  bool send_enable = true;
  std::string lang;
  bool new_token_when_start = true;
  bool show_chinese_convert = true;
  bool paste_wait_for_text_field = true;
  bool capture_hotkey_enabled = true;
  std::vector<std::string> pc_clips;
  bool start_at_login = false;
  std::vector<std::string> history;
  std::uint64_t history_limit = 50;
  std::string phone_settings;
  std::string ai_base_url;
  std::string ai_api_key;
  std::string ai_model;
  std::vector<std::string> ai_translate_langs = default_ai_translate_langs();
  // The token this PC ran with before the current one (empty: none). The
  // relay registration names it, so the relay can tell a phone that still
  // holds it that this pairing is gone rather than let it wait. Never shown
  // to the dashboard.
  std::string previous_token;

  // A record with every default; `lang` comes from the locale environment
  // variables as they are now.
  static Config defaults();

  bool operator==(const Config&) const = default;

  // Compact JSON with all 25 keys in declaration order. Text that is not
  // valid UTF-8 is written with U+FFFD in place of the bad bytes.
  std::string to_json() const;

  // Reads the JSON form: keys in any order, unknown keys skipped, absent keys
  // from defaults() (taken once per read). A duplicate key, null, a wrong
  // type, a negative number or one out of the field's range fails the whole
  // read with the reader's error text, which has a line and a column.
  static std::expected<Config, std::string> from_json(std::string_view text);

  // Reads the config file; never fails (config_file.cpp).
  static Config load();

  // Encrypts and writes this record to the config file (config_file.cpp).
  // Saves are serialised process-wide.
  std::expected<void, std::string> save() const;
};

// The AI endpoint can be asked: its base URL, key and model are all given
// (white space alone counts as not given).
bool ai_is_set_up(const Config& config);

// Maps a locale text to "en", "zh-Hans" or "zh-Hant", or nothing.
std::optional<std::string> normalize_locale(std::string_view text);

// The interface language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG:
// "en", "zh-Hant" or "zh-Hans"; "zh-Hant" when nothing usable is set.
std::string detect_interface_language();

}  // namespace qb
