#include "superseded.hpp"

namespace qb::relay {

SupersededChannels::SupersededChannels(SupersededLimits limits) : limits_(limits) {
  if (limits_.max_marks == 0) limits_.max_marks = 1;
  if (limits_.max_marks_per_ip == 0) limits_.max_marks_per_ip = 1;
}

void SupersededChannels::erase_seq(std::uint64_t seq) {
  const auto it = by_age_.find(seq);
  if (it == by_age_.end()) return;
  by_channel_.erase(it->second.channel);
  const auto owner = by_ip_.find(it->second.ip);
  if (owner != by_ip_.end()) {
    owner->second.erase(seq);
    if (owner->second.empty()) by_ip_.erase(owner);
  }
  by_age_.erase(it);
}

void SupersededChannels::expire(Clock::time_point now) {
  while (!by_age_.empty() && by_age_.begin()->second.expires <= now) {
    erase_seq(by_age_.begin()->first);
  }
}

void SupersededChannels::mark(const std::string& channel, const std::string& ip,
                              Clock::time_point now) {
  std::lock_guard lock(m_);
  expire(now);
  if (const auto it = by_channel_.find(channel); it != by_channel_.end()) erase_seq(it->second);
  const auto owned = by_ip_.find(ip);
  if (owned != by_ip_.end() && owned->second.size() >= limits_.max_marks_per_ip) {
    erase_seq(*owned->second.begin());
  }
  if (by_age_.size() >= limits_.max_marks) erase_seq(by_age_.begin()->first);
  const std::uint64_t seq = next_seq_++;
  by_channel_.emplace(channel, seq);
  by_ip_[ip].insert(seq);
  by_age_.emplace(seq, Entry{channel, ip, now + limits_.ttl});
}

void SupersededChannels::unmark(const std::string& channel) {
  std::lock_guard lock(m_);
  if (const auto it = by_channel_.find(channel); it != by_channel_.end()) erase_seq(it->second);
}

bool SupersededChannels::marked(const std::string& channel, Clock::time_point now) {
  std::lock_guard lock(m_);
  expire(now);
  return by_channel_.contains(channel);
}

std::size_t SupersededChannels::size() const {
  std::lock_guard lock(m_);
  return by_age_.size();
}

}  // namespace qb::relay
