/*
 * Serves POST /api/settings in stages. The route's body rule refuses a wrong content type or an
 * oversized body before the handler runs. read_settings_body then turns the text into Settings,
 * with 400 or 422 plain-text refusals. check_settings applies each shown setting's rule, and only
 * after that is the result applied through spawn_blocking and echoed back. Each stage returns on
 * its first failure, so a later stage never sees input that an earlier one refused.
 */
#include "dashboard/settings_endpoint.hpp"

#include <cstdint>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "ai/chat_completion.hpp"
#include "ai/translate_languages.hpp"
#include "config/setting_table.hpp"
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

BodyRefusal not_settings(std::string message) {
  return BodyRefusal{422, fmt::format("{}: {}", kNotSettings, message)};
}

// The branch is picked at compile time from the field's type, so a rule attached to a field of any
// other type matches no branch and passes.
template <class V>
std::optional<std::string> check_value(const V& value, SettingCheck check) {
  if constexpr (std::is_same_v<V, std::uint16_t>) {
    // Ports below 1024 are refused; 1024 itself passes.
    if (check == SettingCheck::port_floor && value < kLowestPort) {
      return fmt::format("the port must be {} or higher", kLowestPort);
    }
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    // Stored trimmed, so checked trimmed.
    if (check == SettingCheck::header_safe && value) {
      return ai_key_refusal(trim_unicode_whitespace(*value));
    }
  } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
    if (check == SettingCheck::translation_langs && value) {
      const auto& langs = *value;
      // An empty list fails this check, while an absent list is not checked at all.
      if (langs.empty() || langs.size() > kMaxTranslateLangs) {
        return fmt::format("choose 1 to {} translation languages", kMaxTranslateLangs);
      }
      for (const std::string& code : langs) {
        if (find_translate_language(code) == nullptr) {
          return fmt::format("unknown translation language {}", debug_quote(code));
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Settings, BodyRefusal> read_settings_body(std::string_view body) {
  StrictOptions options;
  options.known_key = is_settings_json_key;
  auto doc = parse_strict_document(body, options);
  if (!doc) {
    // A repeated key, or a number no setting can hold, is a fault of the
    // document's content, not of its syntax.
    if (doc.error().message.starts_with("duplicate field") ||
        doc.error().message.starts_with("number out of range")) {
      return std::unexpected(not_settings(doc.error().to_string()));
    }
    return std::unexpected(
        BodyRefusal{400, fmt::format("{}: {}", kNotJson, doc.error().to_string())});
  }
  auto settings = Settings::from_document(*doc, body);
  // Any error from from_document is reported as 422, not 400, because the body did parse as JSON.
  if (!settings) return std::unexpected(not_settings(std::move(settings.error())));
  return std::move(*settings);
}

std::optional<std::string> check_settings(const Settings& s) {
  std::optional<std::string> failed;
  for_each_shown_setting([&](const auto& row) {
    // Once a check has failed, the later rows are skipped, so only the first failure in table
    // order is reported.
    if (!failed) failed = check_value(s.*row.view, row.rules.check);
  });
  return failed;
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
  // too_large gives 413; any other buffering failure gives 400.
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
  // The reply is the host's settings after applying, not an echo of the request body.
  co_return http::Response::json(200, host->settings().to_json());
}

}  // namespace qb
