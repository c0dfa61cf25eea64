/*
 * Draws 64-bit numbers from eight threads at once and checks that all 80000 differ and none is
 * zero.
 */
#include "foundation/object_dna.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace gnss {
namespace {

TEST(ObjectDnaTest, NeverRepeatsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread fills only its own inner vector, so no lock is needed.
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewObjectDNA64());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // The set is ordered, so its first element is the smallest.
  EXPECT_GE(*all.begin(), 1u);
}

}  // namespace
}  // namespace gnss
