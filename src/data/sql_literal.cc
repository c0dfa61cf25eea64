/*
 * Turns one AnyValue into an SQL literal and appends it to the caller's buffer, keeping no state.
 * AppendSQLVal picks the form by the value's kind and passes floats, 64-bit integers and texts to
 * the same functions a caller may use directly, so both routes give the same characters. Texts,
 * bytes, error messages and object texts go through AppendQuoted, which escapes them before the
 * closing quote is written.
 */
#include "data/sql_literal.h"

#include <charconv>
#include <cmath>

#include "foundation/format.h"
#include "foundation/json_escape.h"
#include "foundation/time_helpers.h"

namespace gnss {
namespace {

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('\'');
  AppendSqlEscaped(out, text);
  out.push_back('\'');
}

// "%f": six digits after the point.
void AppendFixed6(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += Sprintf("%f", v);
    return;
  }
  // The longest finite double takes a sign, 309 digits, the point and six decimals, 317 characters
  // in all, so 400 bytes hold it.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
  if (ec != std::errc()) {
    out += Sprintf("%f", v);
    return;
  }
  out.append(buf, end);
}

}  // namespace

void AppendSQLVal(std::string& out, const AnyValue& value) {
  switch (value.kind()) {
    case ValueKind::kNone:
      out += "NULL";
      return;
    case ValueKind::kBool:
      out.push_back(value.AsBool() ? '1' : '0');
      return;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      AppendSQLFloat(out, value.AsDouble());
      return;
    case ValueKind::kInt8:
    case ValueKind::kInt64:
      AppendSQLInt(out, value.AsSigned());
      return;
    case ValueKind::kInt16:
    case ValueKind::kInt32:
      // Decimal digits and a minus sign hold nothing to escape, so the quotes are written
      // directly: 7 gives '7'.
      out.push_back('\'');
      out += std::to_string(value.AsSigned());
      out.push_back('\'');
      return;
    case ValueKind::kTime:
      out.push_back('\'');
      out += DateTimeString(value.AsTime());
      out.push_back('\'');
      return;
    case ValueKind::kText:
      AppendSQLText(out, value.AsText());
      return;
    case ValueKind::kBytes:
      AppendQuoted(out, value.AsBytes().data);
      return;
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
      AppendQuoted(out, std::to_string(value.AsUnsigned()));
      return;
    case ValueKind::kError:
      AppendQuoted(out, value.AsError().message());
      return;
    case ValueKind::kObject:
      // A null object pointer gives the empty literal '' and not NULL.
      AppendQuoted(out, value.AsObject() ? value.AsObject()->TextForm() : std::string());
      return;
  }
}

void AppendSQLText(std::string& out, std::string_view text) {
  AppendQuoted(out, text);
}

void AppendSQLFloat(std::string& out, double value) {
  // SQL has no literal for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "NULL";
  } else {
    AppendFixed6(out, value);
  }
}

void AppendSQLInt(std::string& out, int64_t value) {
  char buf[24];
  // The longest result, -9223372036854775808, has 20 characters, so the buffer suffices and ec
  // needs no test.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

std::string ToSQLVal(const AnyValue& value) {
  std::string out;
  AppendSQLVal(out, value);
  return out;
}

}  // namespace gnss
