// POST /api/settings: the JSON body read into Settings with the extractor's
// refusals, the port and language checks, and the handler.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/status.hpp"
#include "http/http_server.hpp"

namespace qb {

class DashboardHost;

// The largest settings body read.
inline constexpr std::size_t kSettingsBodyLimit = 2 * 1024 * 1024;

// Why a body was not taken as Settings: 400 when it is not JSON, 422 when it
// is JSON but not a Settings object. `text` is the whole plain-text reply.
struct BodyRefusal {
  unsigned status = 0;
  std::string text;
};

// Reads a Settings object: required keys, defaults for the three optional
// booleans, null or absent AI fields as "not given", unknown keys skipped.
std::expected<Settings, BodyRefusal> read_settings_body(std::string_view body);

// The first failing check, in order: the port, the number of translation
// languages, each language's code. Nothing when the settings pass.
std::optional<std::string> check_settings(const Settings& s);

// The route's body rule: a JSON content type (else 415) and at most 2 MiB
// (else 413), with the extractor's texts.
http::BodyRule settings_body_rule();

boost::asio::awaitable<http::Response> handle_post_settings(std::shared_ptr<DashboardHost> host,
                                                            const http::Request& req);

}  // namespace qb
