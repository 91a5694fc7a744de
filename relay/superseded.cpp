/*
 * Keeps marked channels in a BoundedStore, passing it the limits' total cap, per-address cap and
 * ttl. Each method holds the one mutex, so no two calls touch the store at once. marked looks a
 * channel up with the caller's current time.
 */
#include "superseded.hpp"

namespace qb::relay {

SupersededChannels::SupersededChannels(SupersededLimits limits)
    : marks_(BoundedStoreLimits{limits.max_marks, limits.max_marks_per_ip, limits.ttl}) {}

void SupersededChannels::mark(const std::string& channel, const std::string& ip,
                              Clock::time_point now) {
  std::lock_guard lock(m_);
  marks_.put(channel, ip, Mark{}, now);
}

void SupersededChannels::unmark(const std::string& channel) {
  std::lock_guard lock(m_);
  marks_.erase(channel);
}

bool SupersededChannels::marked(const std::string& channel, Clock::time_point now) {
  std::lock_guard lock(m_);
  return marks_.find(channel, now) != nullptr;
}

std::size_t SupersededChannels::size() const {
  std::lock_guard lock(m_);
  return marks_.size();
}

}  // namespace qb::relay
