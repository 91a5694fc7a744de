#include "dashboard/dashboard_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "dashboard/events.hpp"
#include "dashboard/settings_endpoint.hpp"
#include "http/peer_user.hpp"

namespace qb {
namespace {

namespace net = boost::asio;
using boost::asio::awaitable;
using http::Request;
using http::Response;

// What a served file without a policy of its own still says.
constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "127.0.0.1:28899", or "127.0.0.1" when the address cannot be read.
std::string local_address_text(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = {};
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) {
    return "127.0.0.1";
  }
  return fmt::format("{}:{}", text, ntohs(addr.sin_port));
}

// Wraps a handler that answers at once.
template <class F>
http::Handler now(F f) {
  return [f = std::move(f)](Request& req) -> awaitable<Response> { co_return f(req); };
}

Response handle_info(const DashboardHost& host) {
  auto json = host.status_snapshot().to_json();
  if (!json) return json_error_response(500, json.error());
  return Response::json(200, std::move(*json));
}

Response handle_get_settings(const DashboardHost& host) {
  return Response::json(200, host.settings().to_json());
}

Response handle_preflight(const DashboardHost& host) {
  const LanPreflight verdict = host.preflight();
  nlohmann::json j = nlohmann::json::object();
  j["detail"] = verdict.detail();
  j["mayBind"] = verdict.kind == LanPreflight::Kind::Ready;
  j["summary"] = verdict.summary();
  return Response::json(200, dump(j));
}

Response handle_daily_usage(const DashboardHost& host) {
  std::string out;
  host.status_snapshot().daily_usage.serialize(out);
  return Response::json(200, std::move(out));
}

Response handle_command(DashboardHost& host, RelayCommand command) {
  // The relay client carries the command out later; the reply does not wait.
  if (!host.send_command(command)) {
    log_info("command dropped: the async runtime has already stopped");
  }
  return Response::empty(202);
}

// The history is cleared, and the change on the disk, before the answer: the
// save is waited for on the blocking pool.
awaitable<Response> handle_clear_history(std::shared_ptr<DashboardHost> host) {
  auto cleared = co_await spawn_blocking([host] { return host->clear_history(); });
  if (!cleared) co_return json_error_response(500, cleared.error());
  co_return Response::empty(204);
}

// The new token is on the disk before the answer; the relay client then
// registers again with it.
awaitable<Response> handle_rotate_token(std::shared_ptr<DashboardHost> host) {
  auto rotated = co_await spawn_blocking([host] { return host->rotate_device_token(); });
  if (!rotated) co_return json_error_response(500, rotated.error());
  co_return handle_command(*host, RelayCommand::RotateToken);
}

awaitable<Response> handle_ai_test(std::shared_ptr<DashboardHost> host, AiTestFn ai_test) {
  const Config config = host->config();
  std::expected<std::string, std::string> answer;
  if (ai_test) {
    auto job = [ai_test, &config] { return ai_test(config); };
    answer = co_await spawn_blocking(std::move(job));
  } else if (!ai_is_set_up(config)) {
    answer = std::unexpected(std::string(kAiNotSetUpText));
  } else {
    answer = std::unexpected(std::string("AI requests are not available in this build"));
  }
  if (!answer) co_return json_error_response(502, answer.error());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["answer"] = *answer;
  j["ok"] = true;
  co_return Response::json(
      200, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

awaitable<void> quit_after_terminate(std::shared_ptr<DashboardHost> host,
                                     std::chrono::milliseconds delay) {
  net::steady_timer timer(co_await net::this_coro::executor, delay);
  co_await timer.async_wait(net::use_awaitable);
  // The UI queue exists before any task runs; a Quit posted before the loop
  // runs waits there and is handled when it starts.
  host->post_ui(UiEvent::Quit);
}

awaitable<Response> handle_terminate(std::shared_ptr<DashboardHost> host,
                                     std::chrono::milliseconds delay) {
  log_info("terminate requested from the dashboard");
  spawn_task(co_await net::this_coro::executor, quit_after_terminate(std::move(host), delay));
  co_return Response::empty(202);
}

// "host:port" with the host 127.0.0.1 or localhost (any case) and this port.
bool is_own_host(std::string_view value, std::string_view port) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || value.substr(colon + 1) != port) return false;
  const std::string_view name = value.substr(0, colon);
  return name == "127.0.0.1" || http::iequals(name, "localhost");
}

}  // namespace

Response json_error_response(std::uint16_t status, std::string_view message) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = message;
  return Response::json(status, dump(j));
}

std::optional<Response> dashboard_guard(const Request& req) {
  const std::string port = std::to_string(req.local_port);
  // Another Host means a page of some web site reached us under its own name
  // (DNS rebinding); exactly one Host, ours, is accepted, and an absolute
  // target must name us too.
  const std::string* host = nullptr;
  std::size_t hosts = 0;
  for (const auto& [name, value] : req.headers) {
    if (http::iequals(name, "Host")) {
      host = &value;
      ++hosts;
    }
  }
  if (hosts != 1 || !is_own_host(*host, port) ||
      (!req.authority.empty() && !is_own_host(req.authority, port))) {
    return json_error_response(403, "this API answers only requests for 127.0.0.1 or localhost");
  }
  // A browser names the page that sent a request in Origin. Requests without
  // one (local programs, the instance probe, --quit) pass.
  const bool checks_origin =
      req.method == "POST" || req.path == "/api/events" || req.path == "/api/wsPhone";
  if (checks_origin) {
    for (const auto& [name, value] : req.headers) {
      if (!http::iequals(name, "Origin")) continue;
      if (value != "http://127.0.0.1:" + port && value != "http://localhost:" + port) {
        return json_error_response(403, "requests from other web sites are refused");
      }
    }
  }
  return std::nullopt;
}

