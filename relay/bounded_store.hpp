// Entries under unique keys, each held for an owner (the address that asked
// for it), bounded in total, per owner and in time. A full store never
// refuses: an owner at its own limit makes room with its own oldest entry,
// and a store at its total cap with the oldest of all, so one owner's flood
// pushes out only its own entries until the whole store is full.
//
// Not locked: the store that holds one locks around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace qb::relay {

struct BoundedStoreLimits {
  std::size_t max_entries = 1;
  std::size_t max_per_owner = 1;
  std::chrono::seconds ttl{0};
};

template <class Value>
class BoundedStore {
 public:
  using Clock = std::chrono::steady_clock;

  // A cap of zero is taken as one: a store always holds its newest entry.
  explicit BoundedStore(BoundedStoreLimits limits) : limits_(limits) {
    if (limits_.max_entries == 0) limits_.max_entries = 1;
    if (limits_.max_per_owner == 0) limits_.max_per_owner = 1;
  }

  // Drops every entry whose term has run out at `now`.
  void expire(Clock::time_point now) {
    while (!by_age_.empty() && by_age_.begin()->second.expires <= now) {
      erase_seq(by_age_.begin()->first);
    }
  }

  // Makes room for one more entry of `owner`: its own oldest goes when it is
  // at its limit, then the oldest of all when the store is at its cap.
  void make_room(const std::string& owner) {
    const auto owned = by_owner_.find(owner);
    if (owned != by_owner_.end() && owned->second.size() >= limits_.max_per_owner) {
      erase_seq(*owned->second.begin());
    }
    if (by_age_.size() >= limits_.max_entries) erase_seq(by_age_.begin()->first);
  }

  // Stores `value` under `key` for `owner` as the newest entry, for a full
  // term from `now`. An entry already under `key` is replaced: it leaves its
  // place in age and in its owner's share, so a renewal counts as new.
  void put(std::string key, std::string owner, Value value, Clock::time_point now) {
    expire(now);
    erase(key);
    make_room(owner);
    const std::uint64_t seq = next_seq_++;
    by_key_.emplace(key, seq);
    by_owner_[owner].insert(seq);
    by_age_.emplace(seq,
                    Entry{std::move(key), std::move(owner), std::move(value), now + limits_.ttl});
  }

  // The value under `key` if its term has not run out at `now`.
  const Value* find(const std::string& key, Clock::time_point now) {
    expire(now);
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &by_age_.at(it->second).value;
  }

  // Whether `key` is held, as of the last expiry.
  bool contains(const std::string& key) const { return by_key_.contains(key); }

  void erase(const std::string& key) {
    if (const auto it = by_key_.find(key); it != by_key_.end()) erase_seq(it->second);
  }

  // Whether `owner` holds its full share.
  bool owner_full(const std::string& owner) const {
    const auto owned = by_owner_.find(owner);
    return owned != by_owner_.end() && owned->second.size() >= limits_.max_per_owner;
  }

  // Drops every entry of `owner`.
  void erase_owner(const std::string& owner) {
    const auto owned = by_owner_.find(owner);
    if (owned == by_owner_.end()) return;
    const std::set<std::uint64_t> seqs = owned->second;
    for (const std::uint64_t seq : seqs) erase_seq(seq);
  }

  std::size_t size() const { return by_age_.size(); }

 private:
  struct Entry {
    std::string key;
    std::string owner;
    // A store that only needs its keys adds no bytes for an empty value.
    [[no_unique_address]] Value value;
    Clock::time_point expires;
  };

  void erase_seq(std::uint64_t seq) {
    const auto it = by_age_.find(seq);
    if (it == by_age_.end()) return;
    by_key_.erase(it->second.key);
    const auto owner = by_owner_.find(it->second.owner);
    if (owner != by_owner_.end()) {
      owner->second.erase(seq);
      if (owner->second.empty()) by_owner_.erase(owner);
    }
    by_age_.erase(it);
  }

  BoundedStoreLimits limits_;
  std::uint64_t next_seq_ = 0;
  // Sequence order is insertion order, and with one term for all and a clock
  // that never goes back, also expiry order.
  std::map<std::uint64_t, Entry> by_age_;
  std::unordered_map<std::string, std::uint64_t> by_key_;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_owner_;
};

}  // namespace qb::relay
