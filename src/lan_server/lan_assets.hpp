// The phone page and its two libsodium scripts, built into the program in
// their gzip form, and the responder that serves them to LAN clients with an
// entity tag, 304 answers and gzip negotiation.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace qb {

struct EmbeddedAsset {
  std::string_view name;  // "phone.html", "libsodium.js", "libsodium-wrappers.js"
  std::string_view etag;  // W/"<first 16 hex digits of the plain content's SHA-256>"
  std::string_view gzip;  // one gzip stream
  std::size_t plain_length = 0;
};

// The table generated at build time (src/lan_server/embed_assets.cmake).
std::span<const EmbeddedAsset> embedded_assets();
const EmbeddedAsset* find_embedded_asset(std::string_view name);

// The whole answer for a GET or HEAD of `asset`: 304 when If-None-Match holds
// its tag, else 200 with the gzip bytes when Accept-Encoding takes gzip, or
// the plain content.
http::Response serve_embedded_asset(const http::Request& req, const EmbeddedAsset& asset);

// The pieces of serve_embedded_asset, each on one header's value (already
// known to be visible ASCII and tabs).
bool if_none_match_hits(std::string_view header, std::string_view etag);
bool accepts_gzip(std::string_view header);
// A header value that is taken into account at all: visible ASCII and tabs.
bool is_visible_ascii(std::string_view value);

// Inflates one gzip stream that must come to exactly `plain_length` bytes.
std::expected<std::string, std::string> gunzip_exact(std::string_view gz, std::size_t plain_length);

// The phone page's Content-Security-Policy as the page build made it
// (generated with the table; empty without a page).
std::string_view embedded_phone_policy();

// The whole policy of the page served by the listener at `self`
// ("192.168.1.20:28899"): the built policy with the connections the page
// makes from there, the LAN probe and socket on this listener and the
// relay's socket it falls back to.
std::string lan_phone_policy(std::string_view self);

// GET /lanprobe for this token: 16 hex digits, uncacheable.
http::Response lan_probe_response(std::string_view token);

}  // namespace qb
