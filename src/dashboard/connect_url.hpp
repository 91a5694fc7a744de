// The phone's pairing link for the pairing page: its relay form (shortened by
// the relay's link shortener) or its LAN form, and the two routes that serve
// it as JSON and as a QR picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Why a relay-form link went without a short form.
enum class ShortenerMiss : std::uint8_t { Unreachable, Refused };

struct PhoneConnectUrl {
  std::string url;
  std::optional<std::string> shortUrl;
  // Set for a relay-form link without a short one.
  std::optional<ShortenerMiss> miss;

  // What the QR code encodes: the short link when there is one.
  const std::string& qr_payload() const { return shortUrl ? *shortUrl : url; }
  // {"qrPayload":…,"shortUrl":…|null,"url":…}, with "shortener":
  // "refused"|"unreachable" before "url" when a relay-form link has no
  // short one.
  std::string to_json() const;
};

using HttpFetch = std::function<std::expected<HttpResponse, std::string>(const HttpRequest&)>;

// The last link given out, kept while what it is made of (form, base or LAN
// address, channel, registration, token, language) stays the same: the link
// text and the QR picture are asked for separately and must show the same
// link, and the shortener is asked once per link. A new registration asks
// again (the relay may have restarted and lost its links), and so does a
// request for the text once the short link is half the assumed lifetime old:
// the page refreshes its code every 30 s, so what it shows never outlives the
// relay's copy. A link the shortener did not shorten is offered to it again
// on a later request for the text, after `kShortenerRetryAfter`. The picture
// never asks while the text's link stands: it shows what the text showed.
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
  // How long the program counts on the relay keeping a short link (the
  // relay keeps them 24 hours unless its operator says otherwise); the text
  // asks for a new one when it is half this old.
  std::chrono::milliseconds short_link_lifetime{std::chrono::hours(1)};
  // A longer shortener reply is no reply.
  std::size_t shortener_max_reply = 64 * 1024;
  // Sends the shortener request (on the blocking pool); empty: http_request.
  HttpFetch fetch;
  // Shared by the two routes of one server; empty: every call makes a link.
  std::shared_ptr<ConnectUrlMemo> memo;
};

// The short link a shortener reply gives: "https://{host}{path}" for
// {"status":"ok","url":path} with a path that starts with "/" but not "//",
// else why there is none. A refusal is logged ("shortener refused: {}"); a
// failed request, a body that is not JSON or an unusable "ok" reply are
// silent (Unreachable).
std::expected<std::string, ShortenerMiss> short_link_from_reply(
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
