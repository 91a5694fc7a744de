// The dashboard's request path on any bytes: the head as a connection reads
// it, then the Host and Origin guard, the route table, the head checks of
// the route, the query and header helpers and the page route, as a request
// meets them before a handler runs.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "dashboard/connect_url.hpp"
#include "dashboard/dashboard_host.hpp"
#include "dashboard/dashboard_pages.hpp"
#include "dashboard/dashboard_server.hpp"
#include "fuzz_support.hpp"
#include "http/http_server.hpp"

namespace {

using qb::fuzz::require;
namespace http = qb::http;

constexpr std::uint16_t kPort = 28899;

struct World {
  std::shared_ptr<qb::App> app;
  std::shared_ptr<http::Router> router;
};

World& world() {
  static World w = [] {
    qb::fuzz::use_private_config();
    auto [app, commands] = qb::App::create(qb::Config::defaults(), nullptr);
    (void)commands;
    app->set_dashboard_port(kPort);
    return World{app, qb::dashboard_router(qb::dashboard_host_for(app))};
  }();
  return w;
}

bool own_origin(const http::Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (!http::iequals(name, "Origin")) continue;
    if (value != "http://127.0.0.1:28899" && value != "http://localhost:28899") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qb::fuzz::text_of(data, size);
  // A head limit well inside the inputs' reach, so its refusal is exercised.
  auto head = http::parse_request_head(bytes, 2048);
  if (!head) {
    const unsigned status = head.error();
    require(status == 0 || status == 400 || status == 431, "a bad head is 400 or 431");
    return 0;
  }
  http::Request& req = *head;
  req.local_port = kPort;
  req.peer = "127.0.0.1:40000";
  // An origin-form target starts with its path; an absolute one names a host.
  require(req.target.starts_with(req.path) || !req.authority.empty(),
          "the path is the start of the target, or the target names a host");
  if (!req.authority.empty()) require(req.path.starts_with('/'), "an absolute path starts at /");

  const World& w = world();
  if (auto refusal = w.router->guard()(req)) {
    require(refusal->status == 403, "the guard refuses with 403");
    return 0;
  }
  // What passed names exactly our host, and a checked Origin is ours.
  std::size_t hosts = 0;
  for (const auto& [name, value] : req.headers) hosts += http::iequals(name, "Host") ? 1 : 0;
  require(hosts == 1, "a request that passed names one Host");
  if (!req.authority.empty()) {
    std::string authority = req.authority;
    for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    require(authority == "127.0.0.1:28899" || authority == "localhost:28899",
            "an absolute target that passed names us");
  }
  if (req.method == "POST") require(own_origin(req), "a POST that passed comes from our origin");

  const auto match = w.router->match(req.method, req.path);
  require((match.route == nullptr) == match.refusal.has_value(), "a route or a refusal");
  if (match.route != nullptr && match.route->body.check_head) {
    (void)match.route->body.check_head(req);
  }
  if (match.refusal && match.refusal->status == 405) {
    require(match.refusal->header("Allow") != nullptr, "405 names the allowed methods");
  }

  (void)http::parse_form_query(req.query);
  (void)qb::ConnectQuery::parse(req.query);
  if (const std::string* type = req.header("Content-Type")) (void)http::is_json_content_type(*type);
  if (const std::string* connection = req.header("Connection")) {
    (void)http::has_token(*connection, "upgrade");
  }
  if (!req.path.starts_with("/api/")) {
    const http::Response page = qb::handle_static_page(qb::dashboard_pages(), req);
    require(page.status == 200 || page.status == 400 || page.status == 404, "a page or a refusal");
  }
  return 0;
}
