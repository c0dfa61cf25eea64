#include "foundation/dlinklist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace gnss {
namespace {

std::vector<int> Values(DLinklist<int>& list) {
  std::vector<int> out;
  list.RangeEx([&](int, int& v, bool&) {
    out.push_back(v);
    return true;
  });
  return out;
}

TEST(DLinklistTest, AppendAndRemoveKeepLinksAndCount) {
  DLinklist<int> list;
  EXPECT_EQ(list.fixedHead().tag, 255);
  EXPECT_EQ(list.fixedTail().tag, 254);
  EXPECT_EQ(list.RemoveFirst(), nullptr);

  std::vector<DLinkNode<int>*> nodes;
  for (int i = 1; i <= 3; ++i) {
    nodes.push_back(NewDlinknodeFromPool<int>());
    nodes.back()->Value = i;
    list.Append(nodes.back());
  }
  EXPECT_EQ(list.cnt(), 3);
  EXPECT_EQ(nodes[1]->owner, &list);

  ASSERT_TRUE(list.Remove(nodes[1]));
  EXPECT_EQ(nodes[1]->pre, nullptr);
  EXPECT_EQ(nodes[1]->next, nullptr);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 3}));

  // A removed node, or one of another list, is left alone.
  EXPECT_FALSE(list.Remove(nodes[1]));
  DLinklist<int> other;
  DLinkNode<int>* foreign = NewDlinknodeFromPool<int>();
  other.Append(foreign);
  EXPECT_FALSE(list.Remove(foreign));
  EXPECT_EQ(list.cnt(), 2);
  EXPECT_EQ(other.cnt(), 1);
  release2Pool(nodes[1]);

  DLinkNode<int>* first = list.RemoveFirst();
  EXPECT_EQ(first->Value, 1);
  release2Pool(first);
  EXPECT_EQ(Values(list), (std::vector<int>{3}));
}

TEST(DLinklistTest, RangeExStopsAndRemovesWhileVisiting) {
  DLinklist<int> list;
  for (int i = 0; i < 5; ++i) list.AppendValue(i * 10);
  EXPECT_EQ(list.RangeEx([](int i, int&, bool&) { return i < 2; }), 2);

  std::vector<int> visited;
  std::vector<int> removed;
  int n = list.RangeEx(
      [&](int, int& v, bool& remove) {
        visited.push_back(v);
        remove = (v == 10 || v == 20);
        return true;
      },
      [&](DLinkNode<int>* node) {
        // Unlinked before the callback sees it.
        EXPECT_EQ(node->pre, nullptr);
        EXPECT_EQ(node->next, nullptr);
        removed.push_back(node->Value);
        release2Pool(node);
      });
  EXPECT_EQ(n, 5);
  EXPECT_EQ(visited, (std::vector<int>{0, 10, 20, 30, 40}));
  EXPECT_EQ(removed, (std::vector<int>{10, 20}));
  EXPECT_EQ(Values(list), (std::vector<int>{0, 30, 40}));

  DLinklist<int> empty;
  bool called = false;
  EXPECT_EQ(empty.RangeEx([&](int, int&, bool&) { return called = true; }), 0);
  EXPECT_FALSE(called);
}

// A payload type of its own, so no other list shares this pool.
struct PoolProbe {
  int n = 0;
};

TEST(DLinklistTest, NodeReleasedTwiceGoesBackOnce) {
  auto& pool = DLinkNodePool<PoolProbe>::Instance();
  DLinkNode<PoolProbe>* node = NewDlinknodeFromPool<PoolProbe>();
  EXPECT_EQ(node->poolflag.load(), 1);
  // The pool lives as long as the process: a repeat finds the nodes of the
  // run before it there.
  const size_t free_before = pool.FreeCount();
  node->Value.n = 7;
  EXPECT_TRUE(release2Pool(node));
  EXPECT_FALSE(release2Pool(node));
  EXPECT_EQ(pool.FreeCount(), free_before + 1);

  DLinkNode<PoolProbe>* again = NewDlinknodeFromPool<PoolProbe>();
  EXPECT_EQ(again, node);
  EXPECT_EQ(again->Value.n, 0);  // the payload went with the release
  DLinkNode<PoolProbe>* fresh = NewDlinknodeFromPool<PoolProbe>();
  EXPECT_NE(fresh, node);
  release2Pool(again);
  release2Pool(fresh);

  DLinklist<PoolProbe> list;
  EXPECT_FALSE(release2Pool(static_cast<DLinkNode<PoolProbe>*>(const_cast<DLinkNodeBase*>(&list.fixedHead()))));
}

// A second release once the free list is long (it used to free nodes past
// 65,536 kept ones, and the second release then wrote into freed memory).
TEST(DLinklistTest, SecondReleaseIsIgnoredHoweverManyNodesArePooled) {
  struct BurstProbe {
    int n = 0;
  };
  constexpr int kBurst = (1 << 16) + 8;
  std::vector<DLinkNode<BurstProbe>*> nodes;
  for (int i = 0; i < kBurst; ++i) nodes.push_back(NewDlinknodeFromPool<BurstProbe>());
  for (auto* node : nodes) EXPECT_TRUE(release2Pool(node));
  for (auto* node : nodes) EXPECT_FALSE(release2Pool(node));
  EXPECT_EQ(DLinkNodePool<BurstProbe>::Instance().FreeCount(), static_cast<size_t>(kBurst));
}

// Nodes cross threads: posters take them, workers give them back. The nodes a
// thread keeps for itself count as free and go back to the shared list when
// the thread ends, so other threads take them again instead of new ones.
TEST(DLinklistTest, NodesReleasedOnOtherThreadsAreTakenAgain) {
  struct CrossProbe {
    int n = 0;
  };
  auto& pool = DLinkNodePool<CrossProbe>::Instance();
  for (int count : {3, 1000}) {  // fewer than a thread keeps, and many more
    SCOPED_TRACE(count);
    std::vector<DLinkNode<CrossProbe>*> nodes;
    for (int i = 0; i < count; ++i) nodes.push_back(NewDlinknodeFromPool<CrossProbe>());
    const size_t free_before = pool.FreeCount();
    std::thread releaser([&] {
      for (auto* node : nodes) node->Value.n = 7;
      for (auto* node : nodes) EXPECT_TRUE(release2Pool(node));
      EXPECT_EQ(pool.FreeCount(), free_before + count);
    });
    releaser.join();
    EXPECT_EQ(pool.FreeCount(), free_before + count);  // the ended thread's nodes included

    // Every free node, taken on a third thread: the released ones are among them.
    std::set<DLinkNode<CrossProbe>*> taken;
    std::thread taker([&] {
      for (size_t i = 0; i < free_before + count; ++i) {
        DLinkNode<CrossProbe>* node = NewDlinknodeFromPool<CrossProbe>();
        EXPECT_EQ(node->poolflag.load(), 1);
        EXPECT_EQ(node->Value.n, 0);
        taken.insert(node);
      }
    });
    taker.join();
    for (auto* node : nodes) EXPECT_EQ(taken.count(node), 1u);
    for (auto* node : taken) release2Pool(node);
  }
}

}  // namespace
}  // namespace gnss
