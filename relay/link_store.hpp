// The link shortener's store: short codes for full pairing links, bounded in
// total and per owner (the requesting address), each link expiring after a
// fixed time. When a bound is reached the oldest link (of that owner, or of
// all) makes room, so a full store never refuses a new pairing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qb::relay {

inline constexpr std::size_t kShortCodeChars = 10;  // base62: about 59 bits

struct LinkStoreLimits {
  std::size_t max_links = 20000;
  std::size_t max_links_per_owner = 200;
  std::chrono::seconds ttl{std::chrono::hours(24)};
};

class LinkStore {
 public:
  using Clock = std::chrono::steady_clock;
  using CodeSource = std::function<std::string()>;

  // `codes` makes candidate codes; the default draws kShortCodeChars
  // characters of [0-9A-Za-z] from the system's secure random source.
  explicit LinkStore(LinkStoreLimits limits, CodeSource codes = {});

  // Stores `url` for `owner` and returns its new code.
  std::string add(std::string url, std::string owner, Clock::time_point now);

  // The link of a code that has not expired.
  std::optional<std::string> find(std::string_view code, Clock::time_point now);

  std::size_t size() const;

  // Whether `code` has the form of a short code (length and alphabet).
  static bool well_formed(std::string_view code);

 private:
  struct Entry {
    std::string code;
    std::string url;
    std::string owner;
    Clock::time_point expires;
  };

  void expire(Clock::time_point now);
  void erase_seq(std::uint64_t seq);

  LinkStoreLimits limits_;
  CodeSource codes_;
  mutable std::mutex m_;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, Entry> by_age_;  // insertion order = expiry order
  std::unordered_map<std::string, std::uint64_t> by_code_;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_owner_;
};

}  // namespace qb::relay
