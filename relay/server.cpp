// The HTTPS side of the relay: listening, TLS, the HTTP routes (channel
// registration, link shortener, short links, phone page), and the hand-over
// of WebSocket requests to ws_session.cpp.
#include "server.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "address.hpp"
#include "log.hpp"
#include "net.hpp"
#include "protocol/page_policy.hpp"
#include "protocol/pairing_link.hpp"
#include "query.hpp"
#include "static_files.hpp"

namespace qb::relay {

namespace websocket = boost::beast::websocket;

void log_task_failure(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log_critical(fmt::format("{} failed: {}", what, x.what()));
  } catch (...) {
    log_critical(fmt::format("{} failed", what));
  }
}

std::string loggable_channel(std::string_view id) {
  const bool well_formed = id.size() == kChannelIdChars && std::ranges::all_of(id, [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
  return well_formed ? std::string(short_channel_id(id)) : std::string("(malformed id)");
}

template <class Body>
void common_headers(http::response<Body>& res, const Request& req) {
  res.set(http::field::server, kServerName);
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
}

StringResponse text_response(const Request& req, http::status status, std::string body) {
  StringResponse res{status, req.version()};
  common_headers(res, req);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kShortPrefix = "/s/";

// A client gets this long for each request head; an open keep-alive
// connection waits this long for the next request.
constexpr auto kRequestTimeout = 15s;
constexpr auto kKeepAliveTimeout = 30s;
constexpr unsigned kMaxRequestsPerConnection = 100;
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxLinkBytes = 4096;
// The phone page and its scripts are well below this.
constexpr std::uintmax_t kMaxStaticFileBytes = 16 * 1024 * 1024;
// A page's policy file: a few hashes and directives.
constexpr std::size_t kMaxPolicyBytes = 16 * 1024;
constexpr std::string_view kPhoneFilePolicy = "default-src 'self'";
constexpr std::string_view kFallbackPagePolicy =
    "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// What a log line may show of a path that a client sent: printable ASCII
// only, short, and never a short-link code (it grants the pairing link).
std::string loggable_path(std::string_view path) {
  if (path.starts_with(kShortPrefix) && path != "/s/new") path = "/s/*";
  std::string out;
  for (const char c : path.substr(0, 96)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  if (path.size() > 96) out += "...";
  return out;
}

// ---------------------------------------------------------------------------
// HTTP responses

StringResponse json_response(const Request& req, http::status status,
                             const nlohmann::ordered_json& doc) {
  StringResponse res{status, req.version()};
  common_headers(res, req);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = doc.dump();
  res.prepare_payload();
  return res;
}

StringResponse method_not_allowed(const Request& req, std::string_view allow) {
  StringResponse res = text_response(req, http::status::method_not_allowed, "method not allowed\n");
  res.set(http::field::allow, allow);
  return res;
}

// GET /newChannel?id=&ver=&token=[&prev=]
StringResponse handle_new_channel(RelayState& st, const Request& req, std::string_view query,
                                  const std::string& ip) {
  const auto refuse = [&](std::int64_t code, std::string_view reason) {
    nlohmann::ordered_json doc;
    doc["errorCode"] = code;
    doc["reason"] = reason;
    return json_response(req, http::status::bad_request, doc);
  };
  // The computer sends its token as stored, not percent-encoded; the same
  // text, encoded, comes back in the socket address, where it is decoded.
  const auto token = raw_query_value(query, "token");
  if (!token || !*token || (*token)->empty()) return refuse(3, "the request names no device token");
  if (!acceptable_token(**token)) return refuse(3, "the device token is not acceptable");
  const std::string channel = st.keys.channel_for(**token);
  if (!st.hub.has_room(ip, channel)) {
    return refuse(4, "the relay has no room for another channel now; try again later");
  }
  // The token this computer ran with before, percent-encoded: whoever
  // presents it holds that pairing, so its channel is marked as given up.
  // A bad value only costs the mark; the registration itself stands.
  if (const auto prev = query_value(query, "prev"); prev && *prev && !(*prev)->empty()) {
    if (acceptable_token(**prev) && **prev != **token) {
      const std::string old_channel = st.keys.channel_for(**prev);
      st.hub.supersede(old_channel, ip);
      log_info(fmt::format("channel {}: superseded by channel {} of a computer at {}",
                           short_channel_id(old_channel), short_channel_id(channel), ip));
    }
  }
  log_info(
      fmt::format("channel {}: registered for a computer at {}", short_channel_id(channel), ip));
  nlohmann::ordered_json doc;
  doc["channel"] = channel;
  doc["dailyDurationQuota"] = 0;
  doc["dailyDataUsageQuota"] = 0;
  doc["dailyImageDataUsageQuota"] = 0;
  doc["errorCode"] = 0;
  doc["reason"] = "";
  return json_response(req, http::status::ok, doc);
}

bool printable_url(std::string_view url) {
  return std::ranges::all_of(url, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
}

// GET /s/new?key=&url=&h=
StringResponse handle_shorten(RelayState& st, const Request& req, std::string_view query,
                              const std::string& ip) {
  const auto refuse = [&](std::string_view reason) {
    nlohmann::ordered_json doc;
    doc["status"] = "error";
    doc["reason"] = reason;
    return json_response(req, http::status::bad_request, doc);
  };
  const auto key = query_value(query, "key");
  const auto url = query_value(query, "url");
  const auto h = query_value(query, "h");
  if (!key || !url || !h || !*key || !*url || !*h) {
    return refuse("the request needs key, url and h, each once and well encoded");
  }
  if ((*url)->size() > kMaxLinkBytes) return refuse("the link is too long");
  if (**h != shortener_check_value(**key, **url)) {
    return refuse("the check value does not match the link");
  }
  const bool ours =
      printable_url(**url) &&
      std::ranges::any_of(st.link_prefixes, [&](const auto& p) { return (*url)->starts_with(p); });
  // An open redirector for any address would serve phishing; only links to
  // the phone page are worth shortening.
  if (!ours) return refuse("only links to this relay's phone page are shortened");
  // Only the pairing link of a channel whose computer is here now, with the
  // token that opens it: nobody else can fill the store, and a link lives no
  // longer than its channel.
  const std::string_view link_query = split_target(**url).query;
  const auto id = query_value(link_query, "id");
  const auto token = query_value(link_query, "token");
  if (!id || !token || !*id || !*token || !acceptable_token(**token) ||
      !st.keys.matches(**id, **token)) {
    return refuse("the link names no channel of this relay with its token");
  }
  const std::string& channel = **id;
  if (!st.hub.has_computer(channel)) {
    return refuse("the link's channel has no computer on this relay now");
  }
  const auto code = st.links.add(std::move(**url), channel, Clock::now(),
                                 [&] { return st.hub.has_computer(channel); });
  if (!code) return refuse("the relay has no room for another short link now");
  log_debug(fmt::format("short link made for {}", ip));
  nlohmann::ordered_json doc;
  doc["status"] = "ok";
  doc["url"] = std::string(kShortPrefix) + *code;
  return json_response(req, http::status::ok, doc);
}

// GET /s/{code}
StringResponse handle_short_link(RelayState& st, const Request& req, std::string_view code) {
  std::optional<std::string> url;
  if (LinkStore::well_formed(code)) url = st.links.find(code, Clock::now());
  if (!url) return text_response(req, http::status::not_found, "no such link\n");
  StringResponse res{http::status::found, req.version()};
  common_headers(res, req);
  res.set(http::field::location, *url);
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.prepare_payload();
  return res;
}

// The phone folder itself names no file: a person who typed it, or a link
// cut after the folder, is sent to the page with the query it came with.
StringResponse phone_folder_redirect(const Request& req, std::string_view query) {
  StringResponse res{http::status::found, req.version()};
  common_headers(res, req);
  std::string location = std::string(kPhonePrefix) + "phone.html";
  if (!query.empty()) location += fmt::format("?{}", query);
  res.set(http::field::location, location);
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.prepare_payload();
  return res;
}

// True when the request's Accept-Encoding names gzip without "q=0".
bool accepts_gzip(const Request& req) {
  const std::string_view header = req[http::field::accept_encoding];
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t comma = std::min(header.find(',', start), header.size());
    std::string_view item = header.substr(start, comma - start);
    start = comma + 1;
    const std::size_t semi = std::min(item.find(';'), item.size());
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
      coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    if (!beast::iequals(coding, "gzip")) continue;
    std::string params(item.substr(semi));
    std::erase(params, ' ');
    const std::size_t q = params.find(";q=");
    return q == std::string::npos || std::strtod(params.c_str() + q + 3, nullptr) > 0;
  }
  return false;
}

// `policy` with "frame-ancestors 'none'" in place of its first
// frame-ancestors directive (later ones dropped), or at its end when it has
// none: a policy file may add sources to the page, never let another site
// frame it (a frame-ancestors of its own would undo X-Frame-Options DENY in
// every current browser).
std::string with_framing_refused(std::string_view policy) {
  std::string out;
  bool placed = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    start = end + 1;
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (directive.empty()) continue;
    const std::string_view name = directive.substr(0, directive.find(' '));
    const bool framing = beast::iequals(name, "frame-ancestors");
    if (framing && placed) continue;
    if (!out.empty()) out += "; ";
    if (framing) {
      out += "frame-ancestors 'none'";
      placed = true;
    } else {
      out += directive;
    }
  }
  if (!placed) {
    if (!out.empty()) out += "; ";
    out += "frame-ancestors 'none'";
  }
  return out;
}

// The Content-Security-Policy of an HTML page of the phone folder: the one
// the page build wrote beside it ("phone.html.csp": the page's own inline
// code by hash, framing refused, the sockets of the build's relay hosts),
// with this relay's own socket added. A page without a usable one may run
// no inline code at all.
std::string phone_page_policy(const RelayState& st, const std::string& page) {
  std::string built(kFallbackPagePolicy);
  if (const auto file = resolve_static_file(*st.phone_root, page + ".csp")) {
    std::ifstream in(file->path, std::ios::binary);
    std::string text(kMaxPolicyBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    const bool fits = !text.empty() && text.size() <= kMaxPolicyBytes &&
                      std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; });
    if (fits) built = std::move(text);
  }
  const std::string_view origin = st.options.public_origin;
  const std::size_t scheme = origin.find("://");
  return with_framing_refused(phone_policy_with_connections(
      built, fmt::format("wss://{}",
                         scheme == std::string_view::npos ? origin : origin.substr(scheme + 3))));
}

// GET or HEAD /quillBOARD/phone/{file}. A file's ".gz" sibling, when the
// folder has one, is sent to browsers that take gzip; an ETag lets a phone
// revalidate the page and its megabyte of scripts instead of fetching them.
StringResponse handle_phone_file(RelayState& st, const Request& req, std::string_view path) {
  if (!st.phone_root) return text_response(req, http::status::not_found, "not found\n");
  const std::optional<std::string> decoded = percent_decode(path.substr(kPhonePrefix.size()));
  if (!decoded) return text_response(req, http::status::bad_request, "bad path\n");
  const auto file = resolve_static_file(*st.phone_root, *decoded);
  if (!file) {
    return file.error() == StaticError::BadPath
               ? text_response(req, http::status::bad_request, "bad path\n")
               : text_response(req, http::status::not_found, "not found\n");
  }
  std::filesystem::path source = file->path;
  bool gzipped = false;
  if (accepts_gzip(req)) {
    if (const auto packed = resolve_static_file(*st.phone_root, *decoded + ".gz")) {
      source = packed->path;
      gzipped = true;
    }
  }
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0 ||
      static_cast<std::uintmax_t>(info.st_size) > kMaxStaticFileBytes) {
    return text_response(req, http::status::not_found, "not found\n");
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  const std::string etag = fmt::format("\"{:x}-{:x}.{:x}{}\"", size, info.st_mtim.tv_sec,
                                       info.st_mtim.tv_nsec, gzipped ? "-gz" : "");
  const bool page = file->content_type.starts_with("text/html");
  const std::string policy = page ? phone_page_policy(st, *decoded) : std::string();
  const auto with_headers = [&](StringResponse& res) {
    common_headers(res, req);
    res.set(http::field::content_type, file->content_type);
    // No phone file may be shown in another site's frame. The page runs
    // under its own policy; every other file gets one too, which is what a
    // service worker script runs under (its fetches stay on this origin).
    res.set("X-Frame-Options", "DENY");
    res.set("Content-Security-Policy", page ? policy : std::string(kPhoneFilePolicy));
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::etag, etag);
    res.set(http::field::vary, "Accept-Encoding");
    if (gzipped) res.set(http::field::content_encoding, "gzip");
    // The page's own address carries the device token in its query.
    res.set("Referrer-Policy", "no-referrer");
  };
  if (req[http::field::if_none_match] == etag) {
    StringResponse res{http::status::not_modified, req.version()};
    with_headers(res);
    res.erase(http::field::content_type);
    return res;
  }
  std::string body;
  if (req.method() != http::verb::head) {
    std::ifstream in(source, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return text_response(req, http::status::not_found, "not found\n");
  }
  StringResponse res{http::status::ok, req.version()};
  with_headers(res);
  res.body() = std::move(body);
  res.content_length(req.method() == http::verb::head ? size : res.body().size());
  return res;
}

StringResponse route(RelayState& st, const Request& req, const std::string& ip) {
  const auto [path, query] = split_target(req.target());
  const bool get = req.method() == http::verb::get;
  const bool head = req.method() == http::verb::head;
  if (path == "/newChannel") {
    if (!get) return method_not_allowed(req, "GET");
    return handle_new_channel(st, req, query, ip);
  }
  if (path == "/s/new") {
    if (!get) return method_not_allowed(req, "GET");
    return handle_shorten(st, req, query, ip);
  }
  if (path.starts_with(kShortPrefix)) {
    if (!get && !head) return method_not_allowed(req, "GET, HEAD");
    return handle_short_link(st, req, path.substr(kShortPrefix.size()));
  }
  if (path.starts_with(kPhonePrefix) || path == kPhonePrefix.substr(0, kPhonePrefix.size() - 1)) {
    if (!get && !head) return method_not_allowed(req, "GET, HEAD");
    if (path.size() <= kPhonePrefix.size()) return phone_folder_redirect(req, query);
    return handle_phone_file(st, req, path);
  }
  if (path == "/channel" || path == "/channelByPhone") {
    return text_response(req, http::status::upgrade_required, "this address takes a WebSocket\n");
  }
  return text_response(req, http::status::not_found, "not found\n");
}

// ---------------------------------------------------------------------------
// One TCP connection: TLS, then HTTP requests, perhaps a WebSocket

net::awaitable<void> write_response(TlsSocket& stream, StringResponse& res, bool head) {
  stream.expires_after(kResponseTimeout);
  if (head) {
    // The head of the reply, Content-Length included, without its body.
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(stream, sr, kTok);
  } else {
    co_await http::async_write(stream, res, kTok);
  }
}

// One event loop per worker thread. A connection is handed to the loops in
// turn for its TLS handshake and HTTP requests; a channel socket then moves
// to the loop its channel id picks, so both sockets of a channel (and a
// computer that comes back) share one loop: forwarding needs no lock and
// no thread switch.
class LoopPool {
 public:
  explicit LoopPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      // Hint 1: one thread runs each loop; posting from others stays safe.
      loops_.push_back(std::make_unique<net::io_context>(1));
    }
  }
  net::io_context& first() { return *loops_.front(); }
  net::io_context& next() { return *loops_[next_++ % loops_.size()]; }
  net::io_context& for_channel(std::string_view channel_id) {
    return *loops_[std::hash<std::string_view>{}(channel_id) % loops_.size()];
  }

  // Runs every loop on a thread of its own (the first on the caller's)
  // until stop().
  void run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([loop = loops_[i].get()] {
        const auto work = net::make_work_guard(*loop);
        loop->run();
      });
    }
    loops_.front()->run();
    for (std::thread& t : threads) t.join();
  }
  void stop() {
    for (auto& loop : loops_) loop->stop();
  }

 private:
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::size_t next_ = 0;  // touched by the accept loop only
};

