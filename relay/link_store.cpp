#include "link_store.hpp"

#include <sodium.h>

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
    : limits_(limits), codes_(codes ? std::move(codes) : CodeSource(random_code)) {
  if (limits_.max_links == 0) limits_.max_links = 1;
  if (limits_.max_links_per_owner == 0) limits_.max_links_per_owner = 1;
}

bool LinkStore::well_formed(std::string_view code) {
  if (code.size() != kShortCodeChars) return false;
  for (const char c : code) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void LinkStore::erase_seq(std::uint64_t seq) {
  const auto it = by_age_.find(seq);
  if (it == by_age_.end()) return;
  by_code_.erase(it->second.code);
  const auto owner = by_owner_.find(it->second.owner);
  if (owner != by_owner_.end()) {
    owner->second.erase(seq);
    if (owner->second.empty()) by_owner_.erase(owner);
  }
  by_age_.erase(it);
}

void LinkStore::expire(Clock::time_point now) {
  while (!by_age_.empty() && by_age_.begin()->second.expires <= now) {
    erase_seq(by_age_.begin()->first);
  }
}

std::string LinkStore::add(std::string url, std::string owner, Clock::time_point now) {
  std::lock_guard lock(m_);
  expire(now);
  const auto owned = by_owner_.find(owner);
  if (owned != by_owner_.end() && owned->second.size() >= limits_.max_links_per_owner) {
    erase_seq(*owned->second.begin());
  }
  if (by_age_.size() >= limits_.max_links) erase_seq(by_age_.begin()->first);

  std::string code = codes_();
  while (by_code_.contains(code)) code = codes_();
  const std::uint64_t seq = next_seq_++;
  by_code_.emplace(code, seq);
  by_owner_[owner].insert(seq);
  by_age_.emplace(seq, Entry{code, std::move(url), std::move(owner), now + limits_.ttl});
  return code;
}

std::optional<std::string> LinkStore::find(std::string_view code, Clock::time_point now) {
  std::lock_guard lock(m_);
  expire(now);
  const auto it = by_code_.find(std::string(code));
  if (it == by_code_.end()) return std::nullopt;
  return by_age_.at(it->second).url;
}

std::size_t LinkStore::size() const {
  std::lock_guard lock(m_);
  return by_age_.size();
}

}  // namespace qb::relay
