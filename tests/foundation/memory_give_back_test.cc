#include "foundation/memory_give_back.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "foundation/dlinklist.h"

namespace gnss {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif

// What a burst of connections leaves behind: threads that ended, their
// arenas full of freed blocks, held up by the few blocks still alive.
TEST(MemoryGiveBackTest, FreedMemoryOfEndedThreadsIsGivenBack) {
  if (kSanitizerHeap) GTEST_SKIP() << "the sanitizer's allocator keeps a heap of its own";
  constexpr int kThreads = 8;
  constexpr int kBlocks = 4096;
  constexpr std::size_t kBlock = 4000;  // 128 MB in all, under the size the allocator maps apart
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::vector<std::vector<void*>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        void* p = std::malloc(kBlock);
        std::memset(p, 1, kBlock);
        blocks.push_back(p);
      }
      for (int i = 0; i < kBlocks; ++i) {
        if (i % 64 == 0) {
          kept[t].push_back(blocks[i]);
        } else {
          std::free(blocks[i]);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::size_t before = ResidentBytes();
  EXPECT_GE(ReadHeapStats().free_held, 100 * kMiB);
  EXPECT_TRUE(GiveBackFreedMemory());
  const std::size_t after = ResidentBytes();
  EXPECT_GE(before, after + 64 * kMiB) << "resident " << before / kMiB << " MiB, then " << after / kMiB << " MiB";
  for (auto& blocks : kept) {
    for (void* p : blocks) std::free(p);
  }
}

// A burst of queued work: each posting thread takes a queue node from the
// pool between the short-lived blocks of its request, the nodes go back to
// the pool (which keeps them for good) and the blocks are freed. The nodes
// must not each keep a page of the freed memory resident.
TEST(MemoryGiveBackTest, PooledQueueNodesOfABurstHoldNoFreedMemory) {
  struct BurstPayload {  // a pool of its own, the size of a queued argument list
    std::vector<int> args;
  };
  constexpr int kThreads = 8;
  constexpr int kRequests = 4096;
  constexpr std::size_t kBlock = 4000;  // 128 MB in all, under the size the allocator maps apart
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The pool keeps the nodes of an earlier run for good, on pages among the
  // blocks of that run's arenas. They are held aside, so that the burst's
  // nodes come from new slabs among its own blocks, as in a fresh process:
  // blocks with no node between them would merge into the top of their
  // arena, which the allocator keeps or returns by thresholds that the
  // process's earlier frees have moved.
  std::vector<DLinkNode<BurstPayload>*> earlier;
  while (DLinkNodePool<BurstPayload>::Instance().FreeCount() > 0) {
    earlier.push_back(NewDlinknodeFromPool<BurstPayload>());
  }
  std::vector<std::vector<DLinkNode<BurstPayload>*>> nodes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&nodes, t] {
      std::vector<void*> blocks;
      for (int i = 0; i < kRequests; ++i) {
        nodes[t].push_back(NewDlinknodeFromPool<BurstPayload>());
        void* p = std::malloc(kBlock);
        std::memset(p, 1, kBlock);
        blocks.push_back(p);
      }
      for (void* p : blocks) std::free(p);
      for (auto* node : nodes[t]) EXPECT_TRUE(release2Pool(node));
    });
  }
  for (std::thread& t : threads) t.join();

  // The nodes lie packed on few pages, whatever the allocator.
  std::set<std::uintptr_t> pages;
  for (const auto& list : nodes) {
    for (const auto* node : list) {
      const auto at = reinterpret_cast<std::uintptr_t>(node);
      pages.insert(at / 4096);
      pages.insert((at + sizeof *node - 1) / 4096);
    }
  }
  const std::size_t packed = kThreads * kRequests * sizeof(DLinkNode<BurstPayload>) / 4096;
  EXPECT_LE(pages.size(), 2 * packed + 64) << "nodes on " << pages.size() << " pages";

  if (!kSanitizerHeap) {  // the sanitizer's allocator keeps a heap of its own
    const std::size_t before = ResidentBytes();
    (void)GiveBackFreedMemory();  // whether any page went back; the resident sizes say how many
    const std::size_t after = ResidentBytes();
    EXPECT_GE(before, after + 64 * kMiB) << "resident " << before / kMiB << " MiB, then " << after / kMiB << " MiB";
  }
  for (auto* node : earlier) EXPECT_TRUE(release2Pool(node));
}

}  // namespace
}  // namespace gnss
