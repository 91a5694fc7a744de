// Every setting described once. A row gives the setting's key in the config
// file and its Config member (whose declaration gives the type and the
// default) and, when the dashboard sees it, the Settings member, its key and
// place in the Settings JSON, what a POST without it means, how a given value
// is stored and what the settings endpoint checks. The config file's reader
// and writer, Settings::from_config, the Settings writer and POST reader,
// Settings::store_into and the endpoint's checks all walk this table, so a
// setting added here reaches every one of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "core/field_count.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace qb {

// What a POST body without the key means. (An optional Settings member needs
// no rule: absent or null, nothing is given and the stored value stays.)
enum class SettingAbsent : std::uint8_t {
  refused,         // "missing field"
  config_default,  // Config's default
};

// How a value given by the dashboard is stored.
enum class SettingStore : std::uint8_t {
  as_given,
  trimmed,   // white space removed at both ends
  distinct,  // a repeated entry dropped, its first place kept
  capped,    // at most kMaxHistoryLimit
};

// What the settings endpoint checks before anything is stored.
enum class SettingCheck : std::uint8_t {
  none,
  port_floor,         // a port the program may bind without privileges
  translation_langs,  // 1 to 3 codes of the translation language table
  header_safe,        // sent in an HTTP header: printable ASCII once trimmed
};

struct SettingRules {
  SettingAbsent absent = SettingAbsent::refused;
  SettingStore store = SettingStore::as_given;
  SettingCheck check = SettingCheck::none;
};

// A setting. The dashboard sees it when the row names a Settings member,
// which has the type of the Config member or is optional of it.
template <class C, class V = std::monostate>
struct SettingRow {
  std::string_view key;  // in the config file
  C Config::*member;
  int place = -1;  // of view_key in the Settings JSON; -1: read from a POST, never written
  std::string_view view_key{};
  V Settings::*view = nullptr;
  SettingRules rules{};

  static constexpr bool shown = !std::is_same_v<V, std::monostate>;
};

// A dashboard key that shows a fact about the settings instead of a value:
// written out, and read from a POST only to be ignored (absent: false).
struct SettingFlag {
  int place;
  std::string_view key;
  bool Settings::*member;
  bool (*of)(const Config&);
};

inline bool ai_api_key_is_set(const Config& c) {
  return !trim_unicode_whitespace(c.ai_api_key).empty();
}

// In the order of the config file. A row: the config file's key and the
// Config member; then, for the dashboard, the place and key in the Settings
// JSON and the Settings member; then the rules that differ from the defaults.
// clang-format off
inline constexpr std::tuple kSettingTable{
    SettingRow{"token", &Config::token},
    SettingRow{"listen_port", &Config::listen_port,
               10, "dashboardPort", &Settings::dashboard_port,
               {.check = SettingCheck::port_floor}},
    SettingRow{"lan_enabled", &Config::lan_enabled,
               7, "lanEnabled", &Settings::lan_enabled},
    SettingRow{"lan_firewall_rule", &Config::lan_firewall_rule,
               8, "lanFirewallRule", &Settings::lan_firewall_rule},
    SettingRow{"lan_auto_switch", &Config::lan_auto_switch,
               9, "lanAutoSwitch", &Settings::lan_auto_switch},
    SettingRow{"output_mode", &Config::output_mode,
               0, "outputMode", &Settings::output_mode},
    SettingRow{"copy_to_clipboard", &Config::copy_to_clipboard,
               1, "copyToClipboard", &Settings::copy_to_clipboard},
    SettingRow{"keep_image_on_clipboard", &Config::keep_image_on_clipboard,
               2, "keepImageOnClipboard", &Settings::keep_image_on_clipboard,
               {.absent = SettingAbsent::config_default}},
    SettingRow{"beep_on_paste", &Config::beep_on_paste,
               3, "beepOnPaste", &Settings::beep_on_paste},
    SettingRow{"send_enable", &Config::send_enable,
               4, "sendEnable", &Settings::send_enable},
    SettingRow{"lang", &Config::lang,
               5, "lang", &Settings::lang},
    SettingRow{"new_token_when_start", &Config::new_token_when_start,
               6, "newTokenWhenStart", &Settings::new_token_when_start},
    SettingRow{"show_chinese_convert", &Config::show_chinese_convert,
               11, "showChineseConvert", &Settings::show_chinese_convert},
    SettingRow{"paste_wait_for_text_field", &Config::paste_wait_for_text_field,
               12, "pasteWaitForTextField", &Settings::paste_wait_for_text_field},
    SettingRow{"capture_hotkey_enabled", &Config::capture_hotkey_enabled,
               13, "captureHotkeyEnabled", &Settings::capture_hotkey_enabled,
               {.absent = SettingAbsent::config_default}},
    SettingRow{"pc_clips", &Config::pc_clips},
    SettingRow{"start_at_login", &Config::start_at_login,
               14, "startAtLogin", &Settings::start_at_login},
    SettingRow{"history", &Config::history},
    SettingRow{"history_limit", &Config::history_limit,
               15, "historyLimit", &Settings::history_limit,
               {.store = SettingStore::capped}},
    SettingRow{"phone_settings", &Config::phone_settings},
    SettingRow{"ai_base_url", &Config::ai_base_url,
               16, "aiBaseUrl", &Settings::ai_base_url,
               {.store = SettingStore::trimmed}},
    // The key itself never leaves the program: the flag at the end stands for it.
    SettingRow{"ai_api_key", &Config::ai_api_key,
               -1, "aiApiKey", &Settings::ai_api_key,
               {.store = SettingStore::trimmed, .check = SettingCheck::header_safe}},
    SettingRow{"ai_model", &Config::ai_model,
               17, "aiModel", &Settings::ai_model,
               {.store = SettingStore::trimmed}},
    SettingRow{"ai_translate_langs", &Config::ai_translate_langs,
               18, "aiTranslateLangs", &Settings::ai_translate_langs,
               {.store = SettingStore::distinct, .check = SettingCheck::translation_langs}},
    SettingRow{"previous_token", &Config::previous_token},
    SettingFlag{19, "aiApiKeySet", &Settings::ai_api_key_set, &ai_api_key_is_set},
};
// clang-format on

