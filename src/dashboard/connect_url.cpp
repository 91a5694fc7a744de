/*
 * Answers the dashboard's requests for the phone pairing link and its QR picture.
 * build_phone_connect_url makes either a LAN-direct link from the host's preflight verdict or a
 * relay link, which it tries to shorten through the relay's shortener on the blocking pool;
 * short_link_from_reply turns the shortener's reply into a short link or a miss. An optional
 * ConnectUrlMemo, shared between calls, keeps the last link together with the inputs it was made
 * of, so the JSON answer and the QR picture can show the same link. The QR handler passes
 * Shorten::KeepWhatIsThere, so it reuses a memoized link with matching inputs instead of asking
 * the shortener again.
 */
#include "dashboard/connect_url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/app_id.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "dashboard/dashboard_host.hpp"
#include "dashboard/dashboard_server.hpp"
#include "dashboard/qr_svg.hpp"
#include "protocol/pairing_link.hpp"
#include "protocol/relay_hosts.hpp"

namespace qb {
namespace {

// A refusal reason comes from the network: it goes into the log on one line
// and within bounds.
constexpr std::size_t kMaxReasonBytes = 200;

// Cuts at a character boundary first, then blanks each control byte (below 0x20, and DEL) so the
// reason stays on one log line: "bad\nkey" logs as "bad key". Bytes above 0x7F are left as they
// are.
std::string loggable_reason(std::string_view reason) {
  std::string out(truncate_utf8(reason, kMaxReasonBytes));
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

// Only the key "mode" is read and every other key is ignored. With no mode at all, q.mode stays
// empty. A second mode fails with the text shown.
std::expected<ConnectQuery, std::string> ConnectQuery::parse(std::string_view query) {
  ConnectQuery q;
  for (auto& [key, value] : http::parse_form_query(query)) {
    if (key != "mode") continue;
    if (q.mode) {
      return std::unexpected(
          std::string("Failed to deserialize query string: duplicate field `mode`"));
    }
    q.mode = std::move(value);
  }
  return q;
}

std::string PhoneConnectUrl::to_json() const {
  // A plain object writes its keys in byte order: qrPayload, shortUrl, url.
  nlohmann::json j = nlohmann::json::object();
  j["qrPayload"] = qr_payload();
  j["shortUrl"] = shortUrl ? nlohmann::json(*shortUrl) : nlohmann::json(nullptr);
  // "shortener" appears only when there is no short link and a miss was recorded, and it tells the
  // page why the long link is shown.
  if (!shortUrl && miss)
    j["shortener"] = *miss == ShortenerMiss::Refused ? "refused" : "unreachable";
  j["url"] = url;
  // With error_handler_t::replace, ill-formed UTF-8 in a string becomes U+FFFD instead of making
  // dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failed request, a body that does not parse, or a "status" of "ok" without a usable path all
// count as Unreachable. Any other parsed reply counts as Refused, including a JSON value that is
// not an object, which logs "no reason given".
std::expected<std::string, ShortenerMiss> short_link_from_reply(
    std::string_view host, const std::expected<HttpResponse, std::string>& reply) {
  const auto unreachable = std::unexpected(ShortenerMiss::Unreachable);
  if (!reply) return unreachable;  // unreachable, slow or too long: the long link serves
  const auto parsed = parse_strict(reply->body, {.reject_duplicate_keys = false});
  if (!parsed) return unreachable;
  const nlohmann::ordered_json& doc = *parsed;
  if (doc.is_object()) {
    const auto status = doc.find("status");
    if (status != doc.end() && status->is_string() &&
        status->get_ref<const std::string&>() == "ok") {
      const auto path = doc.find("url");
      if (path == doc.end() || !path->is_string()) return unreachable;
      const auto& p = path->get_ref<const std::string&>();
      // Only a path on the relay host: "//x" or "@x" would name another host.
      if (!p.starts_with('/') || p.starts_with("//")) return unreachable;
      return fmt::format("https://{}{}", host, p);
    }
  }
  std::string reason = "no reason given";
  if (doc.is_object()) {
    const auto r = doc.find("reason");
    if (r != doc.end() && r->is_string())
      reason = loggable_reason(r->get_ref<const std::string&>());
  }
  log_info("shortener refused: {}", reason);
  return std::unexpected(ShortenerMiss::Refused);
}

// g++ 12 inlines Asio's frame allocator (aligned_alloc) into this coroutine
// and then takes the frame's own operator delete, which frees it correctly,
// for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::expected<PhoneConnectUrl, std::string>> build_phone_connect_url(
    std::shared_ptr<DashboardHost> host, bool lan, ConnectUrlOptions options, Shorten shorten) {
  const std::shared_ptr<ConnectUrlMemo> memo = options.memo;
  using SteadyClock = std::chrono::steady_clock;
  if (lan) {
    const LanPreflight verdict = host->preflight();
    if (verdict.kind != LanPreflight::Kind::Ready) {
      co_return std::unexpected(
          fmt::format("LAN-direct pairing is not available: {}", verdict.summary()));
    }
    const std::string channel = host->session().channel;
    if (channel.empty()) {
      co_return std::unexpected(std::string(
          "not registered with the relay yet, so there is no pairing link to put on the local "
          "network"));
    }
    const Config config = host->config();
    // Every input of the link is joined with newlines, and a memo hit needs all of them equal, so
    // a new address, port, channel, token or language makes a new link. The leading "lan" keeps
    // this key from ever matching a relay key.
    const std::string made_of = fmt::format("lan\n{}:{}\n{}\n{}\n{}", ipv4_text(verdict.ip),
                                            verdict.port, channel, config.token, config.lang);
    if (memo) {
      const std::lock_guard lock(memo->mutex);
      // A LAN link is never shortened, so a matching memo is returned whatever its age.
      if (memo->made_of == made_of) co_return memo->link;
    }
    PhoneConnectUrl link{
        lan_pairing_link(verdict.ip, verdict.port, channel, config.token, config.lang),
        std::nullopt, std::nullopt};
    if (memo) {
      const std::lock_guard lock(memo->mutex);
      memo->made_of = made_of;
      memo->link = link;
    }
    co_return link;
  }

  const SessionState session = host->session();
  const std::string& channel = session.channel;
  if (channel.empty()) co_return std::unexpected(std::string("not registered with the relay yet"));
  const Config config = host->config();
  const std::string base = options.web_base ? options.web_base() : phone_web_base();
  const std::string relay = options.relay_host ? options.relay_host() : relay_host();
  const std::string made_of = fmt::format("relay\n{}\n{}\n{}\n{}\n{}\n{}", base, relay, channel,
                                          session.registration, config.token, config.lang);
  std::string url;
  if (memo) {
    const std::lock_guard lock(memo->mutex);
    if (memo->made_of == made_of) {
      const auto age = SteadyClock::now() - memo->asked;
      // A short link is kept for half its lifetime, while a long link alone is kept for
      // kShortenerRetryAfter. For example, with a 10-minute lifetime a short link is asked for
      // again after 5 minutes.
      const bool keep = memo->link.shortUrl ? age < options.short_link_lifetime / 2
                                            : age < ConnectUrlMemo::kShortenerRetryAfter;
      if (keep || shorten == Shorten::KeepWhatIsThere) co_return memo->link;
      // Same inputs but too old: the long link is reused and only the shortener is asked again.
      url = memo->link.url;
    }
  }
  // The long link is built only when the memo is absent or its inputs differ.
  if (url.empty()) url = pairing_link(base, "phone.html", channel, config.token, config.lang);

  // The shortener learns the application id, never the machine id itself.
  const std::string& key = app_machine_id();
  HttpRequest request;
  request.url = fmt::format("https://{}/s/new?key={}&url={}&h={}", relay, percent_encode(key),
                            percent_encode(url), percent_encode(shortener_check_value(key, url)));
  request.total_timeout = options.shortener_timeout;
  request.max_body = options.shortener_max_reply;
  const HttpFetch fetch = options.fetch ? options.fetch : HttpFetch(http_request);
  // The fetch and the request are captured by copy and the lambda is named before co_await, as
  // runtime.hpp requires for g++ 12.
  auto job = [fetch, request] { return fetch(request); };
  // The blocking HTTP call runs on the blocking pool, and the coroutine resumes on its own
  // executor with the reply or the error text.
  const auto reply = co_await spawn_blocking(std::move(job));
  auto shortened = short_link_from_reply(relay, reply);
  PhoneConnectUrl link{std::move(url), std::nullopt, std::nullopt};
  if (shortened) {
    link.shortUrl = std::move(*shortened);
  } else {
    link.miss = shortened.error();
  }
  if (memo) {
    const std::lock_guard lock(memo->mutex);
    // A request that overtook this one may have shortened the same link
    // since this one asked: that short link stays, so text and picture keep
    // agreeing.
    if (memo->made_of == made_of && memo->link.shortUrl &&
        memo->asked > SteadyClock::now() - options.short_link_lifetime / 2) {
      co_return memo->link;
    }
    // Otherwise this result replaces the memo, a miss included, and its age restarts. A miss is
    // therefore not retried before kShortenerRetryAfter has passed.
    memo->made_of = made_of;
    memo->link = link;
    memo->asked = SteadyClock::now();
  }
  co_return link;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<http::Response> handle_phone_connect_url(std::shared_ptr<DashboardHost> host,
                                                                const http::Request& req,
                                                                ConnectUrlOptions options) {
  const auto query = ConnectQuery::parse(req.query);
  // An unreadable query gets a 400 with the parse error as plain text.
  if (!query) co_return http::Response::text(400, query.error());
  const auto built = co_await build_phone_connect_url(host, query->lan(), std::move(options));
  // A link that cannot be built yet, such as before registration or without LAN readiness, answers
  // 503 with the reason as JSON.
  if (!built) co_return json_error_response(503, built.error());
  // The link carries the device token: no cache may keep it.
  http::Response res = http::Response::json(200, built->to_json());
  res.with_header("Cache-Control", "no-store");
  co_return res;
}

boost::asio::awaitable<http::Response> handle_qrcode_connect(std::shared_ptr<DashboardHost> host,
                                                             const http::Request& req,
                                                             ConnectUrlOptions options) {
  const auto query = ConnectQuery::parse(req.query);
  if (!query) co_return http::Response::text(400, query.error());
  const auto built = co_await build_phone_connect_url(host, query->lan(), std::move(options),
                                                      Shorten::KeepWhatIsThere);
  if (!built) co_return json_error_response(503, built.error());
  // The picture encodes qr_payload(), the same value the JSON answer gives as qrPayload.
  auto svg = qr_svg(built->qr_payload());
  // Failing to encode the picture is our own error, so it answers 500, not 503.
  if (!svg) co_return json_error_response(500, svg.error());
  http::Response res;
  res.body = std::move(*svg);
  res.with_header("Content-Type", "image/svg+xml").with_header("Cache-Control", "no-store");
  co_return res;
}

}  // namespace qb
