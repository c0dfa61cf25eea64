/*
 * Reads, changes and builds JSON-like trees through SuperValue handles, each pairing a node with
 * the heap it lives in. Lookups go by name, position or dotted path, follow link nodes to their
 * targets and carry the target's heap along; the form functions then turn the found node into
 * text, a number, a time or an AnyValue. Setters first find or make the place and then write
 * there, which may turn a node of another kind into the container needed and drop its content.
 * Values from another tree are joined by a link, or copied when a link would make two heaps keep
 * each other alive. Parsing works in a fresh heap, so a failed read leaves an existing tree as it
 * was.
 */
#include "data/super_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "data/json_reader.h"
#include "data/json_writer.h"
#include "foundation/base64.h"
#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/time_helpers.h"
#include "foundation/value_convert.h"

namespace gnss {

using json::Kind;
using json::Node;
using json::Place;

namespace {

// A non-negative decimal index ("01" included).
bool ParseIndex(std::string_view name, int64_t* out) {
  if (name.empty()) return false;
  int64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so v * 10 + 9 cannot overflow. The few largest 64-bit numbers are
    // refused with the overflowing ones, which is far beyond any array size.
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// An optional minus sign and decimal digits, within 64 bits.
bool ParseSignedDecimal(std::string_view text, int64_t* out) {
  if (text.empty() || text == "-") return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be used up: "-5" passes, while "12a" and "+5" are refused. A refused text
  // may still have changed *out, so callers use it only after true.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The slot content for a name (may be a link node); null when absent.
Node* LookupSlot(Node& n, std::string_view name) {
  if (n.kind == Kind::kObject) {
    int64_t i = json::FindMember(n, name);
    return i < 0 ? nullptr : n.members[i].value;
  }
  if (n.kind == Kind::kArray) {
    int64_t i;
    // ParseIndex yields no negative number, so only the upper end needs a test. A slot that holds
    // a null pointer is returned as null and so reads as absent.
    if (!ParseIndex(name, &i) || i >= n.size) return nullptr;
    return n.slots[i];
  }
  return nullptr;
}

// The heap is returned with the node because a link may lead into another tree, and later changes
// must take their memory from the heap that owns the target.
Place Lookup(Place p, std::string_view name) {
  return json::Resolve(p.heap, LookupSlot(*p.node, name));
}

Node* Lookup(Node& n, std::string_view name) {
  return json::Target(LookupSlot(n, name));
}

Place LookupPath(Place p, std::string_view path) {
  for (;;) {
    // "a.b.0" finds a, then b in it, then element 0. An empty path looks for a member with an
    // empty name, not for the start node, and a key that itself holds a dot cannot be reached by a
    // path.
    size_t dot = path.find('.');
    p = Lookup(p, path.substr(0, dot));
    if (p.node == nullptr || dot == std::string_view::npos) return p;
    path.remove_prefix(dot + 1);
  }
}

Node* LookupPath(Node* n, std::string_view path) {
  return LookupPath(Place{nullptr, n}, path).node;
}

std::string_view ReadText(Node& n) {
  // The decoding works on the node itself before its text is taken, which is why even a read needs
  // a node that is not const.
  json::DecodeRawText(n);
  return json::TextOf(n);
}

bool IsText(const Node& n) {
  return n.kind == Kind::kText || n.kind == Kind::kRawText;
}

double DayCount(const Node& date) {
  // The node keeps Unix milliseconds, so the base is scaled to milliseconds before the division by
  // the length of a day: 36 hours after the base gives 1.5.
  return (static_cast<double>(date.i) - static_cast<double>(json::DayCountBaseUnix()) * 1000.0) / 86400000.0;
}

// The point in time of a day count: the base plus whole days of 24 hours plus
// the fraction of a day cut to whole milliseconds; `fallback` for counts that
// are not finite or lie outside the years 0001 to 9999.
constexpr int64_t kLastUnixSecond = 253402300799;  // 9999-12-31 23:59:59 UTC

Time TimeOfDayCount(double days, const Time& fallback) {
  if (!std::isfinite(days)) return fallback;
  const double base = static_cast<double>(json::DayCountBaseUnix());
  const double seconds = base + days * 86400.0;
  // The range is tested while the number is still a double, because casting a double that does not
  // fit into int64_t is undefined.
  if (!(seconds >= static_cast<double>(Time::kZeroUnixSeconds) && seconds <= static_cast<double>(kLastUnixSecond))) {
    return fallback;
  }
  // Rounding down keeps the fraction non-negative for counts before the base: -1.25 splits into -2
  // whole days and 0.75 of a day, which is 64800000 ms.
  double whole = std::floor(days);
  auto ms = static_cast<int64_t>((days - whole) * 86400000.0);
  int64_t unix_ms = json::DayCountBaseUnix() * 1000 + static_cast<int64_t>(whole) * 86400000 + ms;
  return Time::FromUnixMilli(unix_ms, Zone::Local());
}

int64_t CutToInt(double v) {
  if (std::isnan(v)) return 0;
  // As a double this constant is 2^63, the first value that no longer fits, so >= catches it.
  // Values in range are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A text comes back bare and a null node as the word "null". Callers that take a fallback use it
// only when the node is missing, so a null member reads as "null" and not as the fallback.
std::string TextForm(Node& n) {
  std::string out;
  switch (n.kind) {
    case Kind::kObject:
    case Kind::kArray:
      json::AppendJson(out, &n, json::Form::kText);
      break;
    case Kind::kText:
    case Kind::kRawText:
      out.assign(ReadText(n));
      break;
    case Kind::kInt:
      out = std::to_string(n.i);
      break;
    case Kind::kFloat32:
      json::AppendFloatText(out, static_cast<double>(n.f));
      break;
    case Kind::kFloat64:
      json::AppendFloatText(out, n.d);
      break;
    case Kind::kDate:
      json::AppendLocalDateTime(out, json::DateSeconds(n));
      break;
    case Kind::kBinary:
      AppendBase64(out, json::TextOf(n));
      break;
    case Kind::kNull:
      out = "null";
      break;
    case Kind::kTrue:
      out = "true";
      break;
    case Kind::kFalse:
      out = "false";
      break;
    case Kind::kLink:
      return TextForm(*n.link->target);
  }
  return out;
}

int64_t IntForm(Node& n) {
  switch (n.kind) {
    case Kind::kText:
    case Kind::kRawText: {
      int64_t v;
      // Only a whole decimal counts: "12" gives 12, but "12.5" and "12a" give 0.
      return ParseSignedDecimal(ReadText(n), &v) ? v : 0;
    }
    case Kind::kInt:
      return n.i;
    case Kind::kFloat32:
      return CutToInt(static_cast<double>(n.f));
    case Kind::kFloat64:
      return CutToInt(n.d);
    case Kind::kDate:
      return CutToInt(DayCount(n));
    case Kind::kTrue:
      return 1;
    default:
      return 0;
  }
}

// Texts give 0 here; AsFloat64 parses them itself before it calls this.
double FloatForm(const Node& n) {
  switch (n.kind) {
    case Kind::kInt:
      return static_cast<double>(n.i);
    case Kind::kFloat32:
      return static_cast<double>(n.f);
    case Kind::kFloat64:
      return n.d;
    case Kind::kDate:
      return DayCount(n);
    case Kind::kTrue:
      return 1;
    default:
      return 0;
  }
}

AnyValue VariantOf(Node* n) {
  // A missing node and a null node both become none, so a caller cannot tell them apart in the
  // result. Objects and arrays become their JSON text and not a handle.
  if (n == nullptr) return AnyValue();
  switch (n->kind) {
    case Kind::kObject:
    case Kind::kArray: {
      std::string out;
      json::AppendJson(out, n, json::Form::kPlain);
      return AnyValue(std::move(out));
    }
    case Kind::kInt:
      return AnyValue(n->i);
    case Kind::kFloat32:
      return AnyValue(static_cast<double>(n->f));
    case Kind::kFloat64:
      return AnyValue(n->d);
    case Kind::kDate:
      return AnyValue(Time::FromUnixMilli(n->i, Zone::Local()));
    case Kind::kBinary:
      return AnyValue(Bytes{std::string(json::TextOf(*n))});
    case Kind::kNull:
      return AnyValue();
    case Kind::kTrue:
      return AnyValue(true);
    case Kind::kFalse:
      return AnyValue(false);
    case Kind::kText:
    case Kind::kRawText:
      return AnyValue(std::string(ReadText(*n)));
    case Kind::kLink:
      return VariantOf(n->link->target);
  }
  return AnyValue();
}

}  // namespace

// The root node is made from heap_, so heap_ must be initialised before node_. Retain counts the
// handle's own hold on the root, since no slot refers to it.
SuperValue::SuperValue() : heap_(json::Heap::Make()), node_(heap_->NewNode(Kind::kObject)) {
  heap_->Retain(node_);
}

// ---- navigation ----

std::optional<SuperValue> SuperValue::ValueByName(std::string_view name) const {
  Place p = Lookup(Place{heap_.get(), node_}, name);
  if (p.node == nullptr) return std::nullopt;
  return Handle(p);
}

std::optional<SuperValue> SuperValue::ValueByPath(std::string_view path) const {
  Place p = LookupPath(Place{heap_.get(), node_}, path);
  if (p.node == nullptr) return std::nullopt;
  return Handle(p);
}

std::optional<SuperValue> SuperValue::ValueByIndex(int64_t position) const {
  // Length() is 0 for anything but an object or array, so past this test a node that is not an
  // object must be an array.
  if (position < 0 || position >= Length()) return std::nullopt;
  Node* n = node_->kind == Kind::kObject ? node_->members[position].value : node_->slots[position];
  if (n == nullptr) return std::nullopt;
  return Handle(json::Resolve(heap_.get(), n));
}

// An empty result means an array, a scalar or a position out of range, but also a member whose key
// is empty.
std::string SuperValue::KeyNameByIndex(int64_t position) const {
  if (node_->kind != Kind::kObject || position < 0 || position >= node_->size) return "";
  const json::Member& m = node_->members[position];
  return std::string(m.key, m.key_len);
}

int64_t SuperValue::Length() const {
  return node_->kind == Kind::kObject || node_->kind == Kind::kArray ? node_->size : 0;
}

namespace {

// Gives a node the kind of a container level: kept with its content when it
// already is one, else emptied into it.
Place MakeKind(json::Heap& heap, Node** ref, Kind kind) {
  if (*ref == nullptr) {
    Node* n = heap.NewNode(kind);
    json::Assign(heap, ref, n);
    return Place{&heap, n};
  }
  // Links are followed first, so a change of kind empties the shared target in its own heap, and
  // each tree that links to it sees the change.
  Place p = json::Resolve(&heap, *ref);
  if (p.node->kind != kind) json::ResetNode(*p.heap, *p.node, kind);
  return p;
}

Node** SlotRef(json::Heap& heap, Node& n, int64_t index) {
  // Any other kind loses its content here. An index outside the array, negative or past the end,
  // appends a single slot and leaves no gap: with three elements, index 10 gives slot 3. The
  // returned address points into the node's slots, so it must be used before more are added.
  if (n.kind != Kind::kArray) json::ResetNode(heap, n, Kind::kArray);
  if (index >= 0 && index < n.size) return &n.slots[index];
  json::AppendSlot(heap, n, nullptr);
  return &n.slots[n.size - 1];
}

// Member placement: an array with a decimal key other than -1 places an
// element; otherwise the node becomes an object and the first member with
// the key is the place, appended when missing.
Node** PlaceRef(json::Heap& heap, Node& n, std::string_view key) {
  int64_t index;
  // On an array, "1" gives element 1 and "-5" appends one, but "-1" falls through and turns the
  // array into an object, dropping its elements.
  if (n.kind == Kind::kArray && ParseSignedDecimal(key, &index) && index != -1) return SlotRef(heap, n, index);
  if (n.kind != Kind::kObject) json::ResetNode(heap, n, Kind::kObject);
  int64_t i = json::FindMember(n, key);
  if (i >= 0) return &n.members[i].value;
  json::DecodeKeys(n);
  return &json::AppendMember(heap, n, key, nullptr).value;
}

Place Force(Place p, std::string_view path, Kind last) {
  // Each round consumes one name. On an empty object "a.b" first adds a as an object, then adds b
  // to it with the kind asked for by `last`. The heap is taken from p anew each time, as a link
  // may have led into another tree.
  for (;;) {
    size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    json::Heap& heap = *p.heap;
    Node* n = p.node;
    if (dot == std::string_view::npos) return MakeKind(heap, PlaceRef(heap, *n, name), last);
    path.remove_prefix(dot + 1);
    Place c = Lookup(p, name);
    // An existing object or array is entered with its content kept; a scalar in the middle of a
    // path is replaced by an object below.
    if (c.node != nullptr && (c.node->kind == Kind::kObject || c.node->kind == Kind::kArray)) {
      p = c;
      continue;
    }
    int64_t index;
    Node** ref;
    if (n->kind == Kind::kObject) {
      ref = PlaceRef(heap, *n, name);
    } else if (n->kind == Kind::kArray && ParseIndex(name, &index)) {
      ref = SlotRef(heap, *n, index);
    } else {
      // Reached for a scalar, or for an array whose next name is not an index; both are emptied,
      // so "x.y" on an array drops its elements. A negative number also ends here, although as the
      // last name it may append an element.
      json::ResetNode(heap, *n, Kind::kObject);
      ref = &json::AppendMember(heap, *n, name, nullptr).value;
    }
    // New levels in the middle are objects even when a number follows: "a.0" on an empty object
    // gives a as an object with the key "0", not an array.
    p = MakeKind(heap, ref, Kind::kObject);
  }
}

}  // namespace

SuperValue SuperValue::ForceByPath(std::string_view path) {
  return Handle(Force(Place{heap_.get(), node_}, path, Kind::kObject));
}

// An array already at the path keeps its elements; an object or scalar there is emptied into an
// array. ForceByPath does the same with objects.
SuperValue SuperValue::ForceArrayByPath(std::string_view path) {
  return Handle(Force(Place{heap_.get(), node_}, path, Kind::kArray));
}

SuperValue SuperValue::AppendObject() {
  json::Heap& heap = *heap_;
  // A node of another kind is emptied first, so calling this on an object drops its members.
  if (node_->kind != Kind::kArray) json::ResetNode(heap, *node_, Kind::kArray);
  Node* obj = heap.NewNode(Kind::kObject);
  json::AppendSlot(heap, *node_, obj);
  return Handle(Place{&heap, obj});
}

int64_t SuperValue::Range(const std::function<bool(std::string_view, SuperValue&)>& fn) const {
  int64_t count = 0;
  Node* n = node_;
  if (n->kind != Kind::kObject && n->kind != Kind::kArray) return 0;
  // The size is read anew each round, so items that fn appends are visited too. Array elements
  // come with an empty key, empty slots are skipped, and an item for which fn returns false ends
  // the walk without being counted.
  for (uint32_t i = 0; i < n->size; ++i) {
    std::string_view key;
    Node* c;
    if (n->kind == Kind::kObject) {
      key = std::string_view(n->members[i].key, n->members[i].key_len);
      c = n->members[i].value;
    } else {
      c = n->slots[i];
    }
    if (c == nullptr) continue;
    SuperValue h = Handle(json::Resolve(heap_.get(), c));
    if (!fn(key, h)) break;
    ++count;
  }
  return count;
}

int64_t SuperValue::RangeFieldsStrV(std::string_view fields,
                                    const std::function<bool(std::string_view, const std::string&)>& fn) const {
  if (fields.empty()) return 0;
  std::string list(fields);
  // The closing ";" lets the last name match as well: "a;b" becomes "a;b;", and the key b is
  // searched for as "b;".
  if (list.back() != ';') list.push_back(';');
  int64_t count = 0;
  std::string probe;
  Range([&](std::string_view key, SuperValue& v) {
    probe.assign(key);
    probe.push_back(';');
    if (list.find(probe) == std::string::npos) return true;
    // Counted before fn runs, so a field at which fn stops is included, unlike in Range's own
    // count.
    ++count;
    return fn(key, TextForm(*v.node_));
  });
  return count;
}

bool SuperValue::IfOneOfFieldsIsEmpty(std::string_view fields) const {
  // The number of names is the number of separators plus one, so the list must not end in ";". For
  // "a;b" two fields are expected; when only a exists the count is 1 and the result is true. An
  // empty list also gives true, since 0 is less than 1.
  int64_t parts = 1;
  for (char c : fields) parts += c == ';';
  bool met_empty = false;
  int64_t counted = RangeFieldsStrV(fields, [&](std::string_view, const std::string& text) {
    if (text.empty()) {
      met_empty = true;
      return false;
    }
    return true;
  });
  return met_empty || counted < parts;
}

// ---- reading ----

std::string SuperValue::String() const {
  return TextForm(*node_);
}

// Gives JSON, so a text node comes with its quotes, where String() gives the bare text.
std::string SuperValue::ToString() const {
  return AsJSONBytes(false);
}

std::string SuperValue::AsJSONBytes(bool escape) const {
  std::string out;
  AppendJSON(out, escape);
  return out;
}

void SuperValue::AppendJSON(std::string& out, bool escape) const {
  json::AppendJson(out, node_, escape ? json::Form::kReply : json::Form::kMessage);
}

std::string SuperValue::StringByName(std::string_view name, std::string_view fallback) const {
  Node* n = Lookup(*node_, name);
  return n == nullptr ? std::string(fallback) : TextForm(*n);
}

// Avoids a copy when the node is a text: the view then points into the tree. Otherwise it points
// into scratch, or is the fallback itself. The caller must keep the source alive and unchanged
// while using the view.
std::string_view SuperValue::TextByName(std::string_view name, std::string_view fallback, std::string& scratch) const {
  Node* n = Lookup(*node_, name);
  if (n == nullptr) return fallback;
  if (IsText(*n)) return ReadText(*n);
  scratch = TextForm(*n);
  return scratch;
}

std::string SuperValue::StringByPath(std::string_view path, std::string_view fallback) const {
  Node* n = LookupPath(node_, path);
  return n == nullptr ? std::string(fallback) : TextForm(*n);
}

int64_t SuperValue::IntByPath(std::string_view path, int64_t fallback) const {
  Node* n = LookupPath(node_, path);
  // The fallback serves a missing path only; a text that is no whole decimal gives 0. AsInt64
  // differs, as it passes the fallback on to the text conversion.
  return n == nullptr ? fallback : IntForm(*n);
}

int64_t SuperValue::AsInt64(std::string_view name, int64_t fallback) const {
  Node* n = Lookup(*node_, name);
  if (n == nullptr) return fallback;
  if (IsText(*n)) return StrToInt64Def(ReadText(*n), fallback);
  return IntForm(*n);
}

double SuperValue::AsFloat64(std::string_view name, double fallback) const {
  Node* n = Lookup(*node_, name);
  if (n == nullptr) return fallback;
  if (IsText(*n)) return StrToFloat64Def(ReadText(*n), fallback);
  return FloatForm(*n);
}

Time SuperValue::AsDateTime(std::string_view name, const Time& fallback) const {
  Node* n = Lookup(*node_, name);
  if (n == nullptr) return fallback;
  // The kind decides the unit: an integer is Unix seconds, a float a count of days from the base,
  // and a date node Unix milliseconds. So 2 is two seconds after the start of 1970, while 2.0 is
  // two days after the base.
  switch (n->kind) {
    case Kind::kText:
    case Kind::kRawText:
      // The parser is given the fallback's zone, or UTC when the fallback has none.
      return TryStrToTime(ReadText(*n), fallback.zone() != nullptr ? fallback.zone() : Zone::Utc(), fallback);
    case Kind::kInt:
      // Numbers outside the years 0001 to 9999 give the fallback, the same bounds as for day
      // counts.
      if (n->i < Time::kZeroUnixSeconds || n->i > kLastUnixSecond) return fallback;
      return LocationCopy(Time::FromUnix(n->i, 0, Zone::Utc()), fallback);
    case Kind::kDate:
      return Time::FromUnixMilli(n->i, Zone::Local());
    case Kind::kFloat32:
      return TimeOfDayCount(static_cast<double>(n->f), fallback);
    case Kind::kFloat64:
      return TimeOfDayCount(n->d, fallback);
    default:
      return fallback;
  }
}

bool SuperValue::BoolByName(std::string_view name, bool fallback) const {
  Node* n = Lookup(*node_, name);
  return TryStrToBool(n == nullptr ? std::string() : TextForm(*n), fallback);
}

AnyValue SuperValue::VarByName(std::string_view name) const {
  return VariantOf(Lookup(*node_, name));
}

AnyValue SuperValue::Variant() const {
  return VariantOf(node_);
}

// Calls fn for any node that exists, with "" for an empty text and "null" for a null node;
// CheckStrFunc treats the empty text as missing.
bool SuperValue::CheckExistsStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const {
  Node* n = LookupPath(node_, path);
  if (n == nullptr) return false;
  fn(TextForm(*n));
  return true;
}

bool SuperValue::CheckExistsIntFunc(std::string_view path, const std::function<void(int64_t)>& fn) const {
  Node* n = LookupPath(node_, path);
  if (n == nullptr) return false;
  fn(IntForm(*n));
  return true;
}

bool SuperValue::CheckStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const {
  Node* n = LookupPath(node_, path);
  if (n == nullptr) return false;
  std::string text = TextForm(*n);
  if (text.empty()) return false;
  fn(text);
  return true;
}

// ---- changing ----

namespace {

// These setters reuse the node instead of replacing it, so other handles and links to it see the
// new value. ResetNode comes first, because it gives the node the kind that says which value field
// counts.
void SetInt(json::Heap& heap, Node& n, int64_t v) {
  json::ResetNode(heap, n, Kind::kInt);
  n.i = v;
}
void SetF64(json::Heap& heap, Node& n, double v) {
  json::ResetNode(heap, n, Kind::kFloat64);
  n.d = v;
}
void SetF32(json::Heap& heap, Node& n, float v) {
  json::ResetNode(heap, n, Kind::kFloat32);
  n.f = v;
}
void SetBool(json::Heap& heap, Node& n, bool v) {
  json::ResetNode(heap, n, v ? Kind::kTrue : Kind::kFalse);
}
void SetDate(json::Heap& heap, Node& n, const Time& t) {
  json::ResetNode(heap, n, Kind::kDate);
  // Cut to whole milliseconds toward the past.
  int64_t ns = t.Nanosecond();
  // The nanoseconds are added to the whole second, also before 1970: -1 second with 500000000 ns
  // gives -1000 + 500 = -500 ms.
  n.i = t.Unix() * 1000 + ns / 1000000;
}

Place Fill(json::Heap& heap, Node** ref) {
  // An empty slot gets a new null node for the caller to overwrite. A filled one is resolved
  // through links, so setting a linked member writes into the tree it links to, and the returned
  // heap is that tree's.
  if (*ref == nullptr) {
    Node* n = heap.NewNode(Kind::kNull);
    json::Assign(heap, ref, n);
    return Place{&heap, n};
  }
  return json::Resolve(&heap, *ref);
}

// A member set from a program value (mapping of SetKeyValue).
void SetMemberLeaf(json::Heap& heap, Node& n, const AnyValue& value) {
  switch (value.kind()) {
    case ValueKind::kBool:
      SetBool(heap, n, value.AsBool());
      return;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
      SetInt(heap, n, value.AsSigned());
      return;
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
      // Unsigned values above the signed range wrap: the largest 64-bit one is stored as -1.
      SetInt(heap, n, static_cast<int64_t>(value.AsUnsigned()));
      return;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      SetF64(heap, n, value.AsDouble());
      return;
    case ValueKind::kTime:
      // A member keeps a time as whole Unix seconds, the unit in which AsDateTime reads integers;
      // the fraction of a second is lost. Array elements keep a date node with milliseconds
      // instead.
      SetInt(heap, n, value.AsTime().Unix());
      return;
    case ValueKind::kText:
      json::SetText(heap, n, value.AsText());
      return;
    case ValueKind::kBytes:
      json::SetText(heap, n, value.AsBytes().data, Kind::kBinary);
      return;
    case ValueKind::kError:
      json::SetText(heap, n, value.AsError().message());
      return;
    case ValueKind::kObject:
      json::SetText(heap, n, value.AsObject() ? value.AsObject()->TextForm() : std::string());
      return;
    case ValueKind::kNone:
      return;
  }
}

// An element set from a program value (mapping of SetIndexValue).
void SetElementLeaf(json::Heap& heap, Node& n, const AnyValue& value) {
  switch (value.kind()) {
    case ValueKind::kNone:
      // None gives an element with an empty text, while SetKeyValue leaves the member as it is.
      json::SetText(heap, n, "");
      return;
    case ValueKind::kBool:
      SetBool(heap, n, value.AsBool());
      return;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
      SetInt(heap, n, value.AsSigned());
      return;
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
      SetInt(heap, n, static_cast<int64_t>(value.AsUnsigned()));
      return;
    case ValueKind::kFloat32:
      // std::get throws for any other type, so this relies on the kind just matched. The element
      // stays a 32-bit float, whereas a member is widened to 64 bits.
      SetF32(heap, n, std::get<float>(value.storage()));
      return;
    case ValueKind::kFloat64:
      SetF64(heap, n, value.AsDouble());
      return;
    case ValueKind::kTime:
      SetDate(heap, n, value.AsTime());
      return;
    case ValueKind::kText:
      json::SetText(heap, n, value.AsText());
      return;
    case ValueKind::kObject:
      // SetIndexValue links SuperValues before it comes here, so this is met by other objects and
      // null object pointers; their text form is not used.
      json::SetText(heap, n, "");
      return;
    case ValueKind::kBytes:
    case ValueKind::kError:
      json::SetText(heap, n, GetStrValue(value, ""));
      return;
  }
}

}  // namespace

json::Node* SuperValue::NodeToLink(const SuperValue& value) const {
  // Within one heap the node itself is shared and needs no link. When the value already contains
  // this node, placing it here would close a loop, so null is returned and the callers change
  // nothing.
  if (value.heap_ == heap_) return json::Reaches(value.node_, node_) ? nullptr : value.node_;
  // Nodes of another tree cannot lead back into this one unless that tree
  // keeps this one alive; then a link would keep both alive for ever, so
  // this tree gets a copy instead.
  if (value.heap_->Holds(heap_.get())) return json::CopyTree(*heap_, value.node_);
  // The link holds the other heap, so that tree stays alive as long as it is needed here. Its
  // content remains shared, unlike in the copied case above.
  return heap_->NewLink(value.node_, value.heap_);
}

void SuperValue::LinkMember(std::string_view key, const SuperValue& value) {
  // Settled before PlaceRef runs, because PlaceRef may empty this node or add a member, and a
  // refused value must leave the tree untouched.
  Node* n = NodeToLink(value);
  if (n == nullptr) return;
  json::Heap& heap = *heap_;
  // Assign replaces what the slot holds. The value setters instead write into the node that the
  // slot leads to, so here the target of an old link keeps its content.
  json::Assign(heap, PlaceRef(heap, *node_, key), n);
}

void SuperValue::LinkSlot(int64_t index, const SuperValue& value) {
  Node* n = NodeToLink(value);
  if (n == nullptr) return;
  json::Heap& heap = *heap_;
  json::Assign(heap, SlotRef(heap, *node_, index), n);
}

json::Place SuperValue::MemberForSet(std::string_view key) {
  return Fill(*heap_, PlaceRef(*heap_, *node_, key));
}

json::Place SuperValue::SlotForSet(int64_t index) {
  return Fill(*heap_, SlotRef(*heap_, *node_, index));
}

SuperValue& SuperValue::SetKeyValue(std::string_view key, const SuperValue& value) {
  LinkMember(key, value);
  return *this;
}

SuperValue& SuperValue::SetKeyValue(std::string_view key, const std::optional<SuperValue>& value) {
  if (value) LinkMember(key, *value);
  return *this;
}

SuperValue& SuperValue::SetKeyValue(std::string_view key, const AnyValue& value) {
  // None neither creates the member nor clears an existing one.
  if (value.kind() == ValueKind::kNone) return *this;
  if (value.kind() == ValueKind::kObject) {
    // A SuperValue packed in an AnyValue is joined as a tree; other objects fall through and are
    // stored as their text.
    if (auto sv = SuperValueOf(value)) return SetKeyValue(key, *sv);
  }
  Place p = MemberForSet(key);
  SetMemberLeaf(*p.heap, *p.node, value);
  return *this;
}

void SuperValue::SetKeyValuePairs(const AnyValue* values, size_t count) {
  // The bound i + 1 < count drops a last name that has no value. A pair whose name is not a text
  // is skipped and the rest still apply.
  for (size_t i = 0; i + 1 < count; i += 2) {
    if (!values[i].IsText()) continue;
    SetKeyValue(values[i].AsText(), values[i + 1]);
  }
}

void SuperValue::SetKeyString(std::string_view key, std::string_view text) {
  Place p = MemberForSet(key);
  json::SetText(*p.heap, *p.node, text);
}

void SuperValue::SetKeyBool(std::string_view key, bool value) {
  Place p = MemberForSet(key);
  SetBool(*p.heap, *p.node, value);
}

SuperValue& SuperValue::SetIndexValue(int64_t index, const SuperValue& value) {
  LinkSlot(index, value);
  return *this;
}

// An empty optional still takes a slot, and appends one when the index is outside the array; for a
// member it changes nothing.
SuperValue& SuperValue::SetIndexValue(int64_t index, const std::optional<SuperValue>& value) {
  if (value) {
    LinkSlot(index, *value);
  } else {
    json::Assign(*heap_, SlotRef(*heap_, *node_, index), nullptr);  // an empty slot, written as null
  }
  return *this;
}

SuperValue& SuperValue::SetIndexValue(int64_t index, const AnyValue& value) {
  if (value.kind() == ValueKind::kObject) {
    if (auto sv = SuperValueOf(value)) return SetIndexValue(index, *sv);
  }
  Place p = SlotForSet(index);
  SetElementLeaf(*p.heap, *p.node, value);
  return *this;
}

// Keeps more of the value's kind than the member mapping: none becomes a null node, a time a date
// node, and a 32-bit float stays one.
void SuperValue::SetGenericLeaf(json::Heap& heap, json::Node& n, const AnyValue& v) {
  switch (v.kind()) {
    case ValueKind::kNone:
      json::ResetNode(heap, n, Kind::kNull);
      return;
    case ValueKind::kBool:
      SetBool(heap, n, v.AsBool());
      return;
    case ValueKind::kFloat32:
      SetF32(heap, n, std::get<float>(v.storage()));
      return;
    case ValueKind::kFloat64:
      SetF64(heap, n, v.AsDouble());
      return;
    case ValueKind::kTime:
      SetDate(heap, n, v.AsTime());
      return;
    case ValueKind::kText:
      json::SetText(heap, n, v.AsText());
      return;
    case ValueKind::kBytes:
      json::SetText(heap, n, v.AsBytes().data, Kind::kBinary);
      return;
    case ValueKind::kError:
      json::SetText(heap, n, v.AsError().message());
      return;
    case ValueKind::kObject:
      json::SetText(heap, n, v.AsObject() ? v.AsObject()->TextForm() : std::string());
      return;
    default:
      // The kinds left over are the integers, signed or unsigned; unsigned ones above the signed
      // range wrap to negative numbers.
      SetInt(heap, n, v.IsSignedInteger() ? v.AsSigned() : static_cast<int64_t>(v.AsUnsigned()));
      return;
  }
}

void SuperValue::SetString(std::string_view path, std::string_view text) {
  // Force leaves an object at the path, and the text then overwrites that same node, so whatever
  // was there before is dropped.
  Place p = Force(Place{heap_.get(), node_}, path, Kind::kObject);
  json::SetText(*p.heap, *p.node, text);
}

void SuperValue::SetDouble(std::string_view path, double value) {
  Place p = Force(Place{heap_.get(), node_}, path, Kind::kObject);
  SetF64(*p.heap, *p.node, value);
}

// The name is one key and not a path, so a dot in it is part of the key. A missing key or a node
// that is not an object changes nothing.
void SuperValue::RemoveKey(std::string_view name) {
  if (node_->kind != Kind::kObject) return;
  int64_t i = json::FindMember(*node_, name);
  if (i >= 0) json::EraseMember(*heap_, *node_, static_cast<uint32_t>(i));
}

Error SuperValue::JsonParserFromByte(std::string_view bytes) {
  // Read into a heap of its own, so a failed read or the input copy never
  // stays in this tree; the value read is then copied into this node.
  auto scratch = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*scratch, bytes, json::ReadLimits{});
  if (r.err) return r.err;
  // A read can end with neither an error nor a value; that is reported as an error too, still
  // before this node is touched.
  if (r.root == nullptr) return Error(Sprintf("JSON解析异常, 数据:%s", bytes));
  json::Heap& heap = *heap_;
  Node* copy = json::CopyTree(heap, r.root);
  // The old content is released before the plain assignment below overwrites the fields that refer
  // to it.
  json::ResetNode(heap, *node_, Kind::kNull);
  // The count belongs to this node's holders and not to its content. The assignment would replace
  // it with the copy's count, so it is saved and put back.
  const uint32_t refs = node_->refs;
  *node_ = *copy;  // the copy's content moves into this node
  node_->refs = refs;
  // Only the emptied shell is given back; what it referred to now belongs to *node_ and must not
  // be released with it.
  heap.RecycleNode(copy);
  return Error();
}

AnyValue SuperValue::AsAny() const {
  return AnyValue(std::make_shared<SuperValueObject>(*this));
}

bool SuperValueObject::Equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const SuperValueObject*>(&other);
  // Equality means the same node: two separate trees with the same content are not equal.
  return o != nullptr && o->value_.SameNode(value_);
}

std::optional<SuperValue> SuperValueOf(const AnyValue& v) {
  if (v.kind() != ValueKind::kObject || !v.AsObject()) return std::nullopt;
  const auto* o = dynamic_cast<const SuperValueObject*>(v.AsObject().get());
  if (o == nullptr) return std::nullopt;
  return o->value();
}

// ---- making ----

Result<SuperValue> NewSVFromBuf(std::string_view bytes) {
  BoundedRead r = NewSVFromBufWithin(bytes, json::ReadLimits{});
  return Result<SuperValue>{std::move(r.value), std::move(r.err)};
}

BoundedRead NewSVFromBufWithin(std::string_view bytes, const json::ReadLimits& limits) {
  auto heap = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*heap, bytes, limits);
  // A failure comes with a fresh empty object, so the caller has a usable handle beside the error,
  // and with the reader's stop value.
  if (r.err) return BoundedRead{SuperValue(), std::move(r.err), r.stop};
  if (r.root == nullptr) return BoundedRead{SuperValue(), Error(Sprintf("JSON解析异常, 数据:%s", bytes))};
  return BoundedRead{SuperValue(std::move(heap), r.root), Error()};
}

Result<SuperValue> NewSVFromFile(const std::string& path) {
  auto [data, read_err] = ReadFileData(path);
  if (read_err) return Result<SuperValue>{SuperValue(), read_err};
  std::string_view body(data);
  // A UTF-8 byte order mark is not part of the JSON text, so it is cut off before the reader sees
  // it.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto heap = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*heap, body, json::ReadLimits{});
  if (r.err) return Result<SuperValue>{SuperValue(), r.err};
  if (r.root == nullptr) return Result<SuperValue>{SuperValue(), Error(Sprintf("JSON解析异常, 文件:%s", path))};
  // Moving the heap pointer does not move the nodes, so r.root stays valid.
  return Ok(SuperValue(std::move(heap), r.root));
}

SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view bytes) {
  auto r = NewSVFromBuf(bytes);
  // The error is dropped, so the caller cannot tell unreadable input from an empty object.
  if (r.err) return NewSVObject();
  return std::move(r.value);
}

SuperValue NewSVObject() {
  return SuperValue();
}

SuperValue CopySV(const SuperValue& value) {
  auto heap = json::Heap::Make();
  // The copy lives in a heap of its own, so later changes to it do not reach the source tree.
  Node* n = json::CopyTree(*heap, value.node());
  return SuperValue(std::move(heap), n);
}

}  // namespace gnss
