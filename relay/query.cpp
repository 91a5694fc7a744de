/*
 * Splits request targets and reads query values with strict percent decoding. raw_query_value
 * walks the "&"-separated pairs, compares each key only after decoding it, and fails on a key seen
 * twice. query_value decodes the found value, so a malformed escape becomes BadEncoding instead of
 * half-decoded text.
 */
#include "query.hpp"

namespace qb::relay {
namespace {

// Returns -1 for any non-hex character so that percent_decode can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SplitTarget split_target(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after "%". For "%4", i is 0 and the size is 2, so 2 >= 2
    // rejects it; "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%4a", hi is 4 and lo is 10, giving byte 74.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::expected<std::optional<std::string_view>, QueryError> raw_query_value(std::string_view query,
                                                                           std::string_view key) {
  std::optional<std::string_view> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing "&", are skipped.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A key that does not decode cannot be the one asked for.
    const std::optional<std::string> decoded_key = percent_decode(raw_key);
    if (!decoded_key || *decoded_key != key) continue;
    // Scanning goes on past the first match, so a second occurrence is refused even when both
    // values are equal.
    if (found) return std::unexpected(QueryError::Duplicate);
    found = value;
  }
  return found;
}

std::expected<std::optional<std::string>, QueryError> query_value(std::string_view query,
                                                                  std::string_view key) {
  const auto raw = raw_query_value(query, key);
  if (!raw) return std::unexpected(raw.error());
  // An absent key is an empty optional, not an error.
  if (!*raw) return std::optional<std::string>();
  std::optional<std::string> decoded = percent_decode(**raw);
  if (!decoded) return std::unexpected(QueryError::BadEncoding);
  return decoded;
}

}  // namespace qb::relay
