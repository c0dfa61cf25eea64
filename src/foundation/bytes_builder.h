// Growable byte buffers for JSON texts built by hand where no JSON value tree
// is involved (subscription commands, status texts, debug pages), and the JSON
// text of one dynamic value. A builder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "foundation/any_value.h"
#include "foundation/format.h"
#include "foundation/result.h"

namespace gnss {

// A byte buffer that remembers itself at its first use: an operation on a copy
// of a used builder is a programming fault (std::logic_error with the text
// "utils: illegal use of non-zero BytesBuilder copied by value"). An empty
// builder, or one moved from, is ready for use.
class BytesBuilder {
 public:
  BytesBuilder() = default;
  BytesBuilder(const BytesBuilder&) = default;
  BytesBuilder& operator=(const BytesBuilder&) = default;
  BytesBuilder(BytesBuilder&& other) noexcept;
  BytesBuilder& operator=(BytesBuilder&& other) noexcept;

  BytesBuilder& AppendStr(std::string_view text);
  template <class... Args>
  BytesBuilder& Appendf(std::string_view format, const Args&... args) {
    CopyCheck();
    buf_ += Sprintf(format, args...);
    return *this;
  }
  // Appends the text; the count of bytes written, never an error.
  Result<size_t> WriteString(std::string_view text);

  // The builder's own bytes.
  const std::string& Bytes() const { return buf_; }
  std::string String() const { return buf_; }
  size_t Len() const { return buf_.size(); }

  // Raw access for the JSON builder; checks the copy rule like every append.
  std::string& MutableBuffer();

 private:
  void CopyCheck();

  const BytesBuilder* addr_ = nullptr;  // set at the first use
  std::string buf_;
};

// Writes exactly the bytes its operations name; it does not check that the
// result is valid JSON. Keys are written as given, not escaped.
class JSONBuilder {
 public:
  void ObjectBegin();
  void ObjectEnd();
  void Spliter();

  // "key":<ToJSONValString(value)>, no separator.
  JSONBuilder& Add(std::string_view key, const AnyValue& value);
  // "key":"<EscapeJsonStr(text)>".
  JSONBuilder& AddEscapeStr(std::string_view key, std::string_view text);
  // Alternating keys and values, joined by ","; a pair whose key is not a text
  // is skipped. An odd count is a programming fault (std::logic_error
  // "kv Pairs 长度必须是双数") and writes nothing.
  JSONBuilder& AddValues(std::span<const AnyValue> kvs);
  // "{", AddValues, "}".
  JSONBuilder& AddObject(std::span<const AnyValue> kvs);

  template <class... Args>
  JSONBuilder& AddValues(const Args&... kvs) {
    const AnyValue values[] = {AnyValue(kvs)...};
    return AddValues(std::span<const AnyValue>(values));
  }
  template <class... Args>
  JSONBuilder& AddObject(const Args&... kvs) {
    const AnyValue values[] = {AnyValue(kvs)...};
    return AddObject(std::span<const AnyValue>(values));
  }

  const std::string& Bytes() const { return sb_.Bytes(); }
  std::string String() const { return sb_.String(); }

 private:
  BytesBuilder sb_;
};

// AddObject on a new builder, as text.
std::string BuildJSONString(std::span<const AnyValue> kvs);
template <class... Args>
std::string BuildJSONString(const Args&... kvs) {
  if constexpr (sizeof...(Args) == 0) {
    return BuildJSONString(std::span<const AnyValue>());
  } else {
    const AnyValue values[] = {AnyValue(kvs)...};
    return BuildJSONString(std::span<const AnyValue>(values));
  }
}

// The JSON text of one value: null, true/false, decimal integers, floats with
// six decimals (null for NaN and infinities), times in the seconds form in
// quotes ("" for the zero time), texts escaped with UTF-8 kept. Every other
// value (errors, bytes, objects) writes its text form in quotes, escaped like a
// text so that a quote or backslash in it cannot break the JSON.
std::string ToJSONValString(const AnyValue& value);
void AppendJSONValString(std::string& out, const AnyValue& value);

}  // namespace gnss
