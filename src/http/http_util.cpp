// The parts of the HTTP layer that need no sockets: header helpers, query
// decoding, responses and the router.
#include <algorithm>

#include "core/utf8.hpp"
#include "http/http_server.hpp"

namespace qb::http {
namespace {

// ASCII-only case folding: bytes outside A to Z, including every byte of a multi-byte UTF-8
// character, pass through unchanged, so iequals compares non-ASCII bytes exactly.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of one hex digit in either case, or -1, so a caller can check that a digit is valid
// before it uses the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value of a form-encoded query: '+' becomes a space and "%41" becomes 'A'. A
// '%' without two hex digits after it is kept as it is, so "100%" stays "100%". to_utf8_lossy runs
// only after the escapes are resolved, so it also sees the bytes that %XX produced.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Steps over the two hex digits just consumed; the loop's own ++i steps over the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return to_utf8_lossy(out);
}

// A linear, case-insensitive scan in which the first header with a matching name wins. The pointer
// aims into `headers` and stays valid only while that container is unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// The common builder for text and json, which adds exactly one Content-Type header.
Response with_body(unsigned status, std::string body, const char* content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", content_type);
  return r;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Looks for a token in a comma-separated header value such as "keep-alive, Upgrade", where
// "upgrade" matches the second item. Each item goes through trim_blanks and is compared without
// regard to case; an empty list never matches.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim_blanks(list.substr(0, comma));
    if (iequals(item, token)) return true;
    // Without this break, remove_prefix(npos + 1) would wrap round to remove_prefix(0) and the
    // loop would never end on the last item.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Splits on '&' and then on the first '=' of each piece, so "a=1=2" gives key "a" and value "1=2".
// A piece with no '=' gets an empty value, and empty pieces such as the one in "a&&b" are skipped.
// Order and duplicate keys are kept.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(piece), std::string());
      } else {
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Accepts "application/json" and any "application/<x>+json" subtype, ignoring parameters and case,
// so "application/problem+json; charset=utf-8" passes. The size > 5 test rejects a bare "+json"
// subtype.
bool is_json_content_type(std::string_view value) {
  const std::string_view essence = trim_blanks(value.substr(0, value.find(';')));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application") || subtype.empty()) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

const std::string* Request::header(std::string_view name) const {
  return find_header(headers, name);
}

const std::string* Response::header(std::string_view name) const {
  return find_header(headers, name);
}

Response Response::text(unsigned status, std::string body) {
  return with_body(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::json(unsigned status, std::string body) {
  return with_body(status, std::move(body), "application/json");
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// Routes are grouped by exact path, in the order each path was first added. Adding the same method
// twice to one path appends a second Route, but match_in always returns the first.
void Router::add(std::string method, std::string path, Handler handler, BodyRule body) {
  auto it = std::find_if(paths_.begin(), paths_.end(),
                         [&](const PathRoutes& p) { return p.path == path; });
  if (it == paths_.end()) {
    paths_.push_back(PathRoutes{std::move(path), {}});
    it = std::prev(paths_.end());
  }
  it->routes.push_back(Route{std::move(method), std::move(handler), std::move(body)});
}

// Every method gets its own copy of the same handler and body rule. Calling this again replaces
// the earlier fallback as a whole.
void Router::set_fallback(std::vector<std::string> methods, Handler handler, BodyRule body) {
  PathRoutes p;
  for (auto& m : methods) p.routes.push_back(Route{std::move(m), handler, body});
  fallback_ = std::move(p);
}

// An exact method match wins. Failing that, HEAD is served by the GET route with the last flag
// set. Any other method gets a 405 whose Allow header lists the path's methods in route order,
// with HEAD added after GET when HEAD has no route of its own: routes GET and POST give "GET,
// HEAD, POST".
Router::Match Router::match_in(const PathRoutes& p, std::string_view method) {
  const Route* get = nullptr;
  bool has_head = false;
  for (const Route& r : p.routes) {
    if (r.method == method) return Match{&r, std::nullopt, false};
    if (r.method == "GET") get = &r;
    if (r.method == "HEAD") has_head = true;
  }
  if (method == "HEAD" && get != nullptr) return Match{get, std::nullopt, true};

  std::string allow;
  for (const Route& r : p.routes) {
    if (!allow.empty()) allow += ", ";
    allow += r.method;
    if (r.method == "GET" && !has_head) allow += ", HEAD";
  }
  Response refusal = Response::empty(405);
  refusal.with_header("Allow", std::move(allow));
  return Match{nullptr, std::move(refusal), false};
}

// Paths compare byte for byte, with no case folding and no trailing-slash handling. An unknown
// path goes to the fallback when one is set, or else gets a plain-text 404.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  for (const PathRoutes& p : paths_) {
    if (p.path == path) return match_in(p, method);
  }
  if (fallback_) return match_in(*fallback_, method);
  return Match{nullptr, Response::text(404, "not found"), false};
}

}  // namespace qb::http
