/*
 * Reads, names, compares and hashes a dynamic value by its kind, which is the index of the variant
 * alternative it holds. The typed reads widen a number to the largest type of its family, and the
 * key hash builds on them. There are two notions of equality: operator== lets objects compare
 * their contents, while AnyValueKeyEq compares object pointers, and AnyValueKeyHash follows the
 * latter.
 */
#include "foundation/any_value.h"

#include <functional>

#include "foundation/format.h"

namespace gnss {

// Another kind, an unsigned integer included, gives 0 here instead of the exception std::get would
// throw.
int64_t AnyValue::AsSigned() const {
  switch (kind()) {
    case ValueKind::kInt8:
      return std::get<int8_t>(storage_);
    case ValueKind::kInt16:
      return std::get<int16_t>(storage_);
    case ValueKind::kInt32:
      return std::get<int32_t>(storage_);
    case ValueKind::kInt64:
      return std::get<int64_t>(storage_);
    default:
      return 0;
  }
}

uint64_t AnyValue::AsUnsigned() const {
  switch (kind()) {
    case ValueKind::kUint8:
      return std::get<uint8_t>(storage_);
    case ValueKind::kUint16:
      return std::get<uint16_t>(storage_);
    case ValueKind::kUint32:
      return std::get<uint32_t>(storage_);
    case ValueKind::kUint64:
      return std::get<uint64_t>(storage_);
    default:
      return 0;
  }
}

double AnyValue::AsDouble() const {
  if (kind() == ValueKind::kFloat32) return std::get<float>(storage_);
  if (kind() == ValueKind::kFloat64) return std::get<double>(storage_);
  return 0;
}

std::string_view AnyValue::TypeName() const {
  switch (kind()) {
    case ValueKind::kNone:
      return "nil";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kInt8:
      return "int8";
    case ValueKind::kInt16:
      return "int16";
    case ValueKind::kInt32:
      return "int32";
    case ValueKind::kInt64:
      return "int64";
    case ValueKind::kUint8:
      return "uint8";
    case ValueKind::kUint16:
      return "uint16";
    case ValueKind::kUint32:
      return "uint32";
    case ValueKind::kUint64:
      return "uint64";
    case ValueKind::kFloat32:
      return "float32";
    case ValueKind::kFloat64:
      return "float64";
    case ValueKind::kText:
      return "string";
    case ValueKind::kBytes:
      return "[]uint8";
    case ValueKind::kTime:
      return "time.Time";
    case ValueKind::kError:
      return "error";
    case ValueKind::kObject:
      // The object names itself; a null pointer cannot be asked and gets the generic name.
      return AsObject() ? AsObject()->TypeName() : "object";
  }
  return "object";
}

bool operator==(const AnyValue& a, const AnyValue& b) {
  // An int32 5 and an int64 5 already differ here, whatever their contents.
  if (a.kind() != b.kind()) return false;
  if (a.kind() == ValueKind::kObject) {
    const auto& x = a.AsObject();
    const auto& y = b.AsObject();
    // Equals needs an object on both sides: two nulls are equal, a null and an object are not.
    if (!x || !y) return x == y;
    return x->Equals(*y);
  }
  return a.storage_ == b.storage_;
}

size_t AnyValueKeyHash::operator()(const AnyValue& id) const {
  size_t kind = static_cast<size_t>(id.kind());
  size_t h;
  if (id.IsText()) {
    h = std::hash<std::string>{}(id.AsText());
  } else if (id.kind() == ValueKind::kObject) {
    // Hashed by pointer to agree with AnyValueKeyEq, where two objects with equal contents remain
    // two keys.
    h = std::hash<const void*>{}(id.AsObject().get());
  } else if (id.IsSignedInteger()) {
    h = std::hash<int64_t>{}(id.AsSigned());
  } else if (id.IsUnsignedInteger()) {
    h = std::hash<uint64_t>{}(id.AsUnsigned());
  } else {
    h = std::hash<std::string>{}(ValueText(id));
  }
  // Without the kind, int32 5 and int64 5 would share one hash, since both are widened to int64
  // above.
  return h ^ (kind * 0x9e3779b97f4a7c15ULL);
}

bool AnyValueKeyEq::operator()(const AnyValue& a, const AnyValue& b) const {
  if (a.kind() == ValueKind::kObject && b.kind() == ValueKind::kObject) return a.AsObject() == b.AsObject();
  return a == b;
}

}  // namespace gnss
