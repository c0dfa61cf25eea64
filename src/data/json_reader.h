// The JSON text reader under SuperValue: reads a text into nodes of a heap,
// keeping texts and keys undecoded, members in order with duplicates, dates
// from /Date(N)/ texts, and the system's own error texts.
// Pure apart from the heap it fills; several heaps may be read at once.
#pragma once

#include <string>
#include <string_view>

#include "data/json_node.h"
#include "foundation/result.h"

namespace gnss::json {

// Deeper nesting is refused with "无效的Json格式".
inline constexpr int kMaxDepth = 1000;

struct ReadOutcome {
  Node* root = nullptr;  // null without error: the text is only a number
  Error err;
};

ReadOutcome ReadJson(Heap& heap, std::string_view input);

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
