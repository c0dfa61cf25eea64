// A log line that a peer can make us write many times a second (a refused
// write, a key that is not found): each occurrence is counted, and at most
// a few lines a second (one unless told) are written, each carrying the
// count since the last one. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/time_value.h"

namespace gnss {

// Records a second at most of statements the database refused: enough to
// see what goes wrong, too few to fill a disk.
inline constexpr int kRefusedRecordsPerSecond = 20;

class EverySecondLog {
 public:
  explicit EverySecondLog(int lines_per_second = 1, Clock clock = {})
      : per_second_(lines_per_second < 1 ? 1 : lines_per_second), clock_(std::move(clock)) {}
  EverySecondLog(const EverySecondLog&) = delete;
  EverySecondLog& operator=(const EverySecondLog&) = delete;

  // Counts one occurrence. When a line is due, the occurrences since the
  // last line (this one included), which the caller then writes; else none.
  std::optional<int64_t> Note();

 private:
  const int per_second_;
  const Clock clock_;
  std::atomic<int64_t> count_{0};  // occurrences since the last line
  std::mutex mu_;
  int lines_ = 0;  // guarded by mu_: written in the second that began at since_
  Time since_;     // guarded by mu_
};

// The first bytes of a statement for such a line: whole UTF-8 characters
// within 300 bytes, and "..." when it was cut.
std::string StatementHead(std::string_view sql);

}  // namespace gnss
