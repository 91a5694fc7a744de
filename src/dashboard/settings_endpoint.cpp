#include "dashboard/settings_endpoint.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "ai/translate_languages.hpp"
#include "core/json_strict.hpp"
#include "core/runtime.hpp"
#include "dashboard/dashboard_host.hpp"
#include "dashboard/dashboard_server.hpp"

namespace qb {
namespace {

constexpr std::string_view kNotJson = "Failed to parse the request body as JSON";
constexpr std::string_view kNotSettings =
    "Failed to deserialize the JSON body into the target type";

constexpr std::uint16_t kLowestPort = 1024;
constexpr std::size_t kMaxTranslateLangs = 3;

// The keys that must be present, in the order a missing one is reported.
constexpr std::array<std::string_view, 14> kRequiredKeys{
    "outputMode",    "copyToClipboard",   "beepOnPaste",        "sendEnable",
    "lang",          "newTokenWhenStart", "lanEnabled",         "lanFirewallRule",
    "lanAutoSwitch", "dashboardPort",     "showChineseConvert", "pasteWaitForTextField",
    "startAtLogin",  "historyLimit",
};

BodyRefusal not_settings(std::string message) {
  return BodyRefusal{422, fmt::format("{}: {}", kNotSettings, message)};
}

// "line L column C" of the byte before `end`, counted the way the JSON
// reader counts (the column is the byte count of the line up to `end`).
JsonError error_before(std::string_view text, std::size_t end, std::string message) {
  JsonError e{std::move(message), 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = end - line_start;
  return e;
}

// Reads one key's value into Settings; an error names the offending value's
// path ("dashboardPort: invalid type: ...").
using Field = std::function<std::expected<void, std::string>(
    const JsonDocument&, std::string_view key, const std::string& pointer, Settings&)>;

std::string located(std::string_view path, const JsonError& e) {
  return fmt::format("{}: {}", path, e.to_string());
}

template <class T, class Read>
Field field(T Settings::*member, Read read) {
  return [member, read](const JsonDocument& doc, std::string_view key, const std::string& ptr,
                        Settings& s) -> std::expected<void, std::string> {
    auto v = read(doc, ptr);
    if (!v) return std::unexpected(located(key, v.error()));
    s.*member = std::move(*v);
    return {};
  };
}

template <class T>
Field uint_field(T Settings::*member) {
  return field(member,
               [](const JsonDocument& d, const std::string& p) { return read_json_uint<T>(d, p); });
}

Field bool_field(bool Settings::*member) {
  return field(member,
               [](const JsonDocument& d, const std::string& p) { return read_json_bool(d, p); });
}

Field string_field(std::string Settings::*member) {
  return field(member,
               [](const JsonDocument& d, const std::string& p) { return read_json_string(d, p); });
}

const nlohmann::ordered_json& value_at(const JsonDocument& doc, const std::string& ptr) {
  return doc.value.at(nlohmann::ordered_json::json_pointer(ptr));
}

// Absent and null both mean "not given".
Field optional_string_field(std::optional<std::string> Settings::*member) {
  return [member](const JsonDocument& doc, std::string_view key, const std::string& ptr,
                  Settings& s) -> std::expected<void, std::string> {
    if (value_at(doc, ptr).is_null()) {
      (s.*member).reset();
      return {};
    }
    auto v = read_json_string(doc, ptr);
    if (!v) return std::unexpected(located(key, v.error()));
    s.*member = std::move(*v);
    return {};
  };
}

Field optional_list_field(std::optional<std::vector<std::string>> Settings::*member) {
  return [member](const JsonDocument& doc, std::string_view key, const std::string& ptr,
                  Settings& s) -> std::expected<void, std::string> {
    const auto& v = value_at(doc, ptr);
    if (v.is_null()) {
      (s.*member).reset();
      return {};
    }
    if (!v.is_array()) {
      auto wrong = read_json_string_list(doc, ptr);  // gives the type error
      return std::unexpected(located(key, wrong.error()));
    }
    std::vector<std::string> list;
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = read_json_string(doc, ptr + "/" + std::to_string(i));
      if (!item) return std::unexpected(located(fmt::format("{}[{}]", key, i), item.error()));
      list.push_back(std::move(*item));
    }
    s.*member = std::move(list);
    return {};
  };
}

const std::vector<std::pair<std::string_view, Field>>& fields() {
  static const std::vector<std::pair<std::string_view, Field>> table{
      {"outputMode", uint_field(&Settings::outputMode)},
      {"copyToClipboard", bool_field(&Settings::copyToClipboard)},
      {"keepImageOnClipboard", bool_field(&Settings::keepImageOnClipboard)},
      {"beepOnPaste", bool_field(&Settings::beepOnPaste)},
      {"sendEnable", bool_field(&Settings::sendEnable)},
      {"lang", string_field(&Settings::lang)},
      {"newTokenWhenStart", bool_field(&Settings::newTokenWhenStart)},
      {"lanEnabled", bool_field(&Settings::lanEnabled)},
      {"lanFirewallRule", bool_field(&Settings::lanFirewallRule)},
      {"lanAutoSwitch", bool_field(&Settings::lanAutoSwitch)},
      {"dashboardPort", uint_field(&Settings::dashboardPort)},
      {"showChineseConvert", bool_field(&Settings::showChineseConvert)},
      {"pasteWaitForTextField", bool_field(&Settings::pasteWaitForTextField)},
      {"captureHotkeyEnabled", bool_field(&Settings::captureHotkeyEnabled)},
      {"startAtLogin", bool_field(&Settings::startAtLogin)},
      {"historyLimit", uint_field(&Settings::historyLimit)},
      {"aiBaseUrl", optional_string_field(&Settings::aiBaseUrl)},
      {"aiModel", optional_string_field(&Settings::aiModel)},
      {"aiTranslateLangs", optional_list_field(&Settings::aiTranslateLangs)},
      {"aiApiKeySet", bool_field(&Settings::aiApiKeySet)},
      {"aiApiKey", optional_string_field(&Settings::aiApiKey)},
  };
  return table;
}

}  // namespace

std::expected<Settings, BodyRefusal> read_settings_body(std::string_view body) {
  auto doc = parse_strict_document(body);
  if (!doc) {
    // A repeated key is a fault of the document's shape, not of its syntax.
    if (doc.error().message.starts_with("duplicate field")) {
      return std::unexpected(not_settings(doc.error().to_string()));
    }
    return std::unexpected(
        BodyRefusal{400, fmt::format("{}: {}", kNotJson, doc.error().to_string())});
  }
  if (!doc->value.is_object()) {
    JsonError e = doc->error_at("", fmt::format("invalid type: {}, expected struct Settings",
                                                describe_json_value(doc->value)));
    return std::unexpected(not_settings(e.to_string()));
  }

  Settings s;
  s.keepImageOnClipboard = false;
  s.captureHotkeyEnabled = true;
  s.aiApiKeySet = false;
  std::vector<std::string_view> present;
  for (const auto& [key, value] : doc->value.items()) {
    const auto& table = fields();
    auto it =
        std::find_if(table.begin(), table.end(), [&key](const auto& f) { return f.first == key; });
    if (it == table.end()) continue;  // keys Settings does not have are skipped
    const std::string pointer = "/" + json_pointer_token(key);
    auto read = it->second(*doc, it->first, pointer, s);
    if (!read) return std::unexpected(not_settings(std::move(read.error())));
    present.push_back(it->first);
  }
  for (std::string_view key : kRequiredKeys) {
    if (std::find(present.begin(), present.end(), key) == present.end()) {
      const auto whole = doc->span("");
      const std::size_t end = whole ? whole->end : body.size();
      return std::unexpected(not_settings(
          error_before(body, end, fmt::format("missing field `{}`", key)).to_string()));
    }
  }
  return s;
}

std::optional<std::string> check_settings(const Settings& s) {
  if (s.dashboardPort < kLowestPort) {
    return fmt::format("the port must be {} or higher", kLowestPort);
  }
  if (s.aiTranslateLangs) {
    const auto& langs = *s.aiTranslateLangs;
    if (langs.empty() || langs.size() > kMaxTranslateLangs) {
      return fmt::format("choose 1 to {} translation languages", kMaxTranslateLangs);
    }
    for (const std::string& code : langs) {
      if (find_translate_language(code) == nullptr) {
        return fmt::format("unknown translation language {}", debug_quote(code));
      }
    }
  }
  return std::nullopt;
}

http::BodyRule settings_body_rule() {
  http::BodyRule rule;
  rule.limit = kSettingsBodyLimit;
  rule.keep = true;
  rule.check_head = [](const http::Request& req) -> std::optional<http::Response> {
    const std::string* type = req.header("Content-Type");
    if (type == nullptr || !http::is_json_content_type(*type)) {
      return http::Response::text(415, "Expected request with `Content-Type: application/json`");
    }
    return std::nullopt;
  };
  rule.refuse = [](bool too_large, const std::string& reason) {
    return http::Response::text(too_large ? 413 : 400,
                                fmt::format("Failed to buffer the request body: {}", reason));
  };
  return rule;
}

boost::asio::awaitable<http::Response> handle_post_settings(std::shared_ptr<DashboardHost> host,
                                                            const http::Request& req) {
  auto settings = read_settings_body(req.body);
  if (!settings) co_return http::Response::text(settings.error().status, settings.error().text);
  if (auto failed = check_settings(*settings)) co_return json_error_response(400, *failed);

  // Waits for the save (and may write the autostart entry): not on a worker.
  auto job = [host, s = std::move(*settings)] { return host->apply_settings(s); };
  auto applied = co_await spawn_blocking(std::move(job));
  if (!applied) co_return json_error_response(500, applied.error());
  co_return http::Response::json(200, host->settings().to_json());
}

}  // namespace qb
