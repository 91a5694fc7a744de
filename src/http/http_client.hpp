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
};

struct HttpError {
  HttpFailure kind = HttpFailure::other;
  std::string text;
};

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

}  // namespace qb
