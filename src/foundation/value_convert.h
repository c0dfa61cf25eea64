// Loose conversions of dynamically typed values (request values, token
// claims, placeholder values) to text, integer and time, and number readers
// with defaults. Every conversion falls back to the caller's default instead
// of failing. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/any_value.h"
#include "foundation/time_value.h"

namespace gnss {

// Texts as they are, bytes as text, signed integers in decimal, floats with six
// decimals ("1.500000"), times as DateTimeString2; every other kind (booleans,
// unsigned integers, none, errors, objects) gives the default.
std::string GetStrValue(const AnyValue& value, std::string_view def);

// Signed integers as they are; floats and decimal texts ("1e3", "-2.5")
// rounded to the nearest integer, halves away from zero; anything else, and a
// number outside the 64-bit range, gives the default.
int64_t GetInt64Value(const AnyValue& value, int64_t def);

// Times as they are; signed integers and floats (cut toward zero) as Unix
// seconds in the local zone; texts and bytes by TryStrToTime in the default's
// zone (UTC when it has none). Anything else, and seconds outside the years
// 0001 to 9999, gives the default.
Time GetDateTimeValue(const AnyValue& value, const Time& def);

// "" gives the default; "true", "TRUE", "1", "YES", "yes" and "是" give true;
// every other text false.
bool TryStrToBool(std::string_view text, bool def);

// An optional sign and decimal digits, nothing else, within the 32-bit range.
int StrToIntDef(std::string_view text, int def);
// The same within the 64-bit range.
int64_t StrToInt64Def(std::string_view text, int64_t def);
// A float in decimal notation (sign, digits, point, exponent); beyond the float
// range or unreadable gives the default.
double StrToFloat64Def(std::string_view text, double def);

// x rounded to n decimals, halves away from zero.
double Round64(double x, int n);

}  // namespace gnss
