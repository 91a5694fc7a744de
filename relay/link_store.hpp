// The link shortener's store: short codes for full pairing links, bounded in
// total and per owner (the requesting address), each link expiring after a
// fixed time. When a bound is reached the oldest link (of that owner, or of
// all) makes room, so a full store never refuses a new pairing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bounded_store.hpp"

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
  CodeSource codes_;
  mutable std::mutex m_;
  BoundedStore<std::string> links_;  // code -> full link, owned by the requesting address
};

}  // namespace qb::relay