net::awaitable<void> serve_connection(RelayState& st, LoopPool& loops, tcp::socket socket,
                                      ConnectionLimiter::Slot slot, std::string ip) {
  TlsSocket stream(std::move(socket), st.tls.native_handle());
  if (!stream.ok()) {
    log_info(fmt::format("no TLS connection could be made for {}", ip));
    co_return;
  }
  stream.expires_after(kTlsHandshakeTimeout);
  if (const auto [ec, n] = co_await stream.async_handshake(kTok); ec) {
    log_debug(fmt::format("TLS handshake with {} failed: {}", ip, ec.message()));
    co_return;
  }

  beast::flat_buffer buffer;
  for (unsigned served = 0; served < kMaxRequestsPerConnection; ++served) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    stream.expires_after(served == 0 ? kRequestTimeout : kKeepAliveTimeout);
    // The whole head must arrive within this time; a slow trickle is cut.
    const auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTok);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != net::error::eof &&
          ec != ssl::error::stream_truncated) {
        log_debug(fmt::format("request from {} not read: {}", ip, ec.message()));
      }
      co_return;
    }
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      log_debug(fmt::format("{} opens {}", ip, loggable_path(split_target(req.target()).path)));
      auto checked = check_websocket_request(st, req, ip);
      if (auto* refused = std::get_if<StringResponse>(&checked)) {
        co_await write_response(stream, *refused, false);
        break;
      }
      ChannelTicket ticket = std::get<ChannelTicket>(std::move(checked));
      // Off this loop to the channel's, with whatever the client sent
      // after its request.
      stream.expires_never();
      const auto rest = buffer.data();
      stream.unread(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
      net::io_context& home = loops.for_channel(ticket.channel);
      beast::error_code moved_ec;
      TlsSocket moved = std::move(stream).rehome(home, moved_ec);
      if (moved_ec) {
        log_info(fmt::format("a socket from {} could not move to its channel's loop: {}", ip,
                             moved_ec.message()));
        co_return;
      }
      net::co_spawn(home,
                    serve_websocket(st, home, std::move(moved), std::move(ticket), std::move(ip),
                                    std::move(slot)),
                    [](std::exception_ptr e) { log_task_failure("a channel socket", e); });
      co_return;
    }
    StringResponse res = route(st, req, ip);
    log_debug(fmt::format("{} {} {} -> {}", ip, std::string_view(req.method_string()),
                          loggable_path(split_target(req.target()).path), res.result_int()));
    co_await write_response(stream, res, req.method() == http::verb::head);
    if (!res.keep_alive()) break;
  }
  stream.expires_after(kTlsHandshakeTimeout);
  co_await stream.async_shutdown(kTok);
}

