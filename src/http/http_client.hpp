// A small blocking HTTP(S) client on libcurl. Callers on the async run time
// run it through spawn_blocking. TLS peers and host names are verified; the
// usual proxy variables are honoured unless the request is for loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace qb {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  // 0 = none. The total time-out covers connecting up to the last byte of the answer.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::size_t max_body = 16 * 1024 * 1024;
  std::string user_agent;
  bool follow_redirects = false;
  bool bypass_proxy = false;
  // PEM file of the certificates to trust instead of the system's (and
  // instead of SSL_CERT_FILE); empty: the usual store.
  std::string ca_file;
  // Only https, for the request and for any redirect it follows.
  bool https_only = false;
  // Connect only to an address of this computer or of a local network
  // (is_local_network_address), never through a proxy: each address the
  // name gives is checked before it is connected to and again before the
  // request is written, so nothing is sent to any other address
  // (HttpFailure::peer_refused).
  bool local_peers_only = false;
  // The error text when the body passes max_body; empty gives
  // "response body exceeds {max_body} bytes".
  std::string too_large_text;
  // Called once the head of the answer is in (status and headers, no body
  // yet; a redirect that is followed does not count). A text ends the
  // transfer at once with that text as the error, before any body is read.
  std::function<std::optional<std::string>(const HttpResponse& head)> on_head;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that name (lower case), or empty.
  std::string header(std::string_view name) const;
};

enum class HttpFailure {
  other,           // refused, unreachable, TLS, malformed URL…
  timed_out,       // the total or connect time-out passed
  body_too_large,  // the answer's body passed max_body
  peer_refused,    // local_peers_only, and the server's address is not local
};

struct HttpError {
  HttpFailure kind = HttpFailure::other;
  std::string text;
};

// Header names must be tokens and values free of control characters (a tab
// inside aside): a request that breaks this fails before anything is sent,
// with a text that does not repeat the value.
// An error text describes the failure (connection refused, timed out, body too large…).
std::expected<HttpResponse, std::string> http_request(const HttpRequest& request);
// The same, telling the kinds of failure apart.
std::expected<HttpResponse, HttpError> http_request_detailed(const HttpRequest& request);

// What the client would connect to for `url`, read by the client's own URL
// parser so that a check made on it holds for the request too.
struct HttpUrlParts {
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals without their brackets
};
// Fails with a short text for anything the parser refuses (a missing scheme
// included). The text never repeats the URL, which may carry credentials.
std::expected<HttpUrlParts, std::string> parse_http_url(const std::string& url);

// `reference` (a Location value: absolute, or relative to `base`) made
// absolute by the client's own URL parser.
std::expected<std::string, std::string> resolve_http_url(const std::string& base,
                                                         const std::string& reference);

// Whether `host` surely names this computer: "localhost", an IPv4 address
// in 127.0.0.0/8 written as four decimal parts, or ::1 (also IPv4-mapped
// loopback). Other names are not resolved, so they never count.
bool is_loopback_host(std::string_view host);

// Whether a connection to `addr` stays on this computer or its local
// networks: loopback (127.0.0.0/8, ::1), private IPv4 (10/8, 172.16/12,
// 192.168/16), link-local (169.254/16, fe80::/10) or unique-local
// (fc00::/7) IPv6; an IPv4-mapped IPv6 address counts as its IPv4 address.
bool is_local_network_address(const ::sockaddr* addr);
// The same for an address written as text (IPv6 without brackets, a zone
// after "%" allowed). A name, or anything else that is not an address, is
// false: names are judged only on the addresses they give.
bool is_local_network_ip(std::string_view ip);
// Whether `host` is an IP address written out, so that no lookup stands
// between it and the address connected to.
bool is_ip_literal(std::string_view host);

}  // namespace qb
