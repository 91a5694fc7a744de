#include "http/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/library_symbols.hpp"

namespace qb {
namespace {

// libcurl, loaded the first time a request or a URL needs it: an idle
// program makes none, and the library with the two dozen it pulls in (TLS,
// Kerberos, LDAP, SSH, ...) would otherwise hold memory from the start.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

std::expected<const CurlApi*, std::string> curl_api() {
  static const std::expected<CurlApi, std::string> loaded =
      []() -> std::expected<CurlApi, std::string> {
    // Never closed: a request on another thread may still be using it.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return std::unexpected(std::string("cannot load libcurl: ") + (why ? why : "libcurl.so.4"));
    }
    CurlApi api{};
    LibrarySymbols symbols(lib);
    symbols.bind(api.global_init, "curl_global_init");
    symbols.bind(api.easy_init, "curl_easy_init");
    symbols.bind(api.easy_cleanup, "curl_easy_cleanup");
    symbols.bind(api.easy_setopt, "curl_easy_setopt");
    symbols.bind(api.easy_getinfo, "curl_easy_getinfo");
    symbols.bind(api.easy_perform, "curl_easy_perform");
    symbols.bind(api.easy_strerror, "curl_easy_strerror");
    symbols.bind(api.slist_append, "curl_slist_append");
    symbols.bind(api.slist_free_all, "curl_slist_free_all");
    symbols.bind(api.url, "curl_url");
    symbols.bind(api.url_cleanup, "curl_url_cleanup");
    symbols.bind(api.url_set, "curl_url_set");
    symbols.bind(api.url_get, "curl_url_get");
    symbols.bind(api.url_strerror, "curl_url_strerror");
    symbols.bind(api.free, "curl_free");
    if (const char* missing = symbols.missing())
      return std::unexpected(std::string("cannot load libcurl: it lacks ") + missing);
    api.global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

struct Sink {
  std::string* body;
  std::size_t max;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  std::string& body = *sink->body;
  if (body.size() + len > sink->max) {
    sink->too_large = true;
    return 0;
  }
  // Grows by doubling, but never past the cap, and once the next step would
  // pass half the cap it goes straight to the cap: a body that runs on to the
  // cap never costs more than the cap (plain appends double past it). A fresh
  // string gets exactly the capacity asked for; reserve() on the old one
  // would double it anyway.
  if (body.capacity() < body.size() + len) {
    std::size_t want = std::max(body.size() + len, 2 * body.capacity());
    if (want >= sink->max / 2) want = sink->max;
    std::string bigger;
    bigger.reserve(want);
    bigger.append(body);
    body.swap(bigger);
  }
  body.append(data, len);
  return len;
}

// A stated Content-Length within the cap: the buffer is reserved once.
void reserve_for_length(const HttpResponse& head, std::string& body, std::size_t max) {
  const std::string text = head.header("content-length");
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return;
  if (length <= max && length > body.capacity()) body.reserve(length);
}

struct HeadSink {
  CURL* curl;
  const HttpRequest* request;
  HttpResponse* response;
  std::optional<std::string> refused;
};

// The blank line that ends a head: hands a final answer's head to on_head,
// and reserves the body's buffer from its stated length.
bool head_accepted(HeadSink& sink) {
  long status = 0;
  (*curl_api())->easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // 100-continue and friends: another head follows
  if (sink.request->follow_redirects && status >= 300 && status < 400 &&
      !sink.response->header("location").empty())
    return true;
  if (sink.request->on_head) {
    sink.response->status = status;
    sink.refused = sink.request->on_head(*sink.response);
    if (sink.refused) return false;
  }
  reserve_for_length(*sink.response, sink.response->body, sink.request->max_body);
  return true;
}

std::size_t write_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<HeadSink*>(user);
  auto* headers = &sink->response->headers;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or 100-continue)
    return size * n;
  }
  if (line == "\r\n" || line == "\n") return head_accepted(*sink) ? size * n : 0;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

// Which addresses a request may reach, and what it was kept from.
struct PeerGuard {
  bool local_only = false;
  int opened = 0;
  bool refused = false;
};

// Sockets made close-on-exec so no child process inherits them. With
// local_only, an address outside the local networks gets no socket: libcurl
// goes on with the name's next address, or fails.
curl_socket_t open_socket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* guard = static_cast<PeerGuard*>(user);
  if (guard->local_only && !is_local_network_address(&addr->addr)) {
    guard->refused = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) ++guard->opened;
  return fd;
}

