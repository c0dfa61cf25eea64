/*
 * These tests check the concurrent map and the group types built on it, first on one thread and
 * then with several threads racing. The racing tests line their threads up on a latch and then
 * check totals that hold for any interleaving, such as one winner per key or one successful
 * removal per key. The visits run callbacks that change the map themselves, so no lock may be held
 * around them.
 */
#include "foundation/sync_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format.h"

namespace gnss {
namespace {

TEST(SyncMapTest, BasicOperations) {
  SyncMap<AnyValue> m;
  EXPECT_FALSE(m.Load("a").second);
  m.Store("a", 1);
  m.Store("a", "one");
  EXPECT_EQ(m.Load("a"), std::make_pair(AnyValue("one"), true));
  // The flag says whether the key was already there: true returns the old value and ignores the
  // new one, false means that the given value was stored.
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(AnyValue("one"), true));
  EXPECT_EQ(m.LoadOrStore("b", 2), std::make_pair(AnyValue(2), false));
  EXPECT_EQ(m.LoadAndDelete("b"), std::make_pair(AnyValue(2), true));
  EXPECT_FALSE(m.LoadAndDelete("b").second);
  EXPECT_TRUE(m.Remove("a"));
  EXPECT_FALSE(m.Remove("a"));
  EXPECT_EQ(SyncMapLength(m), 0);
}

TEST(SyncMapTest, RangeVisitsASnapshotSoTheVisitorMayRemove) {
  GSyncMapGroup<> g;
  for (int i = 0; i < 100; ++i) g.Set(std::string("k").append(std::to_string(i)), i);
  std::set<std::string> visited;
  g.Range([&](const std::string& key, const AnyValue&) {
    // A failed insert means that the visit offered the same key twice.
    EXPECT_TRUE(visited.insert(key).second) << key << " visited twice";
    g.Remove(key);          // the visited pair
    g.Set("new" + key, 0);  // and new pairs, which may or may not be seen
    return true;
  });
  // The hundred original keys are certain to be visited; keys added on the way may raise the
  // number.
  EXPECT_GE(visited.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(g.Get(std::string("k").append(std::to_string(i))).second);

  int calls = 0;
  // The third call returns false and ends the visit, although the added pairs are still in the
  // map.
  g.Range([&](const std::string&, const AnyValue&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(SyncMapTest, RangeWithConcurrentRemove) {
  GSyncMapGroup<> g;
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) g.Set(std::to_string(i), i);
  // The latch counts the two helper threads and this one, so removing, storing and visiting start
  // together.
  std::latch start(3);
  std::atomic<int> removed_by_visitor{0};
  std::atomic<int> removed_by_remover{0};
  std::thread remover([&] {
    start.arrive_and_wait();
    // The remover takes only even keys, so it competes with the visitor for half of them.
    for (int i = 0; i < kKeys; i += 2) removed_by_remover += g.RemoveEx(std::to_string(i)) ? 1 : 0;
  });
  std::thread storer([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kKeys; ++i) g.Set("extra" + std::to_string(i), i);
  });
  start.arrive_and_wait();
  std::set<std::string> visited;
  g.Range([&](const std::string& key, const AnyValue&) {
    EXPECT_TRUE(visited.insert(key).second);
    const bool removed = g.RemoveEx(key);
    // The visitor may meet any number of "extra" keys, so only the original ones enter the total.
    if (key.rfind("extra", 0) != 0) removed_by_visitor += removed ? 1 : 0;
    return true;
  });
  remover.join();
  storer.join();
  // Of the racing removers exactly one saw each original key present.
  for (int i = 0; i < kKeys; ++i) EXPECT_FALSE(g.Get(std::to_string(i)).second);
  // Each original key is removed successfully by one side only, so the two counts add up to 2000
  // whichever thread wins.
  EXPECT_EQ(removed_by_visitor + removed_by_remover, kKeys);
}

TEST(SyncMapTest, LoadOrStoreFunc2OnPresentKeyDoesNotCreate) {
  GSyncMapGroup<> g;
  g.Set("k", "old");
  bool created = false;
  // The key is present, so nothing is created and the release function can be null.
  auto [value, loaded] = g.LoadOrStoreFunc2(
      "k",
      [&] {
        created = true;
        return AnyValue("new");
      },
      nullptr);
  EXPECT_EQ(value, AnyValue("old"));
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(created);
}

TEST(SyncMapTest, LoadOrStoreFunc2RaceHasOneWinnerAndReleasesTheRest) {
  constexpr int kThreads = 8;
  GSyncMapGroup<> g;
  std::latch start(kThreads);
  std::latch all_created(kThreads);
  std::mutex mu;
  std::vector<AnyValue> results;
  std::vector<AnyValue> released;
  int stored = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto [value, loaded] = g.LoadOrStoreFunc2(
          "k",
          [&] {
            // Runs outside the map's lock: the map stays usable meanwhile, and
            // every thread gets here before any stores.
            g.Set("side" + std::to_string(t), t);
            all_created.arrive_and_wait();
            return AnyValue(t);
          },
          [&](AnyValue loser) {
            std::lock_guard lock(mu);
            released.push_back(loser);
          });
      std::lock_guard lock(mu);
      // Losers also receive the stored value, not the one they created.
      results.push_back(value);
      if (!loaded) ++stored;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored, 1);
  const AnyValue winner = g.Get("k").first;
  for (const auto& r : results) EXPECT_EQ(r, winner);
  // Eight values were created and one was stored, so the other seven must each be released once.
  EXPECT_EQ(released.size(), static_cast<size_t>(kThreads - 1));
  for (const auto& r : released) EXPECT_NE(r, winner);
}

TEST(SyncMapTest, ListsAndTexts) {
  GSyncMapGroup<> g;
  g.Set("1", "b");
  g.Set("2", "a");
  g.Set("3", "c");
  g.Set("4", 7);
  auto less = [](const AnyValue& a, const AnyValue& b) { return ValueText(a) < ValueText(b); };
  // The order comes from the values, not the keys: keys 1, 2 and 3 hold b, a and c.
  EXPECT_EQ(g.ValAsString(",", nullptr, less), "a,b,c");  // the number is skipped
  EXPECT_EQ(g.ListSorted(less).size(), 4u);
  auto texts_only = [](const std::string&, const AnyValue& v) { return v.IsText(); };
  EXPECT_EQ(g.ValAsString2(",", texts_only, false), "a,b,c");
  EXPECT_EQ(g.ValAsString2(",", texts_only, true), "c,b,a");
  auto key_over_1 = [](const std::string& k, const AnyValue& v) { return k > "1" && v.IsText(); };
  // The filter sees the key as well; it drops key "1" with its "b" and the number under "4".
  EXPECT_EQ(g.ValAsString2("|", key_over_1, false), "a|c");
  // With no filter the number 7 reaches the joining step, which throws instead of skipping it as
  // ValAsString does.
  EXPECT_THROW(g.ValAsString2(",", nullptr, false), std::logic_error);
  EXPECT_EQ(g.Count(), 4);
  GSyncMapGroup<> empty;
  // An empty group has no value to reject, so a null filter gives an empty text.
  EXPECT_EQ(empty.ValAsString2(",", nullptr, false), "");
  EXPECT_EQ(empty.ValAsString(",", nullptr, nullptr), "");

  GSyncMapGroup<std::string> topics;
  topics.Set("/b", "/b");
  topics.Set("/a", "/a");
  // Here every value is a string, so a null filter is enough.
  EXPECT_EQ(topics.ValAsString2(",", nullptr, false), "/a,/b");
}

TEST(SyncMapTest, CheckGetGroupGivesEveryCallerTheSameGroup) {
  GSyncMap<> groups;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<GSyncMapGroup<>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, so the vector needs no lock; it is read after the
      // joins.
      got[static_cast<size_t>(t)] = groups.CheckGetGroup("plugs");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_NE(groups.CheckGetGroup("other").get(), got[0].get());
}

}  // namespace
}  // namespace gnss
