// Giving freed heap memory back to the operating system. After a burst of
// load (a thousand connections, each with its thread's arena) the allocator
// keeps what was freed in its arenas for the next burst, and the process's
// resident size stays near its peak for good; the watcher here looks once a
// period and hands the free pages of every arena back when enough are held.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

namespace gnss {

struct HeapStats {
  std::size_t in_use = 0;     // bytes handed out and not freed
  std::size_t free_held = 0;  // freed bytes the allocator still holds
};
// The allocator's own count (all zero under a sanitizer's allocator).
HeapStats ReadHeapStats();

// Hands the free pages of every arena back now; true when some were.
bool GiveBackFreedMemory();

// The resident size of this process in bytes (0 when it cannot be read).
std::size_t ResidentBytes();

inline constexpr std::chrono::seconds kDefaultGiveBackPeriod{20};
inline constexpr std::size_t kDefaultGiveBackThreshold = std::size_t{16} << 20;

// Starts, once for the process, the watcher that every `period` gives the
// free pages back when the allocator holds at least `threshold` free bytes.
// Later calls change nothing.
void StartMemoryGiveBack(std::chrono::seconds period = kDefaultGiveBackPeriod,
                         std::size_t threshold = kDefaultGiveBackThreshold);

}  // namespace gnss
