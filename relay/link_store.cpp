/*
 * Maps random 10-character base62 codes to pairing links, each owned by a channel, in a
 * BoundedStore guarded by one mutex. add expires old entries, lets the channel's own oldest link
 * make room, then draws codes until one is unused; find and drop_channel read and clear the store
 * under the same lock.
 */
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
    // randombytes_uniform draws evenly over the 62 characters, so no character is favoured by a
    // modulo.
    c = kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  }
  return code;
}

}  // namespace

// max_links_ is declared before links_, so it is set, with a zero limit raised to 1, before the
// BoundedStore is built from it.
LinkStore::LinkStore(LinkStoreLimits limits, CodeSource codes)
    : codes_(codes ? std::move(codes) : CodeSource(random_code)),
      max_links_(limits.max_links == 0 ? 1 : limits.max_links),
      links_(BoundedStoreLimits{max_links_, limits.links_per_channel, limits.ttl}) {}

bool LinkStore::well_formed(std::string_view code) {
  if (code.size() != kShortCodeChars) return false;
  for (const char c : code) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::string> LinkStore::add(std::string url, const std::string& channel,
                                          Clock::time_point now,
                                          const std::function<bool()>& live) {
  std::lock_guard lock(m_);
  if (live && !live()) return std::nullopt;
  // Expired links are removed first so they do not count toward a full store.
  links_.expire(now);
  // Only the channel's own oldest may make room; a full store pushes out
  // nobody else's.
  if (!links_.owner_full(channel) && links_.size() >= max_links_) return std::nullopt;
  links_.make_room(channel);
  // Room is made before a code is drawn, so a code is checked only against
  // the links that stay.
  std::string code = codes_();
  while (links_.contains(code)) code = codes_();
  links_.put(code, channel, std::move(url), now);
  return code;
}

std::optional<std::string> LinkStore::find(std::string_view code, Clock::time_point now) {
  std::lock_guard lock(m_);
  const std::string* url = links_.find(std::string(code), now);
  if (url == nullptr) return std::nullopt;
  // The link is copied out while the lock is held, since the pointer refers into the store.
  return *url;
}

void LinkStore::drop_channel(const std::string& channel) {
  std::lock_guard lock(m_);
  links_.erase_owner(channel);
}

std::size_t LinkStore::size() const {
  std::lock_guard lock(m_);
  return links_.size();
}

}  // namespace qb::relay
