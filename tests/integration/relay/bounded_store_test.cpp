// The relay's bounded store, which holds both the short links and the marks
// of given-up channels: which entries a full store pushes out, when entries
// expire, and what renewing an entry does to its place.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "relay/bounded_store.hpp"

namespace qb::relay {
namespace {

using Clock = BoundedStore<std::string>::Clock;
using std::chrono::seconds;

// One store.put: key, owner and the time in seconds after t0; the value stored is derived from
// owner and time.
struct Put {
  const char* key;
  const char* owner;
  int at;  // seconds after the start
};

struct Case {
  const char* what;
  BoundedStoreLimits limits;
  std::vector<Put> puts;
  int look_at;                     // seconds after the start
  std::set<std::string> expected;  // the keys still held then, each with its last value
};

TEST(RelayBoundedStore, FullStoresPushOutTheOldestAndTermsRunOut) {
  // Worked case "then a new owner takes the oldest of all", cap 3 and 2 per owner: a1, b1, a2 fill
  // the store; a3 finds A at its limit and pushes out a1; c1 finds the store full and pushes out
  // b1, the oldest left, leaving a2, a3, c1.
  const std::vector<Case> cases = {
      {"an owner at its limit loses its own oldest, not an older entry of another",
       {10, 2, seconds(60)},
       {{"b1", "B", 0}, {"a1", "A", 0}, {"a2", "A", 0}, {"a3", "A", 0}},
       0,
       {"b1", "a2", "a3"}},
      {"a store at its cap loses the oldest of all",
       {3, 10, seconds(60)},
       {{"a1", "A", 0}, {"b1", "B", 0}, {"c1", "C", 0}, {"b2", "B", 0}},
       0,
       {"b1", "c1", "b2"}},
      {"an owner's own eviction makes the room: nobody else goes",
       {3, 2, seconds(60)},
       {{"b1", "B", 0}, {"a1", "A", 0}, {"a2", "A", 0}, {"a3", "A", 0}},
       0,
       {"b1", "a2", "a3"}},
      {"then a new owner takes the oldest of all",
       {3, 2, seconds(60)},
       {{"a1", "A", 0}, {"b1", "B", 0}, {"a2", "A", 0}, {"a3", "A", 0}, {"c1", "C", 0}},
       0,
       {"a2", "a3", "c1"}},
      {"an entry lives until just before its term ends",
       {10, 10, seconds(60)},
       {{"a", "A", 0}, {"b", "B", 10}},
       59,
       {"a", "b"}},
      {"an entry is gone when its term ends",
       {10, 10, seconds(60)},
       {{"a", "A", 0}, {"b", "B", 10}},
       60,
       {"b"}},
      {"a renewed entry is the newest of all again",
       {3, 10, seconds(60)},
       {{"a", "A", 0}, {"b", "B", 0}, {"c", "C", 0}, {"a", "A", 0}, {"d", "D", 0}},
       0,
       {"a", "c", "d"}},
      {"a renewed entry is its owner's newest again",
       {10, 2, seconds(60)},
       {{"a1", "A", 0}, {"a2", "A", 0}, {"a1", "A", 0}, {"a3", "A", 0}},
       0,
       {"a1", "a3"}},
      {"a renewed entry runs a full term from its renewal",
       {10, 10, seconds(60)},
       {{"a", "A", 0}, {"b", "B", 0}, {"a", "A", 30}},
       89,
       {"a"}},
      {"an entry renewed by another owner counts for the new owner only",
       {10, 1, seconds(60)},
       {{"k", "A", 0}, {"k", "B", 0}, {"j", "A", 0}, {"m", "B", 0}},
       0,
       {"j", "m"}},
      {"caps of zero hold one entry",
       {0, 0, seconds(60)},
       {{"a", "A", 0}, {"b", "B", 0}},
       0,
       {"b"}},
  };
  const Clock::time_point t0 = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundedStore<std::string> store(c.limits);
    std::set<std::string> keys;
    std::map<std::string, std::string> last_value;
    for (const Put& p : c.puts) {
      // Values like "A@30" differ for each put of a key, so the check below proves find returns
      // the latest.
      const std::string value = std::string(p.owner) + "@" + std::to_string(p.at);
      store.put(p.key, p.owner, value, t0 + seconds(p.at));
      keys.insert(p.key);
      last_value[p.key] = value;
    }
    const Clock::time_point look = t0 + seconds(c.look_at);
    // Every key ever put is looked up, so the keys expected gone are checked as well as the kept
    // ones.
    for (const std::string& key : keys) {
      const std::string* value = store.find(key, look);
      if (c.expected.contains(key)) {
        ASSERT_NE(value, nullptr) << key;
        EXPECT_EQ(*value, last_value[key]) << key;
      } else {
        EXPECT_EQ(value, nullptr) << key;
      }
    }
    // The size must match the kept set exactly, so no evicted or expired key is still counted
    // after the lookups.
    EXPECT_EQ(store.size(), c.expected.size());
  }
}

// A flood from one address leaves every other owner's entries alone until
// the whole store is full, at sizes like the relay's own.
TEST(RelayBoundedStore, OneOwnersFloodKeepsOthersWhole) {
  BoundedStore<std::string> store({65536, 256, seconds(60)});
  const Clock::time_point t0 = Clock::now();
  // Each of the 1000 entries has its own owner, so none reaches the per-owner limit of 256.
  for (int i = 0; i < 1000; ++i) store.put("other-" + std::to_string(i), std::to_string(i), "", t0);
  // The flood's owner holds at most 256 at once, each put past that pushing out its own oldest;
  // the total, 1256, stays far under the cap.
  for (int i = 0; i < 100000; ++i) store.put("flood-" + std::to_string(i), "flood", "", t0);
  EXPECT_EQ(store.size(), 1000u + 256u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store.contains("other-" + std::to_string(i))) << i;
  EXPECT_TRUE(store.contains("flood-99999"));
  // 100000 puts keep the last 256: flood-99744 through flood-99999.
  EXPECT_TRUE(store.contains("flood-99744"));
  EXPECT_FALSE(store.contains("flood-99743"));
}

TEST(RelayBoundedStore, ErasedEntriesLeaveTheirOwnersShare) {
  BoundedStore<std::string> store({10, 2, seconds(60)});
  const Clock::time_point t0 = Clock::now();
  store.put("a1", "A", "1", t0);
  store.put("a2", "A", "2", t0);
  // Erasing a1 leaves A one entry, so a3 fits without pushing out a2; erasing a key never held is
  // a no-op.
  store.erase("a1");
  store.erase("never-held");
  store.put("a3", "A", "3", t0);
  EXPECT_TRUE(store.contains("a2"));
  EXPECT_TRUE(store.contains("a3"));
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace qb::relay
