// The JSON text writers under SuperValue: the reply form of HTTP replies, the
// message form of WebSocket messages, the text form of log lines and the plain
// form handed to topic callbacks. Iterative, so any depth is written.
// Writing a tree in the plain form decodes its keys: it counts as a change.
#pragma once

#include <cstdint>
#include <string>

#include "data/json_node.h"

namespace gnss::json {

enum class Form {
  kReply,    // compact, non-ASCII as \u escapes, dates as /Date(ms)/
  kMessage,  // CR LF lines, two-blank indent, UTF-8 kept, dates as /Date(ms)/
  kText,     // as the message form, dates as local date-time texts
  kPlain,    // compact, texts and keys unescaped, dates as local date-time texts
};

// Appends the node (null: an empty slot, written as null).
void AppendJson(std::string& out, Node* node, Form form);

// The shortest fixed-point decimal that reads back as the same value, never an
// exponent; "NaN", "+Inf", "-Inf" for the values JSON has no number for.
void AppendFloatText(std::string& out, double v);
// The seconds form of a Unix second in local time: 2024-03-05 07:08:09.
void AppendLocalDateTime(std::string& out, int64_t unix_seconds);

// Whole Unix seconds of a date node (milliseconds cut toward the past).
inline int64_t DateSeconds(const Node& n) {
  return n.i >= 0 ? n.i / 1000 : -((-n.i + 999) / 1000);
}

}  // namespace gnss::json
