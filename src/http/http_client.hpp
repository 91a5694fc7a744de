// A small blocking HTTP(S) client on libcurl. Callers on the async run time
// run it through spawn_blocking. TLS peers and host names are verified; the
// usual proxy variables are honoured unless the request is for loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qb {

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
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that name (lower case), or empty.
  std::string header(std::string_view name) const;
};

// An error text describes the failure (connection refused, timed out, body too large…).
std::expected<HttpResponse, std::string> http_request(const HttpRequest& request);

}  // namespace qb
