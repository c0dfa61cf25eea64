// A dynamic value for "any value" arguments: log values, format arguments,
// placeholder values and loose conversions. It keeps integer width and sign,
// 32- and 64-bit floats, texts, bytes, times, errors and none apart.
// A plain value type; objects it refers to are immutable and shared.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

// A byte sequence, kept apart from texts.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Any other value (records, handles, the JSON value of the data layer) that a
// dynamic value can carry. Its text form is what %v and the conversions write.
class ValueObject {
 public:
  virtual ~ValueObject() = default;
  virtual std::string TextForm() const = 0;
  // A short type name for diagnostics ("%!d(name=...)").
  virtual std::string_view TypeName() const { return "object"; }
  // Deep equality with another object (SliceIndex); identity by default.
  virtual bool Equals(const ValueObject& other) const { return this == &other; }
};

enum class ValueKind {
  kNone,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kText,
  kBytes,
  kTime,
  kError,
  kObject,
};

class AnyValue {
 public:
  using Storage =
      std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
                   float, double, std::string, Bytes, Time, Error, std::shared_ptr<const ValueObject>>;

  AnyValue() = default;
  AnyValue(std::nullptr_t) {}
  AnyValue(bool v) : storage_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) AnyValue(T v) : storage_(FromIntegral(v)) {}
  AnyValue(float v) : storage_(v) {}
  AnyValue(double v) : storage_(v) {}
  AnyValue(const char* v) : storage_(std::string(v != nullptr ? v : "")) {}
  AnyValue(std::string_view v) : storage_(std::string(v)) {}
  AnyValue(std::string v) : storage_(std::move(v)) {}
  AnyValue(Bytes v) : storage_(std::move(v)) {}
  AnyValue(Time v) : storage_(v) {}
  AnyValue(Error v) : storage_(std::move(v)) {}
  AnyValue(std::shared_ptr<const ValueObject> v) : storage_(std::move(v)) {}
  template <class T>
  requires std::derived_from<T, ValueObject> AnyValue(std::shared_ptr<T> v)
      : storage_(std::shared_ptr<const ValueObject>(std::move(v))) {}

  ValueKind kind() const { return static_cast<ValueKind>(storage_.index()); }
  bool IsNone() const { return kind() == ValueKind::kNone; }
  bool IsSignedInteger() const { return kind() >= ValueKind::kInt8 && kind() <= ValueKind::kInt64; }
  bool IsUnsignedInteger() const { return kind() >= ValueKind::kUint8 && kind() <= ValueKind::kUint64; }
  bool IsInteger() const { return IsSignedInteger() || IsUnsignedInteger(); }
  bool IsFloat() const { return kind() == ValueKind::kFloat32 || kind() == ValueKind::kFloat64; }
  bool IsText() const { return kind() == ValueKind::kText; }

  const Storage& storage() const { return storage_; }

  // Typed reads; call only for the matching kind.
  bool AsBool() const { return std::get<bool>(storage_); }
  int64_t AsSigned() const;     // any signed integer kind
  uint64_t AsUnsigned() const;  // any unsigned integer kind
  double AsDouble() const;      // either float kind
  const std::string& AsText() const { return std::get<std::string>(storage_); }
  // The text moved out, the value left an empty text (a queue handing its
  // item on without a copy).
  std::string TakeText() { return std::move(std::get<std::string>(storage_)); }
  const Bytes& AsBytes() const { return std::get<Bytes>(storage_); }
  const Time& AsTime() const { return std::get<Time>(storage_); }
  const Error& AsError() const { return std::get<Error>(storage_); }
  const std::shared_ptr<const ValueObject>& AsObject() const {
    return std::get<std::shared_ptr<const ValueObject>>(storage_);
  }

  // The type name of the kind, as diagnostics show it ("int64", "string", ...).
  std::string_view TypeName() const;

  // Same kind and same contents.
  friend bool operator==(const AnyValue& a, const AnyValue& b);

 private:
  template <std::integral T>
  static Storage FromIntegral(T v) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return static_cast<int8_t>(v);
      else if constexpr (sizeof(T) == 2)
        return static_cast<int16_t>(v);
      else if constexpr (sizeof(T) == 4)
        return static_cast<int32_t>(v);
      else
        return static_cast<int64_t>(v);
    } else {
      if constexpr (sizeof(T) == 1)
        return static_cast<uint8_t>(v);
      else if constexpr (sizeof(T) == 2)
        return static_cast<uint16_t>(v);
      else if constexpr (sizeof(T) == 4)
        return static_cast<uint32_t>(v);
      else
        return static_cast<uint64_t>(v);
    }
  }

  Storage storage_;
};

// Identity for object ids (the same object), equality of kind and contents for
// every other value: how group ids and subscriber ids are told apart.
struct AnyValueKeyHash {
  size_t operator()(const AnyValue& id) const;
};
struct AnyValueKeyEq {
  bool operator()(const AnyValue& a, const AnyValue& b) const;
};

}  // namespace gnss
