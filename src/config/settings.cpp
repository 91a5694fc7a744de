/*
 * Converts between Config and the Settings view, and between Settings and JSON, with every step
 * driven by the rows and flags of the setting table. from_config copies Config members into the
 * view and derives the flags; from_document walks a parsed object key by key, reads each matching
 * row or flag, then fills table defaults or reports the first missing required key. store_into
 * writes the view back with each row's store rule. json_object emits rows and flags in table key
 * order, and serialize turns that into text.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/setting_table.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"

namespace qb {
namespace {

using ojson = nlohmann::ordered_json;

// A disengaged optional is written as JSON null, so the key still appears in the object; any other
// value is converted directly.
template <class T>
ojson json_value(const T& v) {
  if constexpr (is_optional_setting<T>) {
    return v ? ojson(*v) : ojson(nullptr);
  } else {
    return ojson(v);
  }
}

// An error that names the offending value's path ("dashboardPort: ...").
std::string located(std::string_view path, const JsonError& e) {
  return fmt::format("{}: {}", path, e.to_string());
}

// Reads the value of `key` (at `pointer`) for a Settings member of type V;
// null is "not given" for an optional member.
template <class V>
std::expected<V, std::string> read_view_value(const JsonDocument& doc, std::string_view key,
                                              const std::string& pointer) {
  if constexpr (is_optional_setting<V>) {
    using T = typename V::value_type;
    const ojson& value = doc.value.at(ojson::json_pointer(pointer));
    if (value.is_null()) return V{};
    // A non-array value is read once more as the whole list type, only to obtain an error that is
    // reported under the bare key.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      // Each entry is named by its index: "aiTranslateLangs[1]: ...".
      if (!value.is_array())
        return std::unexpected(located(key, read_json_as<T>(doc, pointer).error()));
      T list;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Each entry is addressed by appending its index to the pointer, such as
        // "/aiTranslateLangs/1"; the first entry that is not a string ends the read.
        auto item = read_json_string(doc, pointer + "/" + std::to_string(i));
        if (!item) return std::unexpected(located(fmt::format("{}[{}]", key, i), item.error()));
        list.push_back(std::move(*item));
      }
      return V{std::move(list)};
    } else {
      auto v = read_json_as<T>(doc, pointer);
      if (!v) return std::unexpected(located(key, v.error()));
      return V{std::move(*v)};
    }
  } else {
    auto v = read_json_as<V>(doc, pointer);
    if (!v) return std::unexpected(located(key, v.error()));
    return std::move(*v);
  }
}

// The row's store rule applies only to the type it fits; any other pairing returns the value
// unchanged. With distinct, {"en","de","en"} becomes {"en","de"} in first-seen order, and capped
// clamps to kMaxHistoryLimit.
template <class T>
T stored_value(const T& given, SettingStore how) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (how == SettingStore::trimmed) return std::string(trim_unicode_whitespace(given));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (how == SettingStore::distinct) {
      T kept;
      for (const auto& entry : given) {
        if (std::find(kept.begin(), kept.end(), entry) == kept.end()) kept.push_back(entry);
      }
      return kept;
    }
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (how == SettingStore::capped) return std::min(given, kMaxHistoryLimit);
  }
  return given;
}

}  // namespace

Settings Settings::from_config(const Config& c) {
  Settings s;
  for_each_shown_setting([&](const auto& row) {
    // Rows whose place is negative are skipped, so those view members keep their value-initialized
    // state.
    if (row.place >= 0) s.*row.view = c.*row.member;
  });
  for_each_setting_flag([&](const SettingFlag& flag) { s.*flag.member = flag.of(c); });
  return s;
}

std::expected<Settings, std::string> Settings::from_document(const JsonDocument& doc,
                                                             std::string_view text) {
  // A body that is not an object is rejected with an error positioned at the document root.
  if (!doc.value.is_object()) {
    return std::unexpected(
        doc.error_at("", fmt::format("invalid type: {}, expected struct Settings",
                                     describe_json_value(doc.value)))
            .to_string());
  }
  Settings s;
  std::vector<std::string_view> given;
  // Keys arrive in document order and keys matching no row or flag are ignored; checking failed
  // after each key makes the first bad key win.
  for (const auto& [key, value] : doc.value.items()) {
    const std::string pointer = "/" + json_pointer_token(key);
    std::optional<std::string> failed;
    for_each_shown_setting([&](const auto& row) {
      if (row.view_key != key) return;
      using V = std::decay_t<decltype(s.*row.view)>;
      auto v = read_view_value<V>(doc, row.view_key, pointer);
      if (!v) {
        failed = std::move(v.error());
        return;
      }
      s.*row.view = std::move(*v);
      // Only successful reads count as given, so a key that fails to read never masks a
      // missing-field error.
      given.push_back(row.view_key);
    });
    for_each_setting_flag([&](const SettingFlag& flag) {
      if (flag.key != key) return;
      auto v = read_view_value<bool>(doc, flag.key, pointer);
      if (v) {
        s.*flag.member = *v;
      } else {
        failed = std::move(v.error());
      }
    });
    if (failed) return std::unexpected(std::move(*failed));
  }

  const auto is_given = [&given](std::string_view key) {
    return std::find(given.begin(), given.end(), key) != given.end();
  };
  // In the order of the JSON, so that the first missing key is reported.
  std::optional<std::string_view> missing;
  // A value-initialized Config supplies the values for rows whose absence rule is config_default.
  const Config defaults{};
  for_each_settings_json_key(
      [&](const auto& row) {
        // Optional members are never required, because absence already means "not given".
        if constexpr (!is_optional_setting<std::decay_t<decltype(s.*row.view)>>) {
          if (is_given(row.view_key)) return;
          if (row.rules.absent == SettingAbsent::config_default) {
            s.*row.view = defaults.*row.member;
          } else if (!missing) {
            missing = row.view_key;
          }
        }
      },
      [](const SettingFlag&) {});
  if (missing) {
    // The missing-field error points at the end of the top-level value, or at the end of the text
    // when no span is known.
    const auto whole = doc.span("");
    const std::size_t end = whole ? whole->end : text.size();
    return std::unexpected(
        json_error_at(text, end, fmt::format("missing field `{}`", *missing)).to_string());
  }
  return s;
}

void Settings::store_into(Config& c) const {
  for_each_shown_setting([&](const auto& row) {
    const auto& given = this->*row.view;
    if constexpr (is_optional_setting<std::decay_t<decltype(given)>>) {
      // An unset optional leaves the Config member untouched.
      if (given) c.*row.member = stored_value(*given, row.rules.store);
    } else {
      c.*row.member = stored_value(given, row.rules.store);
    }
  });
  // This uses the limit now stored in c, so lowering it from 5 to 3 keeps the first 3 history
  // entries.
  if (c.history.size() > c.history_limit) c.history.resize(c.history_limit);
}

ojson Settings::json_object() const {
  ojson j = ojson::object();
  for_each_settings_json_key(
      [&](const auto& row) { j[row.view_key] = json_value(this->*row.view); },
      [&](const SettingFlag& flag) { j[flag.key] = this->*flag.member; });
  return j;
}

void Settings::serialize(std::string& out) const {
  // Texts that came from a POST may hold invalid UTF-8; they are written with
  // U+FFFD in place of the bad bytes.
  out += json_object().dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace qb
