// Channels whose computer has moved on to a new device token. A phone that
// comes to such a channel while it has no computer is told so at once
// (4006) instead of being told to wait for a computer that will never come
// back there (4002).
//
// Only the holder of a channel's token can mark it: the computer names its
// previous token when it registers, and the relay derives the channel from
// it. The machine id that a registration also carries is no proof (it can
// be read by anyone on that machine and is sent elsewhere), so it plays no
// part. A phone that holds the token could mark its own channel too, but it
// can already take the computer's place there; nobody can mark or unmark a
// channel whose token they lack.
//
// Bounded in total, per registering address and in time. A full store makes
// room with the oldest marks (of that address, or of all); a mark that is
// lost only brings back the 4002 and the phone's waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "bounded_store.hpp"

namespace qb::relay {

struct SupersededLimits {
  std::size_t max_marks = 65536;
  std::size_t max_marks_per_ip = 256;
  // A computer renews its mark at every registration, so this runs from the
  // last time it named that token.
  std::chrono::seconds ttl{std::chrono::hours(24 * 30)};
};

class SupersededChannels {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SupersededChannels(SupersededLimits limits);

  // `channel` was given up by a computer registering from `ip`; a mark that
  // exists is renewed.
  void mark(const std::string& channel, const std::string& ip, Clock::time_point now);

  // `channel` has a computer again (it proved the token): no mark.
  void unmark(const std::string& channel);

  bool marked(const std::string& channel, Clock::time_point now);

  std::size_t size() const;

 private:
  struct Mark {};  // the key (the channel) is all there is

  mutable std::mutex m_;
  BoundedStore<Mark> marks_;  // owned by the registering address
};

}  // namespace qb::relay
