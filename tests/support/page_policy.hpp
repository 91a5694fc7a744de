// What a test reads from a Content-Security-Policy header: its directives
// by name (the first of a name, as a browser takes it), and the hash
// sources a page's inline scripts and styles need, computed from the page
// as it was served.
#pragma once

#include <sodium.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test {

// directive name -> its sources, in order.
inline std::map<std::string, std::vector<std::string>> policy_directives(std::string_view policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all{std::string(policy)};
  std::string directive;
  while (std::getline(all, directive, ';')) {
    std::stringstream words(directive);
    std::string name;
    if (!(words >> name) || out.contains(name)) continue;
    std::vector<std::string> sources;
    for (std::string s; words >> s;) sources.push_back(s);
    out.emplace(name, std::move(sources));
  }
  return out;
}

// "'sha256-<base64>'" of a text.
inline std::string hash_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The hash sources of the inline <script> (those without src) or <style>
// elements of a page (our pages write these tags in lower case). Plain
// searching: the regex library recurses once per character of a match, too
// deep for a page's script.
inline std::vector<std::string> inline_hashes(std::string_view html, std::string_view element) {
  const std::string open = "<" + std::string(element);
  const std::string close = "</" + std::string(element) + ">";
  std::vector<std::string> out;
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const std::size_t head_end = html.find('>', at);
    if (head_end == std::string_view::npos) break;
    const std::string_view head = html.substr(at, head_end - at);
    const char after = html[at + open.size()];
    const std::size_t end = html.find(close, head_end);
    if (end == std::string_view::npos) break;
    if ((after == '>' || after == ' ') && head.find(" src=") == std::string_view::npos) {
      out.push_back(hash_source(html.substr(head_end + 1, end - head_end - 1)));
    }
    at = end + close.size();
  }
  return out;
}

}  // namespace qb::test
