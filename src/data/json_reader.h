// The JSON text reader under SuperValue: reads a text into nodes of a heap,
// keeping texts and keys undecoded, members in order with duplicates, dates
// from /Date(N)/ texts, and the system's own error texts, within the bounds
// its caller sets on what one text may build.
// Pure apart from the heap it fills and the grant it asks; several heaps may
// be read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "data/json_node.h"
#include "foundation/result.h"

namespace gnss::json {

// The reader's own bound on nesting, whatever a caller asks: deeper nesting
// is refused with "无效的Json格式".
inline constexpr int kMaxDepth = 1000;

// What one read may build. The bounds are counted while the text is read, so
// a read past one stops there, before its tree grows past it; what it built
// stays in the heap, and goes with it.
struct ReadLimits {
  // Values of every kind, the members' and elements' included.
  std::size_t max_values = SIZE_MAX;
  // Objects and arrays open at once; at most kMaxDepth counts.
  int max_depth = kMaxDepth;
  // When set, the memory the read takes (its heap's growth, the input's
  // copy and its scratch stacks) beyond its first kUngrantedReadBytes, asked
  // for as it grows with the bytes more it needs, a little ahead; false
  // stops the read. What was granted is the caller's to give back.
  std::function<bool(std::size_t bytes)> grant;
};

// What a read may take before it asks for a grant.
inline constexpr std::size_t kUngrantedReadBytes = 16u << 10;

// Why a read stopped: a bound of its limits, not a fault of the text.
enum class ReadStop : uint8_t {
  kNone,
  kValues,  // more values than max_values
  kDepth,   // nested deeper than max_depth (or kMaxDepth)
  kMemory,  // the grant refused the memory it needed
};

struct ReadOutcome {
  Node* root = nullptr;  // null without error: the text is only a number
  Error err;
  ReadStop stop = ReadStop::kNone;  // with err, when a bound stopped the read
};

ReadOutcome ReadJson(Heap& heap, std::string_view input, const ReadLimits& limits);

// A read's error without the text's excerpt that it quotes (the reason
// alone, "缺少对象的结束返回符}"), for files whose bytes may be secrets: keys,
// a connection string's password. Any other message as it is.
std::string ReadErrorReason(std::string_view message);

// The point in time that a /Date(N)/ or Date(N) text stands for, in whole
// seconds since 1970; false when the text is not such a date.
bool ParseDateText(std::string_view text, int64_t* unix_seconds);

// Unix seconds of 1899-12-30 00:00:00 local time: the base of day counts.
int64_t DayCountBaseUnix();

}  // namespace gnss::json
