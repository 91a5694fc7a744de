#include "link_store.hpp"

#include <sodium.h>

#include <cstdint>
#include <utility>

#include "protocol/crypto.hpp"

namespace qb::relay {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string random_code() {
  ensure_sodium();
  std::string code(kShortCodeChars, '0');
  for (char& c : code) {
    c = kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return code;
}

}  // namespace

LinkStore::LinkStore(LinkStoreLimits limits, CodeSource codes)
    : codes_(codes ? std::move(codes) : CodeSource(random_code)),
      links_(BoundedStoreLimits{limits.max_links, limits.max_links_per_owner, limits.ttl}) {}

bool LinkStore::well_formed(std::string_view code) {
  if (code.size() != kShortCodeChars) return false;
  for (const char c : code) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string LinkStore::add(std::string url, std::string owner, Clock::time_point now) {
  std::lock_guard lock(m_);
  // Room is made before a code is drawn, so a code is checked only against
  // the links that stay.
  links_.expire(now);
  links_.make_room(owner);
  std::string code = codes_();
  while (links_.contains(code)) code = codes_();
  links_.put(code, std::move(owner), std::move(url), now);
  return code;
}

std::optional<std::string> LinkStore::find(std::string_view code, Clock::time_point now) {
  std::lock_guard lock(m_);
  const std::string* url = links_.find(std::string(code), now);
  if (url == nullptr) return std::nullopt;
  return *url;
}

std::size_t LinkStore::size() const {
  std::lock_guard lock(m_);
  return links_.size();
}

}  // namespace qb::relay
