// The one rule by which a program value becomes an SQL literal of the
// statements the system writes itself: the value's kind decides the form.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/any_value.h"

namespace gnss {

// The literal of one value:
//   none -> NULL; bool -> 1 / 0; 64-bit float and 32-bit float -> "%f";
//   8- and 64-bit integers -> bare decimal; 16- and 32-bit integers -> quoted
//   decimal ('7'); time -> its date-time in its own zone, quoted; text ->
//   escaped and quoted; any other kind (unsigned integers, bytes, errors,
//   objects such as SuperValue) -> its text form, escaped and quoted.
// C++'s `int` is a 32-bit integer and so is written quoted; a bare number
// needs int64_t.
std::string ToSQLVal(const AnyValue& value);

// Appends the literal of `value` to `out`.
void AppendSQLVal(std::string& out, const AnyValue& value);
// The same literals of a text, a 64-bit float and a 64-bit integer, for a
// writer that holds the plain value and would otherwise copy it into an
// AnyValue first.
void AppendSQLText(std::string& out, std::string_view text);
void AppendSQLFloat(std::string& out, double value);
void AppendSQLInt(std::string& out, int64_t value);

}  // namespace gnss
