#include "foundation/memory_give_back.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "foundation/panic.h"

namespace gnss {

HeapStats ReadHeapStats() {
  struct mallinfo2 m = ::mallinfo2();
  return HeapStats{m.uordblks + m.hblkhd, m.fordblks};
}

bool GiveBackFreedMemory() {
  // Walks every arena and returns its whole free pages, not only the top of
  // the main heap as a plain free does; a few milliseconds on a large heap,
  // taken only when the watcher finds that much held.
  return ::malloc_trim(0) != 0;
}

std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void StartMemoryGiveBack(std::chrono::seconds period, std::size_t threshold) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (period.count() <= 0) period = kDefaultGiveBackPeriod;
    GoFunc2([period, threshold] {
      for (;;) {
        std::this_thread::sleep_for(period);
        if (ReadHeapStats().free_held >= threshold) (void)GiveBackFreedMemory();
      }
    });
  });
}

}  // namespace gnss
