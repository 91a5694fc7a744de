/*
 * Keeps the history as a list of entries, newest first, each holding its text already written as a
 * JSON string, plus a multimap from text to list node for finding equal entries. Every change
 * keeps list_bytes_ equal to the length of the JSON array the entries make, so size limits are
 * checked without writing the array. Every public change ends in changed(), which drops the cached
 * array that list_json() writes again on its next call.
 */
#include "app/history.hpp"

#include <iterator>
#include <utility>

#include "core/json_text.hpp"

namespace qb {

namespace {

std::string json_of(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// What an entry adds to the list: its JSON and, past the first, a comma.
std::size_t added_bytes(const std::string& json, bool first) {
  // Example: entries a and b make ["a","b"]: 2 for the brackets, 3 for "a", and 3 plus a comma for
  // "b", 9 bytes in all.
  return json.size() + (first ? 0 : 1);
}

}  // namespace

History::History(std::vector<std::string> entries) {
  bool full = false;
  for (auto& text : entries) {
    std::string json = json_of(text);
    // An entry that could never fit is left out as a new text would be; once
    // the list is full, every older one is.
    if (json.size() + 2 > kMaxHistoryListBytes) {
      ++left_out_;
      continue;
    }
    // full stays true once set, so the kept entries are always an unbroken run of the newest ones,
    // even where an older, smaller entry would still fit.
    full = full || list_bytes_ + added_bytes(json, entries_.empty()) > kMaxHistoryListBytes;
    if (full) {
      ++left_out_;
      continue;
    }
    push_back_entry(std::move(text), std::move(json));
  }
}

// Example: the text a gives ["a"], its 3 bytes plus 2 for the brackets, 5 in all.
std::size_t History::entry_list_bytes(std::string_view text) {
  return json_of(text).size() + 2;
}

void History::push_back_entry(std::string text, std::string json) {
  list_bytes_ += added_bytes(json, entries_.empty());
  entries_.push_back(Entry{std::move(text), std::move(json)});
  auto it = std::prev(entries_.end());
  // The key views the text inside the list node, which std::list never moves, so the view lasts as
  // long as the entry.
  index_.emplace(std::string_view(it->text), it);
}

void History::erase(std::list<Entry>::iterator it) {
  auto [from, to] = index_.equal_range(std::string_view(it->text));
  for (auto i = from; i != to; ++i) {
    if (i->second == it) {
      index_.erase(i);
      break;
    }
  }
  // With one entry there is no comma to take away; with more, removing any entry, wherever it
  // sits, takes its JSON and one comma.
  list_bytes_ -= added_bytes(it->json, entries_.size() == 1);
  entries_.erase(it);
}

bool History::add_front(std::string_view text, std::uint64_t limit) {
  std::string json = json_of(text);
  if (json.size() + 2 > kMaxHistoryListBytes) return false;
  // Equal entries leave first, wherever they are.
  auto [from, to] = index_.equal_range(text);
  std::vector<std::list<Entry>::iterator> equal;
  for (auto it = from; it != to; ++it) equal.push_back(it->second);
  // The index entries go before the list nodes, since their keys view the nodes' texts.
  index_.erase(from, to);
  for (auto it : equal) {
    list_bytes_ -= added_bytes(it->json, entries_.size() == 1);
    entries_.erase(it);
  }
  list_bytes_ += added_bytes(json, entries_.empty());
  entries_.push_front(Entry{std::string(text), std::move(json)});
  index_.emplace(std::string_view(entries_.front().text), entries_.begin());
  // With limit 0 the new text leaves as well, and the call still returns true.
  while (!entries_.empty() && (entries_.size() > limit || list_bytes_ > kMaxHistoryListBytes)) {
    erase(std::prev(entries_.end()));
  }
  changed();
  return true;
}

bool History::keep_newest(std::uint64_t limit) {
  if (entries_.size() <= limit) return false;
  while (entries_.size() > limit) erase(std::prev(entries_.end()));
  changed();
  return true;
}

bool History::erase_at(std::size_t index) {
  if (index >= entries_.size()) return false;
  erase(std::next(entries_.begin(), static_cast<std::ptrdiff_t>(index)));
  changed();
  return true;
}

void History::clear() {
  entries_.clear();
  index_.clear();
  list_bytes_ = 2;
  changed();
}

bool History::one_left_out(const std::vector<std::string>& list, std::size_t& index) const {
  // The phone may hold fewer entries than the PC (a smaller limit): its
  // list is the first list.size() + 1 entries with one left out.
  if (list.size() >= entries_.size()) return false;
  auto it = entries_.begin();
  std::size_t i = 0;
  while (i < list.size() && list[i] == it->text) {
    ++i;
    ++it;
  }
  // Example: entries a, b, c, d and list a, c: the prefix stops at i = 1, b is skipped, c matches
  // c, and index is 1. Because list is shorter than the entries, the skip and every later
  // comparison stay within them.
  index = i;
  ++it;  // the one left out
  for (std::size_t j = i; j < list.size(); ++j, ++it) {
    if (list[j] != it->text) return false;
  }
  return true;
}

std::vector<std::string> History::texts() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.text);
  return out;
}

std::shared_ptr<const std::string> History::list_json() const {
  std::lock_guard lock(cache_mu_);
  if (!cache_) {
    std::string out;
    out.reserve(list_bytes_);
    out += '[';
    for (const auto& e : entries_) {
      // An entry's JSON is at least its two quotes, so a size above 1 means an entry is already
      // written.
      if (out.size() > 1) out += ',';
      out += e.json;
    }
    out += ']';
    cache_ = std::make_shared<const std::string>(std::move(out));
  }
  return cache_;
}

void History::changed() {
  std::lock_guard lock(cache_mu_);
  cache_.reset();
}

}  // namespace qb
