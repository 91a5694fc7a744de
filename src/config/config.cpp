/*
 * Turns the settings record into JSON and back by walking the setting table, where each row pairs
 * a JSON key with a member pointer, and works out the interface language from the locale
 * environment. The config file's text can leave out the record's history and splice an already
 * written history array in its place.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config_file.hpp"
#include "config/setting_table.hpp"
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
  // ordered_json keeps insertion order, so the keys come out in the table's order.
  for_each_setting([&](const auto& row) { j[row.key] = this->*row.member; });
  // Replacing bad bytes keeps the writer from throwing: a record that holds
  // a broken text can still be saved.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string config_json_without_history(const Config& c, const std::string* history_list) {
  Json j = Json::object();
  for_each_setting([&](const auto& row) {
    if (std::string_view(row.key) != "history") j[row.key] = c.*row.member;
  });
  std::string out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (history_list) {
    // The object always holds the other settings, so the dump ends in a closing brace after at
    // least one key; the history array then goes in as the last key.
    out.pop_back();  // the closing brace
    out += ",\"history\":";
    out += *history_list;
    out += '}';
  }
  return out;
}

std::expected<Config, std::string> Config::from_json(std::string_view text) {
  StrictOptions options;
  options.known_key = is_config_key;
  auto doc = parse_strict_document(text, options);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->value.is_object()) {
    return std::unexpected(doc->error_at("", "invalid type: " + describe_json_value(doc->value) +
                                                 ", expected struct Config")
                               .to_string());
  }
  Config c = defaults();
  // Each key of the document is matched against every row; a key no row has is passed over, and
  // the first key that fails to read ends the whole read.
  for (const auto& [key, value] : doc->value.items()) {
    std::optional<JsonError> failed;
    for_each_setting([&](const auto& row) {
      if (row.key != key) return;
      using T = std::decay_t<decltype(c.*row.member)>;
      auto v = read_json_as<T>(*doc, "/" + json_pointer_token(key));
      if (v) {
        c.*row.member = std::move(*v);
      } else {
        failed = std::move(v.error());
      }
    });
    if (failed) return std::unexpected(failed->to_string());
  }
  return c;
}

bool ai_is_set_up(const Config& c) {
  return !trim_unicode_whitespace(c.ai_base_url).empty() &&
         !trim_unicode_whitespace(c.ai_api_key).empty() &&
         !trim_unicode_whitespace(c.ai_model).empty();
}

// Example: zh_TW.UTF-8 becomes zh-tw, parts zh and tw, giving zh-Hant; zh_SG reaches its last part
// and gives zh-Hans; en_GB gives en; fr, or a first part of any other length, gives nothing.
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
  // An empty text gives one empty part, which fails here.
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
  // The first variable that is set, non-empty and valid UTF-8 decides, even if it maps to nothing:
  // LANGUAGE=fr:en yields fr, no language, and so zh-Hant without looking at LANG.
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
