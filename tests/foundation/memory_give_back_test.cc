#include "foundation/memory_give_back.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace gnss