// The last look before the request is written, at the address the
// connection really has.
int before_request(void* user, char* primary_ip, char*, int, int) {
  auto* guard = static_cast<PeerGuard*>(user);
  if (!guard->local_only || is_local_network_ip(primary_ip)) return CURL_PREREQFUNC_OK;
  guard->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

bool is_tchar(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header line libcurl would send as it is: a name that is a token, a
// value without control characters (a tab aside), so no value can end its
// line and start another.
bool header_can_be_sent(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

std::expected<HttpResponse, std::string> http_request(const HttpRequest& req) {
  auto resp = http_request_detailed(req);
  if (!resp) return std::unexpected(std::move(resp.error().text));
  return std::move(*resp);
}

namespace {

// Which protocols, whose certificates, redirects, proxy and deadlines.
void set_transport(const CurlApi& api, CURL* h, const HttpRequest& req) {
  const char* protocols = req.https_only ? "https" : "http,https";
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same trust store override as OpenSSL's own (a private CA, or tests').
  if (!req.ca_file.empty()) {
    api.easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
    api.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    api.easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A proxy would be the address connected to, and would pass the request on
  // to wherever the URL names.
  if (req.bypass_proxy || req.local_peers_only) api.easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (req.total_timeout.count() > 0)
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (req.connect_timeout.count() > 0)
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (!req.user_agent.empty()) api.easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
}

void set_method(const CurlApi& api, CURL* h, const HttpRequest& req) {
  if (req.method == "GET") {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    api.easy_setopt(h, CURLOPT_POST, 1L);
    api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.has_body || !req.body.empty()) {
      api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
}

// The request's own headers, and none that libcurl would add to a body.
std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(const CurlApi& api,
                                                               const HttpRequest& req) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers)
    list = api.slist_append(list, fmt::format("{}: {}", k, v).c_str());
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  list = api.slist_append(list, "Expect:");
  return {list, api.slist_free_all};
}

}  // namespace

std::expected<HttpResponse, HttpError> http_request_detailed(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (!header_can_be_sent(name, value))
      return std::unexpected(HttpError{
          HttpFailure::other, "a request header holds a character HTTP cannot carry in a header"});
  }
  if (!header_can_be_sent("User-Agent", req.user_agent))
    return std::unexpected(HttpError{
        HttpFailure::other, "a request header holds a character HTTP cannot carry in a header"});

  auto loaded = curl_api();
  if (!loaded) return std::unexpected(HttpError{HttpFailure::other, loaded.error()});
  const CurlApi& api = **loaded;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return std::unexpected(HttpError{HttpFailure::other, "cannot create an HTTP client"});
  CURL* h = curl.get();

  HttpResponse resp;
  Sink sink{&resp.body, req.max_body};
  char error[CURL_ERROR_SIZE] = {};

  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  HeadSink head_sink{h, &req, &resp, std::nullopt};
  api.easy_setopt(h, CURLOPT_HEADERDATA, &head_sink);
  PeerGuard guard{req.local_peers_only};
  api.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  api.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
  if (api.easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request) != CURLE_OK &&
      req.local_peers_only) {
    // A libcurl older than 7.80 cannot be asked before it sends.
    return std::unexpected(HttpError{
        HttpFailure::other, "this libcurl cannot check the server's address before sending"});
  }
  api.easy_setopt(h, CURLOPT_PREREQDATA, &guard);
  set_transport(api, h, req);
  set_method(api, h, req);
  const auto headers = header_list(api, req);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = api.easy_perform(h);
  // Refused before a socket was opened, or before the request was written.
  if (rc != CURLE_OK && guard.refused && (guard.opened == 0 || rc == CURLE_ABORTED_BY_CALLBACK)) {
    return std::unexpected(
        HttpError{HttpFailure::peer_refused, "the server's address is not on a local network"});
  }
  if (head_sink.refused) {
    return std::unexpected(HttpError{HttpFailure::other, std::move(*head_sink.refused)});
  }
  if (sink.too_large) {
    return std::unexpected(HttpError{
        HttpFailure::body_too_large,
        req.too_large_text.empty() ? fmt::format("response body exceeds {} bytes", req.max_body)
                                   : req.too_large_text});
  }
  if (rc != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(api.easy_strerror(rc));
    const HttpFailure kind =
        rc == CURLE_OPERATION_TIMEDOUT ? HttpFailure::timed_out : HttpFailure::other;
    return std::unexpected(HttpError{kind, std::move(text)});
  }
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

namespace {

// A URL held by libcurl's parser. Every failure is the parser's own text.
class CurlUrl {
 public:
  static std::expected<CurlUrl, std::string> parse(const std::string& url) {
    auto loaded = curl_api();
    if (!loaded) return std::unexpected(loaded.error());
    CurlUrl held(**loaded);
    if (!held.u_) return std::unexpected(std::string("cannot start the URL parser"));
    if (auto set = held.set(url); !set) return std::unexpected(std::move(set.error()));
    return held;
  }

  // `url` in place of the one held; a relative reference is resolved against it.
  std::expected<void, std::string> set(const std::string& url) {
    if (CURLUcode rc = api_->url_set(u_.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
      return std::unexpected(std::string(api_->url_strerror(rc)));
    return {};
  }

  std::expected<std::string, std::string> part(CURLUPart which) const {
    char* value = nullptr;
    if (CURLUcode rc = api_->url_get(u_.get(), which, &value, 0); rc != CURLUE_OK)
      return std::unexpected(std::string(api_->url_strerror(rc)));
    std::string out(value);
    api_->free(value);
    return out;
  }

 private:
  explicit CurlUrl(const CurlApi& api) : api_(&api), u_(api.url(), api.url_cleanup) {}

  const CurlApi* api_;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u_;
};

}  // namespace

std::expected<HttpUrlParts, std::string> parse_http_url(const std::string& url) {
  auto u = CurlUrl::parse(url);
  if (!u) return std::unexpected(std::move(u.error()));
  auto scheme = u->part(CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  auto host = u->part(CURLUPART_HOST);
  if (!host) return std::unexpected(std::move(host.error()));
  std::string h = std::move(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return HttpUrlParts{std::move(*scheme), std::move(h)};
}

std::expected<std::string, std::string> resolve_http_url(const std::string& base,
                                                         const std::string& reference) {
  auto u = CurlUrl::parse(base);
  if (!u) return std::unexpected(std::move(u.error()));
  if (auto set = u->set(reference); !set) return std::unexpected(std::move(set.error()));
  return u->part(CURLUPART_URL);
}

bool is_local_network_address(const ::sockaddr* addr) {
  if (addr == nullptr) return false;
  const auto v4_local = [](std::uint32_t a) {
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == 0xAC1 ||  // 172.16/12
           (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;                   // 192.168, 169.254
  };
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return v4_local(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family != AF_INET6) return false;
  const auto& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::uint32_t v4 = 0;
    for (int i = 12; i < 16; ++i) v4 = (v4 << 8) | a.s6_addr[i];
    return v4_local(v4);
  }
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || (a.s6_addr[0] & 0xFE) == 0xFC;
}

bool is_local_network_ip(std::string_view ip) {
  std::string text(ip.substr(0, ip.find('%')));
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_local_network_address(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_local_network_address(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

bool is_ip_literal(std::string_view host) {
  std::string text(host.substr(0, host.find('%')));
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost") return true;
  in_addr v4{};
  // inet_pton takes only the four-part decimal form, so "127.1" or octal
  // spellings do not pass as loopback.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (h.find('%') != std::string::npos) return false;  // a zone names an interface, not loopback
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace qb