Response handle_static_page(std::span<const DashboardPage> pages, const Request& req) {
  std::string_view path = req.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string name = path.empty() ? std::string("index.html") : std::string(path);
  if (name.find("..") != std::string::npos) return Response::text(400, "bad path");
  for (const DashboardPage& page : pages) {
    if (page.name != name) continue;
    Response res;
    res.static_body = page.bytes;
    res.with_header("Content-Type", std::string(page_content_type(name)))
        .with_header("Cache-Control", "no-store");
    // No other page, local or not, may show these in a frame.
    const std::string_view policy = dashboard_page_policy(name);
    res.with_header("Content-Security-Policy",
                    policy.empty() ? std::string(kNoFraming) : std::string(policy))
        .with_header("X-Frame-Options", "DENY");
    return res;
  }
  return Response::text(404, fmt::format("no such asset: /{}", name));
}

std::shared_ptr<http::Router> dashboard_router(std::shared_ptr<DashboardHost> host,
                                               DashboardOptions options) {
  auto router = std::make_shared<http::Router>();
  router->set_guard(dashboard_guard);

  // The routes that ignore their body still read it, within a bound.
  http::BodyRule ignored;
  ignored.limit = options.ignored_body_limit;
  ignored.refuse = [](bool too_large, const std::string& reason) {
    return too_large
               ? json_error_response(413, "the request body is too large")
               : json_error_response(400, fmt::format("cannot read the request body: {}", reason));
  };

  router->add("GET", "/api/info", now([host](Request&) { return handle_info(*host); }));
  router->add("GET", "/api/settings", now([host](Request&) { return handle_get_settings(*host); }));
  router->add(
      "POST", "/api/settings", [host](Request& req) { return handle_post_settings(host, req); },
      settings_body_rule());
  // The link text and the QR picture share the link they give out.
  ConnectUrlOptions connect = options.connect;
  if (!connect.memo) connect.memo = std::make_shared<ConnectUrlMemo>();
  router->add("GET", "/api/phoneConnectUrl", [host, connect](Request& req) {
    return handle_phone_connect_url(host, req, connect);
  });
  router->add("GET", "/api/qrcodeConnect",
              [host, connect](Request& req) { return handle_qrcode_connect(host, req, connect); });
  router->add("GET", "/api/preflight", now([host](Request&) { return handle_preflight(*host); }));
  router->add("GET", "/api/dailyUsage",
              now([host](Request&) { return handle_daily_usage(*host); }));
  router->add("POST", "/api/disconnectPhone",
              now([host](Request&) { return handle_command(*host, RelayCommand::DropPhone); }),
              ignored);
  router->add("POST", "/api/reconnect",
              now([host](Request&) { return handle_command(*host, RelayCommand::Reconnect); }),
              ignored);
  router->add(
      "POST", "/api/rotateToken", [host](Request&) { return handle_rotate_token(host); }, ignored);
  router->add(
      "POST", "/api/clearHistory", [host](Request&) { return handle_clear_history(host); },
      ignored);
  router->add(
      "POST", "/api/aiTest",
      [host, ai = options.ai_test](Request&) { return handle_ai_test(host, ai); }, ignored);
  router->add(
      "POST", "/api/terminate",
      [host, delay = options.quit_delay](Request&) { return handle_terminate(host, delay); },
      ignored);
  router->add("GET", "/api/events", now([host, keepalive = options.events_keepalive](Request&) {
                return handle_events(*host, keepalive);
              }));
  auto places = std::make_shared<LocalClientPlaces>(options.local_clients.max_clients);
  router->add("GET", "/api/wsPhone", now([host, places, limits = options.local_clients](Request&) {
                return handle_ws_phone(*host, places, limits);
              }));

  const std::span<const DashboardPage> pages =
      options.pages.empty() ? dashboard_pages() : options.pages;
  router->set_fallback({"GET"},
                       now([pages](Request& req) { return handle_static_page(pages, req); }));
  return router;
}

awaitable<void> run_dashboard_server(std::shared_ptr<App> app, UniqueFd listener,
                                     DashboardOptions options) {
  auto router = dashboard_router(dashboard_host_for(std::move(app)), options);
  // Every user of the computer can reach 127.0.0.1: the texts, the history
  // and the settings are this user's alone.
  options.server.admit_socket = http::same_user_only(::geteuid(), "dashboard");
  log_info("dashboard listening on http://{}/", local_address_text(listener.get()));
  const std::string error = co_await http::serve(std::move(listener), router, options.server);
  log_critical("dashboard server stopped: {}", error);
}

}  // namespace qb
