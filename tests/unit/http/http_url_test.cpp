// The client's URL reading through libcurl's parser: the parts a caller
// checks, and Location values made absolute.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/http_client.hpp"

namespace qb {
namespace {

TEST(HttpUrl, SchemeAndHostAreReadAsACallerChecksThem) {
  struct Case {
    const char* url;
    std::optional<HttpUrlParts> parts;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"HTTPS://Example.org:8443/x?y", HttpUrlParts{"https", "Example.org"}},
      {"http://[::1]:11434/v1", HttpUrlParts{"http", "::1"}},
      {"http://user:secret@192.168.1.2/", HttpUrlParts{"http", "192.168.1.2"}},
      {"example.org/no-scheme", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parse_http_url(c.url);
    if (!c.parts) {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().empty());
      EXPECT_EQ(got.error().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->scheme, c.parts->scheme);
    EXPECT_EQ(got->host, c.parts->host);
  }
}

TEST(HttpUrl, LocationsAreMadeAbsoluteAgainstTheRequestedUrl) {
  struct Case {
    const char* base;
    const char* reference;
    std::optional<std::string> absolute;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"https://a.example/d/e/f.json", "g.7z", "https://a.example/d/e/g.7z"},
      {"https://a.example/d/e/f.json", "../g.7z", "https://a.example/d/g.7z"},
      {"https://a.example/d/e/f.json", "/top", "https://a.example/top"},
      {"https://a.example/d/e/f.json", "https://b.example/x", "https://b.example/x"},
      {"https://a.example/d/e/f.json", "//c.example/y", "https://c.example/y"},
      {"not a url", "g.7z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    const auto got = resolve_http_url(c.base, c.reference);
    if (!c.absolute) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.absolute);
  }
}

}  // namespace
}  // namespace qb