namespace setting_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_row : std::false_type {};
template <class C, class V>
struct is_row<SettingRow<C, V>> : std::true_type {};

// The types of a row's Config member and Settings member.
template <class Row>
struct row_types;
template <class C, class V>
struct row_types<SettingRow<C, V>> {
  using config = C;
  using view = V;
};

}  // namespace setting_detail

template <class V>
inline constexpr bool is_optional_setting = setting_detail::is_optional<V>::value;

// Calls `f` with every row, in the order of the config file.
template <class F>
constexpr void for_each_setting(F&& f) {
  std::apply(
      [&f](const auto&... entry) {
        auto one = [&f](const auto& e) {
          if constexpr (setting_detail::is_row<std::decay_t<decltype(e)>>::value) f(e);
        };
        (one(entry), ...);
      },
      kSettingTable);
}

// Calls `f` with every row the dashboard sees, in the order of the config file.
template <class F>
constexpr void for_each_shown_setting(F&& f) {
  for_each_setting([&f](const auto& row) {
    if constexpr (std::decay_t<decltype(row)>::shown) f(row);
  });
}

// Calls `f` with every flag.
template <class F>
constexpr void for_each_setting_flag(F&& f) {
  std::apply(
      [&f](const auto&... entry) {
        auto one = [&f](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, SettingFlag>) f(e);
        };
        (one(entry), ...);
      },
      kSettingTable);
}

// The number of keys in the Settings JSON.
inline constexpr int kSettingsJsonKeys = [] {
  int n = 0;
  for_each_shown_setting([&n](const auto& row) { n += row.place >= 0 ? 1 : 0; });
  for_each_setting_flag([&n](const SettingFlag&) { ++n; });
  return n;
}();

// Walks the keys of the Settings JSON in their order, calling `on_row` with
// a shown row and `on_flag` with a flag.
template <class OnRow, class OnFlag>
void for_each_settings_json_key(OnRow&& on_row, OnFlag&& on_flag) {
  for (int place = 0; place < kSettingsJsonKeys; ++place) {
    for_each_shown_setting([&on_row, place](const auto& row) {
      if (row.place == place) on_row(row);
    });
    for_each_setting_flag([&on_flag, place](const SettingFlag& flag) {
      if (flag.place == place) on_flag(flag);
    });
  }
}

// Whether a key belongs to the config file / to the dashboard's Settings
// JSON; the readers skip members under any other key.
inline bool is_config_key(std::string_view key) {
  bool found = false;
  for_each_setting([&](const auto& row) { found = found || row.key == key; });
  return found;
}
inline bool is_settings_json_key(std::string_view key) {
  bool found = false;
  for_each_shown_setting([&](const auto& row) { found = found || row.view_key == key; });
  for_each_setting_flag([&](const SettingFlag& flag) { found = found || flag.key == key; });
  return found;
}

