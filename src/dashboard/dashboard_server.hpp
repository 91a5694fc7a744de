// The dashboard server: the loopback HTTP API, the live status events, the
// local-client socket and the built-in pages, on the listener that the
// single-instance claim holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/fd.hpp"
#include "dashboard/connect_url.hpp"
#include "dashboard/dashboard_host.hpp"
#include "dashboard/dashboard_pages.hpp"
#include "dashboard/events.hpp"
#include "http/http_server.hpp"

namespace qb {

class App;
struct Config;

// Asks the AI service for one answer with these settings (on the blocking
// pool): the answer text or the error text.
using AiTestFn = std::function<std::expected<std::string, std::string>(const Config&)>;

struct DashboardOptions {
  // Silence on /api/events after which a keep-alive comment goes out.
  std::chrono::milliseconds events_keepalive{std::chrono::seconds(15)};
  // Time between the terminate reply and the Quit sent to the UI loop.
  std::chrono::milliseconds quit_delay{150};
  // Body bound of the routes that ignore their body.
  std::size_t ignored_body_limit = 64 * 1024;
  LocalClientLimits local_clients;
  ConnectUrlOptions connect;
  http::ServerOptions server;
  // The pages the page route serves; empty: dashboard_pages().
  std::span<const DashboardPage> pages;
  // POST /api/aiTest; empty: the AI client is not part of this build.
  AiTestFn ai_test;
};

// The task body: serves the API over `app` on `listener` (bound to
// 127.0.0.1 and listening; owned from now on) until serving fails, which is
// logged as CRITICAL "dashboard server stopped: {}". The rest of the program
// runs on. Only connections from the user this program runs as are served;
// another user's are closed unanswered.
boost::asio::awaitable<void> run_dashboard_server(std::shared_ptr<App> app, UniqueFd listener,
                                                  DashboardOptions options = {});

// The route table over `host`, with the Host and Origin checks in front.
std::shared_ptr<http::Router> dashboard_router(std::shared_ptr<DashboardHost> host,
                                               DashboardOptions options = {});

// Every JSON error reply of the API: {"error": message} with `status`.
http::Response json_error_response(std::uint16_t status, std::string_view message);

// The page route: GET (and HEAD) of any path outside the API.
http::Response handle_static_page(std::span<const DashboardPage> pages, const http::Request& req);

// Whether a request may use the API: its Host must name 127.0.0.1 or
// localhost at the listener's port, and an Origin, when present on a POST,
// /api/events or /api/wsPhone, must be this server's own. The refusal, or
// nothing.
std::optional<http::Response> dashboard_guard(const http::Request& req);

}  // namespace qb
