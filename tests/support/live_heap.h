// What the allocator holds for live blocks, for tests that a piece of work
// leaves no memory behind.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator takes malloc's place, and malloc's own counts
// then see none of it (its interface header comes with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace gnss::testing {

// The bytes of the blocks allocated and not freed, the large ones that the
// allocator maps apart included.
inline std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace gnss::testing