std::string peer_ip(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  net::ip::address address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  // Every quota and log line knows a client by this name.
  return quota_address(address.to_string());
}

net::awaitable<void> accept_loop(RelayState& st, LoopPool& loops, tcp::acceptor& acceptor) {
  net::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(loops.next(), kTok);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      log_info(fmt::format("cannot accept a connection: {}", ec.message()));
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kTok);
      continue;
    }
    tcp::socket socket(std::move(accepted));
    std::string ip = peer_ip(socket);
    if (ip.empty()) continue;
    auto slot = st.limiter.acquire(ip);
    if (!slot) {
      log_debug(fmt::format("connection from {} refused: too many connections", ip));
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    net::co_spawn(executor,
                  serve_connection(st, loops, std::move(socket), std::move(*slot), std::move(ip)),
                  [](std::exception_ptr e) { log_task_failure("a connection", e); });
  }
}

// ---------------------------------------------------------------------------
// Set-up

std::expected<void, std::string> load_tls(ssl::context& ctx, const RelayOptions& options) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                  ssl::context::single_dh_use);
  // A channel socket's TLS state moves between loops and is driven by hand;
  // renegotiation would only complicate it.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
  beast::error_code ec;
  ctx.use_certificate_chain_file(options.cert_file, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot use the certificate {}: {}", options.cert_file, ec.message()));
  }
  ctx.use_private_key_file(options.key_file, ssl::context::pem, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot use the key {}: {}", options.key_file, ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return std::unexpected(fmt::format("the key {} does not belong to the certificate {}",
                                       options.key_file, options.cert_file));
  }
  return {};
}

}  // namespace

