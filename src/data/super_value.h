// SuperValue: the dynamic JSON value in which requests, replies,
// configuration, messages and database rows are held. A handle on a node of a
// shared tree; lookups give further handles on the same tree. A node linked
// into a second tree stays one node seen through both; each tree keeps alive
// the trees whose nodes it links.
// Not thread-safe, even for readers (first reads decode texts and keys in
// place): a tree shared between threads needs its owner's lock, also while a
// node of it is linked into another tree. Trees that share no node share no
// mutable state, so two threads may each build their own tree at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "data/json_node.h"
#include "data/json_reader.h"
#include "foundation/any_value.h"
#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

class SuperValue;

namespace sv_detail {
template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsTextMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
}  // namespace sv_detail

class SuperValue {
 public:
  // A handle on a new empty object.
  SuperValue();
  // A handle on a node of that heap (never a link node).
  SuperValue(std::shared_ptr<json::Heap> heap, json::Node* node) : heap_(std::move(heap)), node_(node) {
    heap_->Retain(node_);
  }
  SuperValue(const SuperValue& other) : heap_(other.heap_), node_(other.node_) {
    if (heap_) heap_->Retain(node_);
  }
  SuperValue(SuperValue&& other) noexcept : heap_(std::move(other.heap_)), node_(other.node_) {}
  SuperValue& operator=(const SuperValue& other) {
    if (this != &other) {
      SuperValue copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SuperValue& operator=(SuperValue&& other) noexcept {
    if (this != &other) {
      Drop();
      heap_ = std::move(other.heap_);
      node_ = other.node_;
    }
    return *this;
  }
  ~SuperValue() { Drop(); }

  // Navigation. Names are exact keys (first of duplicates) or decimal indexes
  // into arrays; a dotted path joins names with ".".
  std::optional<SuperValue> ValueByName(std::string_view name) const;
  std::optional<SuperValue> Find(std::string_view name) const { return ValueByName(name); }
  std::optional<SuperValue> ValueByPath(std::string_view path) const;
  std::optional<SuperValue> ValueByIndex(int64_t position) const;
  std::optional<SuperValue> AsRecord(int64_t position) const { return ValueByIndex(position); }
  // The key at that position as stored (undecoded while never looked up).
  std::string KeyNameByIndex(int64_t position) const;
  int64_t Length() const;
  int64_t Count() const { return Length(); }
  bool IsObject() const { return node_->kind == json::Kind::kObject; }
  bool IsArray() const { return node_->kind == json::Kind::kArray; }
  SuperValue ForceByPath(std::string_view path);
  SuperValue ForceArrayByPath(std::string_view path);
  SuperValue AppendObject();
  // Calls fn for each member in order (array elements with the key ""; empty
  // slots are skipped); stops when fn returns false; counts the true returns.
  int64_t Range(const std::function<bool(std::string_view key, SuperValue& value)>& fn) const;
  int64_t RangeFieldsStrV(std::string_view fields,
                          const std::function<bool(std::string_view key, const std::string& text)>& fn) const;
  bool IfOneOfFieldsIsEmpty(std::string_view fields) const;

  // Reading.
  std::string String() const;    // the node's text form
  std::string ToString() const;  // message form
  std::string AsJSONString() const { return ToString(); }
  // true: the reply form of HTTP replies; false: the message form.
  std::string AsJSONBytes(bool escape) const;
  void AppendJSON(std::string& out, bool escape) const;
  std::string StringByName(std::string_view name, std::string_view fallback) const;
  std::string AsString(std::string_view name, std::string_view fallback) const { return StringByName(name, fallback); }
  std::string StringByPath(std::string_view path, std::string_view fallback) const;
  // StringByName's text without a copy where the member is a JSON text (the
  // view lives as long as the tree, unchanged); other kinds are written into
  // scratch, which the view then shows.
  std::string_view TextByName(std::string_view name, std::string_view fallback, std::string& scratch) const;
  int64_t IntByPath(std::string_view path, int64_t fallback) const;
  int64_t AsInt64(std::string_view name, int64_t fallback) const;
  int64_t IntByName(std::string_view name, int64_t fallback) const { return AsInt64(name, fallback); }
  int64_t Int64ByName(std::string_view name, int64_t fallback) const { return AsInt64(name, fallback); }
  double AsFloat64(std::string_view name, double fallback) const;
  double Float64ByName(std::string_view name, double fallback) const { return AsFloat64(name, fallback); }
  Time AsDateTime(std::string_view name, const Time& fallback) const;
  bool BoolByName(std::string_view name, bool fallback) const;
  AnyValue VarByName(std::string_view name) const;
  AnyValue Variant() const;
  bool CheckExistsStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const;
  bool CheckExistsIntFunc(std::string_view path, const std::function<void(int64_t)>& fn) const;
  bool CheckStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const;

  // Changing. A handle links its own node (no copy); linking a node under
  // itself or one of its descendants would make a cycle and is refused.
  SuperValue& SetKeyValue(std::string_view key, const AnyValue& value);
  SuperValue& SetKeyValue(std::string_view key, const SuperValue& value);
  SuperValue& SetKeyValue(std::string_view key, const std::optional<SuperValue>& value);
  template <class T>
  requires(sv_detail::IsList<T>::value || sv_detail::IsTextMap<T>::value) SuperValue& SetKeyValue(std::string_view key,
                                                                                                  const T& value) {
    json::Place p = MemberForSet(key);
    BuildGeneric(*p.heap, *p.node, value);
    return *this;
  }
  // A pointer to a scalar sets the scalar it points to (nothing for null).
  template <class T>
  requires((std::is_arithmetic_v<T> && !std::is_same_v<T, char>) || std::is_same_v<T, std::string> ||
           std::is_same_v<T, Time>) SuperValue& SetKeyValue(std::string_view key, const T* value) {
    if (value != nullptr) {
      json::Place p = MemberForSet(key);
      SetGenericLeaf(*p.heap, *p.node, AnyValue(*value));
    }
    return *this;
  }
  template <class... Args>
  SuperValue& SetKeyValues(const Args&... args) {
    if constexpr (sizeof...(Args) % 2 != 0) {
      throw std::logic_error("kv Pairs 长度必须是双数");
    } else if constexpr (sizeof...(Args) > 0) {
      const AnyValue values[] = {AnyValue(args)...};
      SetKeyValuePairs(values, sizeof...(Args));
    }
    return *this;
  }
  void SetKeyString(std::string_view key, std::string_view text);
  void SetKeyBool(std::string_view key, bool value);
  SuperValue& SetIndexValue(int64_t index, const AnyValue& value);
  SuperValue& SetIndexValue(int64_t index, const SuperValue& value);
  SuperValue& SetIndexValue(int64_t index, const std::optional<SuperValue>& value);
  template <class T>
  SuperValue& ArrayAppendValue(const T& value) {
    return SetIndexValue(-1, value);
  }
  void SetString(std::string_view path, std::string_view text);
  void SetDouble(std::string_view path, double value);
  void RemoveKey(std::string_view name);
  // This node becomes a copy of the value read; unchanged on a reading error.
  Error JsonParserFromByte(std::string_view bytes);

  // As an "any value" for the formatter and SQL literals: its text is String().
  AnyValue AsAny() const;
  operator AnyValue() const { return AsAny(); }
  bool SameNode(const SuperValue& other) const { return node_ == other.node_; }

  json::Node* node() const { return node_; }
  const std::shared_ptr<json::Heap>& heap() const { return heap_; }

 private:
  // The last handle on a tree lets the heap go whole; others release their node.
  void Drop() {
    if (heap_ && heap_.use_count() > 1) heap_->Release(node_);
  }
  // A handle on a node of this tree or of a tree it links.
  SuperValue Handle(json::Place p) const {
    return p.heap == heap_.get() ? SuperValue(heap_, p.node) : SuperValue(p.heap->shared_from_this(), p.node);
  }
  // The member's node under member placement, created when missing.
  json::Place MemberForSet(std::string_view key);
  json::Place SlotForSet(int64_t index);
  // The node to place for a link of `value` under this node: the node itself
  // (same tree), a link node (another tree), a copy (the other tree already
  // keeps this one alive, so a link would keep both for ever); null when the
  // link would make a cycle.
  json::Node* NodeToLink(const SuperValue& value) const;
  void LinkMember(std::string_view key, const SuperValue& value);
  void LinkSlot(int64_t index, const SuperValue& value);
  void SetKeyValuePairs(const AnyValue* values, size_t count);
  static void SetGenericLeaf(json::Heap& heap, json::Node& n, const AnyValue& v);

  template <class T>
  static void BuildGeneric(json::Heap& heap, json::Node& n, const T& value) {
    if constexpr (sv_detail::IsList<T>::value) {
      json::ResetNode(heap, n, json::Kind::kArray);
      for (const auto& e : value) {
        json::Node* c = heap.NewNode(json::Kind::kNull);
        json::AppendSlot(heap, n, c);
        BuildGeneric(heap, *c, e);
      }
    } else if constexpr (sv_detail::IsTextMap<T>::value) {
      json::ResetNode(heap, n, json::Kind::kObject);
      for (const auto& [k, e] : value) {
        json::Node* c = heap.NewNode(json::Kind::kNull);
        json::AppendMember(heap, n, k, c);
        BuildGeneric(heap, *c, e);
      }
    } else {
      SetGenericLeaf(heap, n, AnyValue(value));
    }
  }

  std::shared_ptr<json::Heap> heap_;
  json::Node* node_;
};

// The value carried inside an AnyValue; its text form is SuperValue::String.
class SuperValueObject : public ValueObject {
 public:
  explicit SuperValueObject(SuperValue value) : value_(std::move(value)) {}
  std::string TextForm() const override { return value_.String(); }
  std::string_view TypeName() const override { return "SuperValue"; }
  bool Equals(const ValueObject& other) const override;
  const SuperValue& value() const { return value_; }

 private:
  SuperValue value_;
};

// The SuperValue an any value carries, if any.
std::optional<SuperValue> SuperValueOf(const AnyValue& v);

Result<SuperValue> NewSVFromBuf(std::string_view bytes);
// A text read within limits (json::ReadLimits), for the texts a peer sends:
// the value, or the reader's error and, when a bound stopped the read (the
// text may be JSON, too large to take), which one. A read stopped leaves
// nothing behind.
struct BoundedRead {
  SuperValue value;
  Error err;
  json::ReadStop stop = json::ReadStop::kNone;
};
BoundedRead NewSVFromBufWithin(std::string_view bytes, const json::ReadLimits& limits);
Result<SuperValue> NewSVFromFile(const std::string& path);
SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view bytes);
SuperValue NewSVObject();
// A new tree holding a copy of the value and everything under it; it shares
// nothing with the original. Reading the original for the copy changes nothing
// in it, so copies may be taken under a lock that readers of the original hold.
SuperValue CopySV(const SuperValue& value);

}  // namespace gnss
