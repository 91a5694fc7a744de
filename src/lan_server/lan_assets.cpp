/*
 * Serves the built-in gzip assets over HTTP. serve_embedded_asset answers a matching If-None-Match
 * with 304; otherwise it sends 200 with either the stored gzip bytes or the inflated plain
 * content, depending on Accept-Encoding. Plain content is inflated by gunzip_exact only when first
 * needed, once per asset, and kept in static caches found by the asset's position in
 * embedded_assets(). Header values that are not visible ASCII are ignored before any parsing. The
 * file also builds the phone page's Content-Security-Policy and the LAN probe answer.
 */
#include "lan_server/lan_assets.hpp"

#include <zlib.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "protocol/crypto.hpp"
#include "protocol/page_policy.hpp"
#include "protocol/relay_hosts.hpp"

namespace qb {
namespace {

constexpr std::string_view kPageName = "phone.html";

// Removes every leading "W/" so that weak and strong tags compare equal, which is the weak
// comparison If-None-Match uses.
std::string_view strip_weak(std::string_view tag) {
  while (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// "q=<number>" as a weight; nothing when the rest does not read as a number.
std::optional<double> parse_weight(std::string_view value) {
  // from_chars must use up the whole value: "0.5" gives 0.5, while "0.5x" or an empty value give
  // nothing.
  double q = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, q);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return q;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The plain content of each asset, inflated once on first need: only a client
// that refuses gzip asks for it, and then every such request shares it.
struct PlainCache {
  std::once_flag once;
  std::optional<std::string> text;  // nullopt: it did not inflate
};

// Each cache is matched to an asset by its name's position in embedded_assets(), and only the
// first eight entries get a slot of their own. Any name not found there gets `spare`.
PlainCache& plain_cache_for(const EmbeddedAsset& asset) {
  static PlainCache caches[8];
  const auto all = embedded_assets();
  for (std::size_t i = 0; i < all.size() && i < std::size(caches); ++i) {
    if (all[i].name == asset.name) return caches[i];
  }
  static PlainCache spare;  // an asset outside the table (tests): never shared
  return spare;
}

std::string_view plain_content(const EmbeddedAsset& asset) {
  PlainCache& cache = plain_cache_for(asset);
  // call_once makes concurrent first requests wait for a single inflation. A failure is logged
  // once and never retried, and every later call returns an empty view. The view points into
  // static storage, so it stays valid for the life of the program.
  std::call_once(cache.once, [&] {
    auto plain = gunzip_exact(asset.gzip, asset.plain_length);
    if (plain) {
      cache.text = std::move(*plain);
    } else {
      log_info("lan: {} did not inflate: {}", asset.name, plain.error());
    }
  });
  return cache.text ? std::string_view(*cache.text) : std::string_view();
}

}  // namespace

const EmbeddedAsset* find_embedded_asset(std::string_view name) {
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// "*" matches any tag. Otherwise each comma-separated entry is trimmed and stripped of "W/" before
// the comparison, so a header holding "x", W/"abc" matches the tag W/"abc".
bool if_none_match_hits(std::string_view header, std::string_view etag) {
  const std::string_view ours = strip_weak(etag);
  if (trim_blanks(header) == "*") return true;
  for (;;) {
    const std::size_t comma = header.find(',');
    if (strip_weak(trim_blanks(header.substr(0, comma))) == ours) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

// Walks the codings in order. An entry named gzip, in any case, accepts unless its first q
// parameter parses to 0 or less: "gzip;q=0" refuses, while "gzip;q=0.1" and "gzip;q=oops" accept.
// A later gzip entry can still accept after an earlier one refuses. "*" does not count as gzip.
bool accepts_gzip(std::string_view header) {
  for (;;) {
    const std::size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    const std::size_t semi = element.find(';');
    if (ascii_iequals(trim_blanks(element.substr(0, semi)), "gzip")) {
      bool accepts = true;
      std::string_view params =
          semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
      while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = trim_blanks(params.substr(0, next));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          const auto q = parse_weight(param.substr(2));
          accepts = !q || *q > 0;
          break;
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
      if (accepts) return true;
    }
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

// Inflates into a buffer of exactly plain_length bytes. When the buffer fills before the stream
// ends, one more byte of room tells a longer stream apart from one that ends right at the
// boundary. A corrupt, truncated or shorter stream returns error text.
std::expected<std::string, std::string> gunzip_exact(std::string_view gz,
                                                     std::size_t plain_length) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("no memory"));
  // inflateEnd runs on every return after a successful init, the error returns included.
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* s) { inflateEnd(s); });
  std::string out(plain_length, '\0');
  // One spare byte shows a stream that is longer than it should be.
  char spare = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
    zs.next_out = reinterpret_cast<Bytef*>(&spare);
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    // A byte written into `spare` means the stream holds more than plain_length bytes.
    if (zs.avail_out == 0) return std::unexpected(std::string("longer than its stated length"));
  }
  if (rc != Z_STREAM_END) {
    return std::unexpected(std::string(zs.msg != nullptr ? zs.msg : "truncated stream"));
  }
  // Catches a stream that ends cleanly but early; because `out` was sized in advance, its tail
  // would otherwise be zero bytes.
  if (zs.total_out != plain_length) {
    return std::unexpected(std::string("shorter than its stated length"));
  }
  return out;
}

http::Response serve_embedded_asset(const http::Request& req, const EmbeddedAsset& asset) {
  const bool page = asset.name == kPageName;
  const std::string_view type =
      page ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8";
  // The page must be revalidated on every load, while the scripts may be cached for a day (86400
  // seconds). The 304 and the 200 carry the same Cache-Control and ETag.
  const std::string_view cache = page ? "no-cache" : "public, max-age=86400";

  const std::string* inm = req.header("If-None-Match");
  if (inm != nullptr && is_visible_ascii(*inm) && if_none_match_hits(*inm, asset.etag)) {
    http::Response res = http::Response::empty(304);
    res.with_header("Cache-Control", std::string(cache))
        .with_header("ETag", std::string(asset.etag));
    return res;
  }

  const std::string* ae = req.header("Accept-Encoding");
  // gzip goes out only when it is actually smaller than the plain content and the client's header
  // accepts it; a request without Accept-Encoding gets the plain content.
  const bool gzip = asset.gzip.size() < asset.plain_length && ae != nullptr &&
                    is_visible_ascii(*ae) && accepts_gzip(*ae);
  http::Response res = http::Response::empty(200);
  res.with_header("Content-Type", std::string(type))
      .with_header("Cache-Control", std::string(cache))
      .with_header("ETag", std::string(asset.etag))
      .with_header("Vary", "accept-encoding");
  if (gzip) {
    res.with_header("Content-Encoding", "gzip");
    res.static_body = asset.gzip;
  } else {
    // An asset that failed to inflate goes out as a 200 with an empty body.
    res.static_body = plain_content(asset);
  }
  return res;
}

std::string lan_phone_policy(std::string_view self) {
  std::string_view built = embedded_phone_policy();
  // Without a built page there is no page to serve; framing stays refused.
  if (built.empty()) built = "default-src 'none'; frame-ancestors 'none'";
  return phone_policy_with_connections(
      built, fmt::format("http://{} ws://{} wss://{}", self, self, relay_host()));
}

http::Response lan_probe_response(std::string_view token) {
  http::Response res = http::Response::text(200, lan_probe_value(token));
  // no-store, so a browser never answers a probe from its cache.
  res.with_header("Cache-Control", "no-store");
  return res;
}

}  // namespace qb
