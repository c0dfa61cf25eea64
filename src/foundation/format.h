// The printf-style formatter of the system's own format texts: %s %d %02d
// %.2f %v %q and the rest of the usual verbs, with the diagnostics of a verb
// that does not fit its value ("%!d(string=abc)"), a missing value
// ("%!d(MISSING)") and values left over ("%!(EXTRA int64=1)").
// Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/any_value.h"

namespace gnss {

std::string FormatValues(std::string_view format, std::span<const AnyValue> args);
// FormatValues appended to `out`.
void AppendFormatValues(std::string& out, std::string_view format, std::span<const AnyValue> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatValues(format, {});
  } else {
    const AnyValue values[] = {AnyValue(args)...};
    return FormatValues(format, values);
  }
}

// The default text form of a value (what %v writes): texts as they are,
// integers in decimal, floats in their shortest form, an error as its message,
// none as "<nil>", a time as Time::String.
std::string ValueText(const AnyValue& value);
void AppendValueText(std::string& out, const AnyValue& value);

// %q of a text: double quotes with backslash escapes.
std::string QuoteText(std::string_view text);

// Shortest decimal text that reads back as the same float, in %v's style:
// plain decimals, with an exponent only below 1e-4 or from 1e21 on.
std::string ShortestFloatText(double value, bool is_float32);

}  // namespace gnss