// Reads the value at `pointer` as a setting of type T.
template <class T>
std::expected<T, JsonError> read_json_as(const JsonDocument& doc, const std::string& pointer) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_json_bool(doc, pointer);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_json_string(doc, pointer);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_json_string_list(doc, pointer);
  } else {
    return read_json_uint<T>(doc, pointer);
  }
}

namespace setting_detail {

// Each key once in each document, each place of the Settings JSON taken once,
// each view member of its setting's type or optional of it, and each rule
// made for the type it is given to.
consteval bool table_is_sound() {
  struct Keys {
    std::array<std::string_view, 32> seen{};
    std::size_t count = 0;
    bool repeated = false;
    constexpr void take(std::string_view key) {
      for (std::size_t i = 0; i < count; ++i) repeated = repeated || seen[i] == key;
      seen[count++] = key;
    }
  };
  Keys config_keys, json_keys;
  std::array<int, 32> at_place{};
  bool sound = true;
  auto take_place = [&](int place) {
    if (place < 0) return;
    sound = sound && place < kSettingsJsonKeys;
    if (sound) ++at_place[static_cast<std::size_t>(place)];
  };
  for_each_setting([&](const auto& row) {
    using Row = std::decay_t<decltype(row)>;
    config_keys.take(row.key);
    if constexpr (Row::shown) {
      using C = typename row_types<Row>::config;
      using V = typename row_types<Row>::view;
      static_assert(std::is_same_v<V, C> || std::is_same_v<V, std::optional<C>>,
                    "a view member has its setting's type or is optional of it");
      const SettingRules rules = row.rules;
      json_keys.take(row.view_key);
      take_place(row.place);
      sound = sound && (row.place >= 0 || is_optional<V>::value);
      sound = sound && (rules.absent == SettingAbsent::refused || !is_optional<V>::value);
      sound = sound && (rules.store != SettingStore::trimmed || std::is_same_v<C, std::string>);
      sound = sound && (rules.store != SettingStore::distinct ||
                        std::is_same_v<C, std::vector<std::string>>);
      sound = sound && (rules.store != SettingStore::capped || std::is_same_v<C, std::uint64_t>);
      sound =
          sound && (rules.check != SettingCheck::port_floor || std::is_same_v<V, std::uint16_t>);
      sound = sound && (rules.check != SettingCheck::translation_langs ||
                        std::is_same_v<V, std::optional<std::vector<std::string>>>);
    }
  });
  for_each_setting_flag([&](const SettingFlag& flag) {
    json_keys.take(flag.key);
    take_place(flag.place);
  });
  for (int i = 0; i < kSettingsJsonKeys; ++i) {
    sound = sound && at_place[static_cast<std::size_t>(i)] == 1;
  }
  return sound && !config_keys.repeated && !json_keys.repeated;
}

// No two rows name the same Config member or the same Settings member (a
// copied row whose member was not changed).
consteval bool members_are_distinct() {
  int rows = 0;
  int pairs = 0;
  for_each_setting([&](const auto& a) {
    ++rows;
    for_each_setting([&](const auto& b) {
      using A = std::decay_t<decltype(a)>;
      using B = std::decay_t<decltype(b)>;
      bool same = false;
      if constexpr (std::is_same_v<typename row_types<A>::config, typename row_types<B>::config>) {
        same = a.member == b.member;
      }
      if constexpr (A::shown && B::shown &&
                    std::is_same_v<typename row_types<A>::view, typename row_types<B>::view>) {
        same = same || a.view == b.view;
      }
      pairs += same ? 1 : 0;
    });
  });
  return pairs == rows;  // each row meets only itself
}

// Every Config member has its row: the rows name distinct members, so as many
// rows as members leaves none out.
consteval std::size_t row_count() {
  std::size_t n = 0;
  for_each_setting([&n](const auto&) { ++n; });
  return n;
}

static_assert(members_are_distinct(), "two rows of the settings table name the same member");
static_assert(row_count() == kFieldCount<Config>,
              "a Config member has no row in kSettingTable: add one, or the member is never "
              "saved");
static_assert(table_is_sound(),
              "the settings table repeats a key or a place, leaves a place out, or gives a rule "
              "to a type it is not made for");

}  // namespace setting_detail

}  // namespace qb
