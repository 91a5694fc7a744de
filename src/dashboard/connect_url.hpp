// The phone's pairing link for the pairing page: its relay form (shortened by
// the relay's link shortener) or its LAN form, and the two routes that serve
// it as JSON and as a QR picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "http/http_server.hpp"

namespace qb {

class DashboardHost;

// The query of /api/phoneConnectUrl and /api/qrcodeConnect.
struct ConnectQuery {
  std::optional<std::string> mode;

  // Form-decodes the query; every key but `mode` is ignored. A query naming
  // `mode` twice is refused with the text of the standard 400 reply.
  static std::expected<ConnectQuery, std::string> parse(std::string_view query);
  // Exactly "lan" asks for the LAN form.
  bool lan() const { return mode && *mode == "lan"; }
};

struct PhoneConnectUrl {
  std::string url;
  std::optional<std::string> shortUrl;

  // What the QR code encodes: the short link when there is one.
  const std::string& qr_payload() const { return shortUrl ? *shortUrl : url; }
  // {"qrPayload":…,"shortUrl":…|null,"url":…}
  std::string to_json() const;
};

using HttpFetch = std::function<std::expected<HttpResponse, std::string>(const HttpRequest&)>;

// The last link given out, kept while what it is made of (form, base or LAN
// address, channel, token, language) stays the same: the link text and the
// QR picture are asked for separately and must show the same link, and the
// shortener is asked once per link. A link the shortener did not shorten is
// offered to it again on a later request for the text, after
// `kShortenerRetryAfter`; the picture never asks, it shows what the text
// showed.
struct ConnectUrlMemo {
  static constexpr std::chrono::seconds kShortenerRetryAfter{20};

  std::mutex mutex;
  std::string made_of;
  PhoneConnectUrl link;
  std::chrono::steady_clock::time_point asked{};
};

struct ConnectUrlOptions {
  // The relay host and the relay form's web base, read at every call;
  // empty: the built-in relay (relay_host(), phone_web_base()).
  std::function<std::string()> relay_host;
  std::function<std::string()> web_base;
  // The shortener request as a whole, from connecting to the last byte.
  std::chrono::milliseconds shortener_timeout{std::chrono::seconds(5)};
  // A longer shortener reply is no reply.
  std::size_t shortener_max_reply = 64 * 1024;
  // Sends the shortener request (on the blocking pool); empty: http_request.
  HttpFetch fetch;
  // Shared by the two routes of one server; empty: every call makes a link.
  std::shared_ptr<ConnectUrlMemo> memo;
};

// The short link a shortener reply gives, if any: "https://{host}{path}" for
// {"status":"ok","url":path} with a path that starts with "/" but not "//".
// A refusal is logged ("shortener refused: {}"); a failed request, a body
// that is not JSON or an unusable "ok" reply are silent.
std::optional<std::string> short_link_from_reply(
    std::string_view host, const std::expected<HttpResponse, std::string>& reply);

// Whether a call may ask the shortener for a link it already has unshortened.
enum class Shorten { Retry, KeepWhatIsThere };

// The pairing link for the phone, or the error text the routes answer 503
// with. The relay form asks the shortener and may wait for it.
boost::asio::awaitable<std::expected<PhoneConnectUrl, std::string>> build_phone_connect_url(
    std::shared_ptr<DashboardHost> host, bool lan, ConnectUrlOptions options = {},
    Shorten shorten = Shorten::Retry);

boost::asio::awaitable<http::Response> handle_phone_connect_url(std::shared_ptr<DashboardHost> host,
                                                                const http::Request& req,
                                                                ConnectUrlOptions options);
boost::asio::awaitable<http::Response> handle_qrcode_connect(std::shared_ptr<DashboardHost> host,
                                                             const http::Request& req,
                                                             ConnectUrlOptions options);

}  // namespace qb