int run_relay(const RelayOptions& options) {
  const auto usage_error = [](std::string_view message) {
    std::cerr << "quillboard-relay: " << message << "\n";
    return 2;
  };

  ssl::context tls(ssl::context::tls_server);
  if (auto loaded = load_tls(tls, options); !loaded) return usage_error(loaded.error());

  std::optional<ChannelKeys> keys;
  if (options.secret_file.empty()) {
    keys = ChannelKeys::random();
  } else {
    auto loaded = ChannelKeys::from_file(options.secret_file);
    if (!loaded) return usage_error(loaded.error());
    keys = std::move(*loaded);
  }

  RelayState st(options, tls, std::move(*keys));
  if (!options.phone_dir.empty()) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(options.phone_dir, ec);
    if (ec || !std::filesystem::is_directory(root, ec)) {
      return usage_error(fmt::format("--phone-dir {} is not a folder", options.phone_dir));
    }
    st.phone_root = std::move(root);
  }

  LoopPool loops(options.threads);
  tcp::acceptor acceptor(loops.first());
  {
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address(options.listen.host, ec),
                                 options.listen.port);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "quillboard-relay: cannot listen on " << options.listen.host << ":"
                << options.listen.port << ": " << ec.message() << "\n";
      return 1;
    }
  }
  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string shown_host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                         : bound.address().to_string();
  log_info(fmt::format("listening on {}:{}", shown_host, bound.port()));
  log_info(fmt::format(
      "public origin {}; phone page {}; channel ids {}; idle timeout {} s; {} "
      "threads",
      options.public_origin, st.phone_root ? "from " + st.phone_root->string() : "not served",
      options.secret_file.empty() ? "change at restart" : "kept across restarts",
      options.idle_timeout.count(), options.threads));

  net::signal_set signals(loops.first(), SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& ec, int signal) {
    if (ec) return;
    log_info(fmt::format("stopping on signal {}", signal));
    loops.stop();
  });
  net::co_spawn(loops.first(), accept_loop(st, loops, acceptor),
                [](std::exception_ptr e) { log_task_failure("the accept loop", e); });
  net::co_spawn(loops.first(), return_memory(st),
                [](std::exception_ptr e) { log_task_failure("the memory return", e); });

  loops.run();
  // Open connections end with the process; tearing down their coroutines
  // one by one would only race the exit.
  log_info("stopped");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace qb::relay
