/*
 * Rewrites a Content-Security-Policy string so that its connect-src directive allows the given
 * socket sources. The policy is split at semicolons, each directive is trimmed of spaces and tabs,
 * empty directives are dropped, and the rest are rejoined with "; ". Only the first connect-src
 * directive gets sources appended, skipping any it already lists or that were just added. A policy
 * without one gets a new connect-src directive at the end.
 */
#include "protocol/page_policy.hpp"

#include <algorithm>
#include <vector>

namespace qb {
namespace {

constexpr std::string_view kConnect = "connect-src";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits on runs of spaces and tabs; leading, trailing or repeated separators yield no empty
// words, so "a  b " gives {"a", "b"}.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Appends to `out` each of `sources` that `held` lacks, once.
void add(std::string& out, std::vector<std::string_view>& held, std::string_view sources) {
  for (const std::string_view source : words(sources)) {
    // held starts as the directive's own words, name included, and grows as sources are added, so
    // a source listed twice in sources is added only once.
    if (std::ranges::find(held, source) != held.end()) continue;
    held.push_back(source);
    out += ' ';
    out += source;
  }
}

}  // namespace

std::string phone_policy_with_connections(std::string_view built, std::string_view sources) {
  std::string out;
  bool found = false;
  std::size_t start = 0;
  // Directives are split at ";" (no source of a policy holds one).
  while (start <= built.size()) {
    std::size_t end = built.find(';', start);
    // The last piece has no ';' and sets start to size + 1, ending the loop; a trailing ';' leaves
    // start equal to size, yielding one more empty piece that is skipped.
    if (end == std::string_view::npos) end = built.size();
    const std::string_view directive = trim(built.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    if (!out.empty()) out += "; ";
    out += directive;
    // directive is non-empty after trimming, so words returns at least one element and front()
    // below is valid.
    std::vector<std::string_view> held = words(directive);
    // Only the first directive of a name counts in a browser.
    if (found || held.front() != kConnect) continue;
    found = true;
    add(out, held, sources);
  }
  if (!found) {
    if (!out.empty()) out += "; ";
    out += "connect-src 'self'";
    std::vector<std::string_view> held = {kConnect, "'self'"};
    add(out, held, sources);
  }
  return out;
}

}  // namespace qb
