// The link shortener's store: short codes for the pairing links of live
// channels. A channel holds a few links (its newest replaces its oldest),
// they go when its computer leaves, and each expires after a fixed time. A
// full store refuses new links rather than push out a live channel's: one
// client's flood cannot take another's QR code from it, and the links held
// are bounded by the channels the relay takes anyway.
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
  std::size_t max_links = 30000;
  // A pairing page asks again at every registration and before a link can
  // run out; a phone may still be scanning the one before.
  std::size_t links_per_channel = 3;
  std::chrono::seconds ttl{std::chrono::hours(24)};
};

class LinkStore {
 public:
  using Clock = std::chrono::steady_clock;
  using CodeSource = std::function<std::string()>;

  // `codes` makes candidate codes; the default draws kShortCodeChars
  // characters of [0-9A-Za-z] from the system's secure random source.
  explicit LinkStore(LinkStoreLimits limits, CodeSource codes = {});

  // Stores `url` for `channel` and returns its new code; the channel's own
  // oldest link makes room when it holds its share. `live` is asked under
  // the store's lock, so a channel that goes meanwhile loses this link with
  // the others. Nothing when `live` says no or the store is full.
  std::optional<std::string> add(std::string url, const std::string& channel, Clock::time_point now,
                                 const std::function<bool()>& live = {});

  // The link of a code that has not expired.
  std::optional<std::string> find(std::string_view code, Clock::time_point now);

  // Drops every link of `channel`.
  void drop_channel(const std::string& channel);

  std::size_t size() const;

  // Whether `code` has the form of a short code (length and alphabet).
  static bool well_formed(std::string_view code);

 private:
  CodeSource codes_;
  std::size_t max_links_;
  mutable std::mutex m_;
  BoundedStore<std::string> links_;  // code -> full link, owned by its channel
};

}  // namespace qb::relay
