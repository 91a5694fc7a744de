// The phone's history: whole texts, newest first. Each entry keeps its JSON
// string form, written once when the entry comes in, so the list that the
// phone, the status and the history file receive is put together from parts
// already written, and nothing in it is escaped or checked for UTF-8 again.
// Finding an equal entry goes through an index, so what a new text costs
// does not depend on how many entries there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qb {

// The most bytes the history's list takes as JSON: the form in which the
// phone receives it (in one message of at most 64 MiB), the status carries it
// and the history file holds it. Past it the oldest entries leave whole; a
// text whose entry alone would pass it is not kept (the paste and the local
// clients get it all the same). 16 MiB leaves the list 48 MiB of room in a
// message, and two lists and a whole message fit a phone socket's queue.
inline constexpr std::size_t kMaxHistoryListBytes = std::size_t{16} * 1024 * 1024;

class History {
 public:
  History() = default;
  // Takes stored entries, newest first, and keeps them while the list fits
  // kMaxHistoryListBytes: an entry that alone would pass it, and the older
  // ones past it, are left out whole; left_out() tells how many.
  explicit History(std::vector<std::string> entries);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // How many stored entries the constructor left out.
  std::size_t left_out() const { return left_out_; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The bytes of the list as JSON.
  std::size_t list_bytes() const { return list_bytes_; }
  // The bytes of the list as JSON if `text` were its only entry.
  static std::size_t entry_list_bytes(std::string_view text);

  // Puts `text` first (equal entries leave), then lets the oldest leave past
  // `limit` entries or kMaxHistoryListBytes. False, and nothing changed, when
  // the text alone would pass kMaxHistoryListBytes.
  bool add_front(std::string_view text, std::uint64_t limit);
  // Lets the oldest entries go past `limit` entries; false when none did.
  bool keep_newest(std::uint64_t limit);
  // Removes the entry at `index` (0: the newest); false past the end.
  bool erase_at(std::size_t index);
  void clear();

  // Whether `list` is the first list.size() + 1 entries with exactly one
  // left out; gives that entry's index.
  bool one_left_out(const std::vector<std::string>& list, std::size_t& index) const;

  std::vector<std::string> texts() const;
  // The list as compact JSON (the same bytes as nlohmann's dump), written
  // when first asked for after a change and shared until the next change.
  // Safe to call from several readers at once.
  std::shared_ptr<const std::string> list_json() const;

 private:
  struct Entry {
    std::string text;
    std::string json;  // the text as a JSON string
  };
  void push_back_entry(std::string text, std::string json);
  void erase(std::list<Entry>::iterator it);
  void changed();

  std::list<Entry> entries_;  // newest first
  // Each text to its entries (a stored history may hold equal ones).
  std::unordered_multimap<std::string_view, std::list<Entry>::iterator> index_;
  std::size_t list_bytes_ = 2;  // "[]"
  std::size_t left_out_ = 0;
  mutable std::mutex cache_mu_;
  mutable std::shared_ptr<const std::string> cache_;  // under cache_mu_
};

}  // namespace qb
