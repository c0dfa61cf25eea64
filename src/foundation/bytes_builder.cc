/*
 * Builds JSON text by appending straight to one string. JSONBuilder writes keys, quotes and commas
 * through the buffer of its BytesBuilder, and AppendJSONValString picks the form of each value by
 * its kind. Every append to a builder first passes CopyCheck, which ties the builder to its own
 * address. Nothing tracks nesting or separators between calls, so callers put Spliter between
 * members they add one by one.
 */
#include "foundation/bytes_builder.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "foundation/json_escape.h"
#include "foundation/time_helpers.h"

namespace gnss {

// A used source makes the new builder used under its own address; taking over the old address
// would make the next CopyCheck throw.
BytesBuilder::BytesBuilder(BytesBuilder&& other) noexcept
    : addr_(other.addr_ != nullptr ? this : nullptr), buf_(std::move(other.buf_)) {
  other.addr_ = nullptr;
  // A moved-from string may hold anything valid, so it is emptied to make the source ready for use
  // again.
  other.buf_.clear();
}

BytesBuilder& BytesBuilder::operator=(BytesBuilder&& other) noexcept {
  if (this != &other) {
    addr_ = other.addr_ != nullptr ? this : nullptr;
    buf_ = std::move(other.buf_);
    other.addr_ = nullptr;
    other.buf_.clear();
  }
  return *this;
}

// A plain copy carries addr_ along, so a copy of a used builder still points at the original and
// is caught here. A copy of an unused one holds null and simply claims itself.
void BytesBuilder::CopyCheck() {
  if (addr_ == nullptr) {
    addr_ = this;
  } else if (addr_ != this) {
    throw std::logic_error("utils: illegal use of non-zero BytesBuilder copied by value");
  }
}

BytesBuilder& BytesBuilder::AppendStr(std::string_view text) {
  CopyCheck();
  buf_.append(text);
  return *this;
}

Result<size_t> BytesBuilder::WriteString(std::string_view text) {
  CopyCheck();
  buf_.append(text);
  return Ok(text.size());
}

// The check runs once, when the reference is taken; writes through it are not checked again.
std::string& BytesBuilder::MutableBuffer() {
  CopyCheck();
  return buf_;
}

void JSONBuilder::ObjectBegin() {
  sb_.MutableBuffer().push_back('{');
}
void JSONBuilder::ObjectEnd() {
  sb_.MutableBuffer().push_back('}');
}
void JSONBuilder::Spliter() {
  sb_.MutableBuffer().push_back(',');
}

JSONBuilder& JSONBuilder::Add(std::string_view key, const AnyValue& value) {
  std::string& out = sb_.MutableBuffer();
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
  AppendJSONValString(out, value);
  return *this;
}

// Unlike a text given to Add, which is escaped with kUtf8, this one is escaped with kEscape.
JSONBuilder& JSONBuilder::AddEscapeStr(std::string_view key, std::string_view text) {
  std::string& out = sb_.MutableBuffer();
  out.push_back('"');
  out.append(key);
  out.append("\":\"", 3);
  AppendJsonEscaped(out, text, JsonNonAscii::kEscape);
  out.push_back('"');
  return *this;
}

JSONBuilder& JSONBuilder::AddValues(std::span<const AnyValue> kvs) {
  if (kvs.size() % 2 != 0) throw std::logic_error("kv Pairs 长度必须是双数");
  // Set by the first pair written, not by the index, so skipped pairs leave no stray comma: "a",
  // 1, 2, 3, "b", true gives "a":1,"b":true. No comma goes before the first pair, even when the
  // buffer already holds members.
  bool written = false;
  for (size_t i = 0; i < kvs.size(); i += 2) {
    if (!kvs[i].IsText()) continue;
    if (written) Spliter();
    Add(kvs[i].AsText(), kvs[i + 1]);
    written = true;
  }
  return *this;
}

JSONBuilder& JSONBuilder::AddObject(std::span<const AnyValue> kvs) {
  // Checked here as well as in AddValues, because by then the opening brace would already be in
  // the buffer.
  if (kvs.size() % 2 != 0) throw std::logic_error("kv Pairs 长度必须是双数");
  ObjectBegin();
  AddValues(kvs);
  ObjectEnd();
  return *this;
}

// An empty list gives "{}".
std::string BuildJSONString(std::span<const AnyValue> kvs) {
  JSONBuilder builder;
  builder.AddObject(kvs);
  return builder.String();
}

void AppendJSONValString(std::string& out, const AnyValue& value) {
  // Both integer tests come before the switch, which has no integer cases; an integer reaching its
  // default would be written in quotes.
  if (value.IsSignedInteger()) {
    out += std::to_string(value.AsSigned());
    return;
  }
  if (value.IsUnsignedInteger()) {
    out += std::to_string(value.AsUnsigned());
    return;
  }
  switch (value.kind()) {
    case ValueKind::kNone:
      out += "null";
      return;
    case ValueKind::kBool:
      out += value.AsBool() ? "true" : "false";
      return;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      const double v = value.AsDouble();
      if (!std::isfinite(v)) {
        out += "null";  // JSON has no number text for these
        return;
      }
      // The widest case is a sign, 309 digits, the point and six decimals, 317 characters in all,
      // so to_chars can't run out of room and its error code isn't read.
      char buf[400];  // the widest double in fixed notation fits
      auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
      // to_chars writes no terminator, so the end comes from res.ptr; 1.5 becomes 1.500000
      // whatever the locale.
      out.append(buf, res.ptr);
      return;
    }
    case ValueKind::kTime:
      out.push_back('"');
      if (!value.AsTime().IsZero()) out += DateTimeString(value.AsTime());
      out.push_back('"');
      return;
    case ValueKind::kText:
      out.push_back('"');
      AppendJsonEscaped(out, value.AsText(), JsonNonAscii::kUtf8);
      out.push_back('"');
      return;
    default:
      out.push_back('"');
      AppendJsonEscaped(out, ValueText(value), JsonNonAscii::kUtf8);
      out.push_back('"');
      return;
  }
}

std::string ToJSONValString(const AnyValue& value) {
  std::string out;
  AppendJSONValString(out, value);
  return out;
}

}  // namespace gnss
