// Request targets: the path, the query, and query values with strict %XX
// decoding (a malformed escape is an error, never passed on half-decoded).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qb::relay {

struct SplitTarget {
  std::string_view path;
  std::string_view query;  // without the "?"; empty when there is none
};
SplitTarget split_target(std::string_view target);

// %XX becomes the byte XX (either case of hex digit); every other byte,
// "+" included, stays as it is. nullopt for a "%" not followed by two hex
// digits.
std::optional<std::string> percent_decode(std::string_view text);

enum class QueryError {
  Duplicate,    // the key occurs more than once: which one counts is unclear
  BadEncoding,  // a malformed %-escape in the key's value
};

// The value of `key` in "k1=v1&k2=v2", as written (not decoded). Keys are
// matched after decoding. A key without "=" has an empty value.
std::expected<std::optional<std::string_view>, QueryError> raw_query_value(std::string_view query,
                                                                           std::string_view key);

// The same value, percent-decoded.
std::expected<std::optional<std::string>, QueryError> query_value(std::string_view query,
                                                                  std::string_view key);

}  // namespace qb::relay
