/*
 * Turns dynamically typed values and plain texts into text, numbers and times, giving the caller's
 * default when the input does not fit. The value converters branch on the kind held; numeric texts
 * go to the readers in the unnamed namespace, which return a bool and write their result only on
 * success. Those readers check the shape of a text before the standard library parses it, since
 * the library's own grammar differs from the one wanted here.
 */
#include "foundation/value_convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"

namespace gnss {
namespace {

// Decimal notation only: [sign] digits [. digits] [e [sign] digits], with at
// least one digit in the mantissa. No blanks, hexadecimal, inf or nan.
bool IsDecimalFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits before and after the point count together, so "5." and ".5" pass while "." and "+" do
  // not.
  size_t digits = 0;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Reads a decimal float; false when unreadable or beyond the float range
// (a value too small to represent reads as zero).
bool ReadFloat(std::string_view text, double* out) {
  if (!IsDecimalFloatText(text)) return false;
  const std::string copy(text);  // strtod needs a terminated text
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // strtod follows the C locale's decimal point. Where that is a comma it stops at the point of
  // "1.5", and the text is refused here rather than read as 1.
  if (end != copy.c_str() + copy.size()) return false;
  // ERANGE also reports values too small, so infinity tells the two apart: "1e400" fails, "1e-400"
  // passes.
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

// Rounds halves away from zero; false when the result lies outside int64.
bool RoundToInt64(double v, int64_t* out) {
  // NaN has to go here, as both range comparisons below are false for it and would let it through
  // to the cast.
  if (!std::isfinite(v)) return false;
  const double r = std::round(v);
  // 2^63 is exact as a double; every double below it converts safely.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  *out = static_cast<int64_t>(r);
  return true;
}

template <class Int>
bool ReadInteger(std::string_view text, Int* out) {
  // One optional sign, then digits only ("+-5" and "-+5" are no integers).
  const bool has_sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  // Checked before the plus is cut off, since from_chars would then read "+-5" as -5.
  if (text.size() <= (has_sign ? 1u : 0u) || !IsAsciiDigit(text[has_sign ? 1 : 0])) return false;
  if (text[0] == '+') text.remove_prefix(1);  // from_chars takes "-" only
  Int v{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Overflow shows in ec and leftover characters in ptr: "2147483648" fails for a 32-bit Int, and
  // "12a" for either width.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

constexpr int64_t kLastUnixSecond = 253402300799;  // 9999-12-31 23:59:59 UTC

bool InCalendarRange(int64_t seconds) {
  return seconds >= Time::kZeroUnixSeconds && seconds <= kLastUnixSecond;
}

}  // namespace

std::string GetStrValue(const AnyValue& value, std::string_view def) {
  if (value.IsSignedInteger()) return std::to_string(value.AsSigned());
  switch (value.kind()) {
    case ValueKind::kText:
      return value.AsText();
    case ValueKind::kBytes:
      return value.AsBytes().data;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return Sprintf("%f", value);
    case ValueKind::kTime:
      return DateTimeString2(value.AsTime());
    default:
      return std::string(def);
  }
}

int64_t GetInt64Value(const AnyValue& value, int64_t def) {
  if (value.IsSignedInteger()) return value.AsSigned();
  int64_t out = def;
  if (value.IsFloat()) return RoundToInt64(value.AsDouble(), &out) ? out : def;
  if (value.IsText()) {
    double v;
    // The number passes through a double, which holds whole numbers exactly up to 2^53;
    // StrToInt64Def reads the digits directly.
    if (ReadFloat(value.AsText(), &v) && RoundToInt64(v, &out)) return out;
  }
  return def;
}

Time GetDateTimeValue(const AnyValue& value, const Time& def) {
  switch (value.kind()) {
    case ValueKind::kTime:
      return value.AsTime();
    case ValueKind::kText:
    case ValueKind::kBytes: {
      const std::string& text = value.IsText() ? value.AsText() : value.AsBytes().data;
      return TryStrToTime(text, def.zone() != nullptr ? def.zone() : Zone::Utc(), def);
    }
    default:
      break;
  }
  int64_t seconds;
  if (value.IsSignedInteger()) {
    seconds = value.AsSigned();
  } else if (value.IsFloat()) {
    const double v = std::trunc(value.AsDouble());
    // Tested on the double, because casting a value outside int64 is undefined. The negated form
    // also sends NaN to the default.
    if (!(v >= static_cast<double>(Time::kZeroUnixSeconds) && v <= static_cast<double>(kLastUnixSecond))) return def;
    seconds = static_cast<int64_t>(v);
  } else {
    return def;
  }
  // Needed for the integer branch; floats have already been held to the same range.
  if (!InCalendarRange(seconds)) return def;
  return Time::FromUnix(seconds, 0, Zone::Local());
}

bool TryStrToBool(std::string_view text, bool def) {
  if (text.empty()) return def;
  // Compared exactly, so "True" and " yes" are false whatever the default is.
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" || text == "是";
}

int StrToIntDef(std::string_view text, int def) {
  int32_t v;
  // v has no initial value and is read only after ReadInteger has written it.
  return ReadInteger(text, &v) ? v : def;
}

int64_t StrToInt64Def(std::string_view text, int64_t def) {
  int64_t v;
  return ReadInteger(text, &v) ? v : def;
}

double StrToFloat64Def(std::string_view text, double def) {
  double v;
  return ReadFloat(text, &v) ? v : def;
}

double Round64(double x, int n) {
  const double scale = std::pow(10.0, n);
  // Round64(2.346, 2) rounds 234.6 to 235 and gives 2.35. A negative n rounds left of the point:
  // 1234 with -2 gives 1200.
  return std::round(x * scale) / scale;
}

}  // namespace gnss
