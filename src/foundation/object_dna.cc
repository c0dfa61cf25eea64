/*
 * Numbers objects by stepping one shared atomic counter.
 */
#include "foundation/object_dna.h"

#include <atomic>

namespace gnss {

namespace {
std::atomic<uint64_t> object_dna{0};
}  // namespace

uint64_t NewObjectDNA64() {
  // fetch_add returns the old value, so 0 yields 1.
  return object_dna.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace gnss
