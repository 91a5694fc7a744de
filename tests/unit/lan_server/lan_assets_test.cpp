// The embedded page assets and their responder: entity tags, 304 answers,
// gzip negotiation, the inflated form, the probe value and the token check.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lan_server/lan_assets.hpp"
#include "lan_server/lan_socket.hpp"
#include "protocol/crypto.hpp"
#include "support/log_capture.hpp"

namespace qb {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

http::Request get(http::Headers headers) {
  http::Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

std::string_view body(const http::Response& r) {
  return r.static_body.empty() ? std::string_view(r.body) : r.static_body;
}

TEST(LanAssets, TableMatchesTheBuiltFilesAndTheirTags) {
  struct Row {
    std::string name, plain;
  };
  const std::string web = QB_BINARY_DIR "/web/";
  const Row rows[] = {{"phone.html", web + "phone.html"},
                      {"libsodium.js", web + "phone/js/vendor/libsodium.js"},
                      {"libsodium-wrappers.js", web + "phone/js/vendor/libsodium-wrappers.js"}};
  ASSERT_EQ(embedded_assets().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const EmbeddedAsset& a = embedded_assets()[i];
    EXPECT_EQ(a.name, rows[i].name);
    const std::string plain = read_file(rows[i].plain);
    ASSERT_FALSE(plain.empty());
    const auto digest =
        sha256(ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    EXPECT_EQ(a.etag, "W/\"" + to_hex(digest).substr(0, 16) + "\"");
    EXPECT_EQ(a.plain_length, plain.size());
    EXPECT_LT(a.gzip.size(), plain.size());
    // The form sent to a client without gzip is the built file, byte for byte.
    const http::Response r = serve_embedded_asset(get({}), a);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Encoding"), nullptr);
    EXPECT_TRUE(body(r) == plain);
    EXPECT_EQ(gunzip_exact(a.gzip, a.plain_length).value(), plain);
  }
}

TEST(LanAssets, IfNoneMatch) {
  const std::string tag = "W/\"0123456789abcdef\"";
  const struct {
    std::string header;
    bool hit;
  } rows[] = {
      {tag, true},
      {"\"0123456789abcdef\"", true},
      {"W/W/\"0123456789abcdef\"", true},
      {"\"aaaa\", W/\"0123456789abcdef\" ,\"bbbb\"", true},
      {" * ", true},
      {"\"0123456789abcdee\"", false},
      {"", false},
      {"*, \"x\"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(if_none_match_hits(row.header, tag), row.hit) << row.header;
  }
}

TEST(LanAssets, AcceptEncoding) {
  const struct {
    std::string header;
    bool gzip;
  } rows[] = {
      {"gzip", true},
      {"deflate, gzip, br", true},
      {"GZIP", true},
      {"gzip;q=0", false},
      {"gzip; Q=0.0", false},
      {"gzip;q=-1", false},
      {"gzip;q=0, gzip", true},
      {"gzip;q=0.5", true},
      {"gzip;q=abc", true},
      {"gzip;level=1;q=0", false},
      {"gzip;q=1;q=0", true},
      {"*", false},
      {"identity", false},
      {"x-gzip", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(accepts_gzip(row.header), row.gzip) << row.header;
}

TEST(LanAssets, ResponderHeadersAndNegotiation) {
  const EmbeddedAsset* page = find_embedded_asset("phone.html");
  const EmbeddedAsset* script = find_embedded_asset("libsodium.js");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(script, nullptr);
  const std::string tag(page->etag);

  const http::Response hit = serve_embedded_asset(get({{"If-None-Match", tag}}), *page);
  EXPECT_EQ(hit.status, 304u);
  EXPECT_TRUE(body(hit).empty());
  EXPECT_EQ(*hit.header("ETag"), tag);
  EXPECT_EQ(*hit.header("Cache-Control"), "no-cache");

  const http::Response gz =
      serve_embedded_asset(get({{"Accept-Encoding", "deflate, gzip, br"}}), *page);
  EXPECT_EQ(gz.status, 200u);
  EXPECT_EQ(*gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(body(gz), page->gzip);
  EXPECT_EQ(*gz.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(*gz.header("Vary"), "accept-encoding");
  EXPECT_EQ(*gz.header("ETag"), tag);

  const http::Response js = serve_embedded_asset(get({{"Accept-Encoding", "gzip"}}), *script);
  EXPECT_EQ(*js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*js.header("Cache-Control"), "public, max-age=86400");

  // Headers with bytes outside visible ASCII count as absent.
  const http::Response odd = serve_embedded_asset(
      get({{"If-None-Match", tag + "\x01"}, {"Accept-Encoding", "gzip\xc3\xa9"}}), *page);
  EXPECT_EQ(odd.status, 200u);
  EXPECT_EQ(odd.header("Content-Encoding"), nullptr);
  EXPECT_EQ(body(odd).size(), page->plain_length);
}

TEST(LanAssets, BrokenStreamsDoNotInflate) {
  const EmbeddedAsset* page = find_embedded_asset("phone.html");
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(gunzip_exact(page->gzip, page->plain_length - 1));
  EXPECT_FALSE(gunzip_exact(page->gzip, page->plain_length + 1));
  EXPECT_FALSE(gunzip_exact(page->gzip.substr(0, page->gzip.size() / 2), page->plain_length));
  EXPECT_FALSE(gunzip_exact("not gzip at all", 15));

  // An asset outside the table whose stream is damaged: logged, empty body.
  test::LogCapture log;
  const std::string damaged(page->gzip.substr(0, 100));
  const EmbeddedAsset broken{"broken.js", "W/\"00\"", damaged, 10};
  const http::Response r = serve_embedded_asset(get({}), broken);
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(body(r).empty());
  EXPECT_TRUE(log.any_starts_with("lan: broken.js did not inflate: "));
}

TEST(LanAssets, ProbeValueFollowsTheToken) {
  const http::Response a = lan_probe_response("token-one");
  const http::Response b = lan_probe_response("token-two");
  EXPECT_EQ(a.body.size(), 16u);
  EXPECT_EQ(a.body.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.body, b.body);
  EXPECT_EQ(*a.header("Cache-Control"), "no-store");
  EXPECT_EQ(*a.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(LanSocketAdmission, TokenComparison) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string presented, device;
    bool ok;
  } rows[] = {
      {token, token, true},
      {"0123456789abcdef0123456789abcdee", token, false},
      {"1123456789abcdef0123456789abcdef", token, false},
      {token.substr(0, 31), token, false},
      {token + "f", token, false},
      {"", token, false},
      {"", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(lan_token_matches(row.presented, row.device), row.ok) << row.presented;
  }
}

}  // namespace
}  // namespace qb
