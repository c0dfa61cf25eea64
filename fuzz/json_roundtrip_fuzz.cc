// The JSON reader and writer: any text that reads is written in the reply
// and message forms, each written text must read again into the same tree,
// and writing that tree again gives the same text. A text that reads reads
// alike within bounds that just hold it, a bound one below stops the read
// at that bound, and a grant that runs out stops it for want of memory,
// with no more taken than was granted. The text and plain forms
// are written too (they must not fail on any tree). The input is also
// escaped in the escaper's bytes mode (the values of a configuration
// template), which must copy every byte from 0x80 on and escape the rest so
// that it reads back.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "data/json_node.h"
#include "data/json_reader.h"
#include "data/json_writer.h"
#include "foundation/json_escape.h"
#include "foundation/utf8.h"
#include "fuzz_check.h"

namespace gnss::json {
namespace {

using fuzz::Check;

bool SameNumber(const Node& a, const Node& b) {
  auto value = [](const Node& n) { return n.kind == Kind::kFloat32 ? static_cast<double>(n.f) : n.d; };
  if (a.kind == Kind::kInt && b.kind == Kind::kInt) return a.i == b.i;
  if (a.kind != Kind::kInt && b.kind != Kind::kInt) {
    // The writer has no number for NaN or infinity and writes null.
    return value(a) == value(b) || (!std::isfinite(value(a)) && b.kind == Kind::kNull);
  }
  const Node& i = a.kind == Kind::kInt ? a : b;
  const double d = value(a.kind == Kind::kInt ? b : a);
  // A float with no fraction is written without a point and reads back as an
  // integer (-0 as 0); the values must still be equal, exactly.
  return d >= -0x1p63 && d < 0x1p63 && static_cast<int64_t>(d) == i.i && static_cast<double>(i.i) == d;
}

bool IsNumber(Kind k) {
  return k == Kind::kInt || k == Kind::kFloat32 || k == Kind::kFloat64;
}

// The date a written /Date(ms)/ text reads back as: up to nine digits are
// seconds, so an instant in the first days of 1970 comes back a thousand
// times later. That is the reading rule of date texts, not a fault.
int64_t DateReadBack(int64_t ms) {
  return ms >= 1'000'000'000 ? ms / 1000 * 1000 : ms * 1000;
}

// Whether b (read from a written form of a) is the same tree.
bool SameTree(Node* a, Node* b, int depth = 0) {
  a = Target(a);
  b = Target(b);
  if (a == nullptr || b == nullptr) {
    // An empty slot is written as null.
    auto is_null = [](Node* n) { return n == nullptr || n->kind == Kind::kNull; };
    return is_null(a) && is_null(b);
  }
  if (IsNumber(a->kind) || IsNumber(b->kind)) {
    if (IsNumber(a->kind) && b->kind == Kind::kNull) return !std::isfinite(a->kind == Kind::kFloat32 ? a->f : a->d);
    return IsNumber(a->kind) && IsNumber(b->kind) && SameNumber(*a, *b);
  }
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case Kind::kNull:
    case Kind::kTrue:
    case Kind::kFalse:
      return true;
    case Kind::kRawText:
    case Kind::kText:
      return TextOf(*a) == TextOf(*b);
    case Kind::kDate:
      return DateReadBack(DateSeconds(*a) * 1000) == b->i;
    case Kind::kObject:
      if (a->size != b->size) return false;
      for (uint32_t k = 0; k < a->size; ++k) {
        const Member& ma = a->members[k];
        const Member& mb = b->members[k];
        if (std::string_view(ma.key, ma.key_len) != std::string_view(mb.key, mb.key_len)) return false;
        if (!SameTree(ma.value, mb.value, depth + 1)) return false;
      }
      return true;
    case Kind::kArray:
      if (a->size != b->size) return false;
      for (uint32_t k = 0; k < a->size; ++k) {
        if (!SameTree(a->slots[k], b->slots[k], depth + 1)) return false;
      }
      return true;
    default:
      return false;  // binary nodes and links do not come from reading
  }
}

// Whether the tree holds a value whose written text reads back as another
// text: a date that reads back as another instant, or a float -0, written
// "-0" and read back as the integer 0 (equal values, written "0" then).
bool ChangesText(Node* n) {
  n = Target(n);
  if (n == nullptr) return false;
  if (n->kind == Kind::kDate) return DateReadBack(DateSeconds(*n) * 1000) != n->i;
  if (n->kind == Kind::kFloat64) return n->d == 0 && std::signbit(n->d);
  if (n->kind == Kind::kFloat32) return n->f == 0 && std::signbit(n->f);
  if (n->kind == Kind::kObject) {
    for (uint32_t k = 0; k < n->size; ++k) {
      if (ChangesText(n->members[k].value)) return true;
    }
  }
  if (n->kind == Kind::kArray) {
    for (uint32_t k = 0; k < n->size; ++k) {
      if (ChangesText(n->slots[k])) return true;
    }
  }
  return false;
}

// Writes the tree, reads the text and compares the trees; returns the tree
// read back (in `heap`).
Node* WriteAndRead(Node* root, Form form, std::shared_ptr<Heap>& heap, std::string& text) {
  AppendJson(text, root, form);
  heap = Heap::Make();
  ReadOutcome again = ReadJson(*heap, text, ReadLimits{});
  Check(!again.err, "a written text does not read", text);
  Check(again.root != nullptr, "a written text reads as a bare number", text);
  Check(SameTree(root, again.root), "a written text reads as another tree", text);
  return again.root;
}

void RoundTrip(Node* root, Form form) {
  std::shared_ptr<Heap> heap, heap2;
  std::string first, second;
  Node* again = WriteAndRead(root, form, heap, first);
  Node* third = WriteAndRead(again, form, heap2, second);
  if (!ChangesText(root)) {
    Check(second == first, "writing the tree read back gives another text", first + "\n  " + second);
  } else if (!ChangesText(again)) {
    // One write made the text stable: from now on it must stay so.
    std::string third_text;
    AppendJson(third_text, third, form);
    Check(third_text == second, "a written text is not stable", second + "\n  " + third_text);
  }
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Every byte from 0x80 on as an "a".
std::string HighBytesMasked(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'a';
  }
  return out;
}

void EscapeInBytesMode(std::string_view input) {
  std::string escaped;
  AppendJsonEscaped(escaped, input, JsonNonAscii::kBytes);
  const std::string ascii = HighBytesMasked(input);
  std::string ascii_escaped;
  AppendJsonEscaped(ascii_escaped, ascii, JsonNonAscii::kBytes);
  Check(HighBytesMasked(escaped) == ascii_escaped, "the bytes mode does not copy a byte from 0x80 on", escaped);
  // In an array and after an "x", so that no text reads as a date.
  const std::string doc = "[\"x" + ascii_escaped + "\"]";
  auto heap = Heap::Make();
  ReadOutcome read = ReadJson(*heap, doc, ReadLimits{});
  Check(!read.err && read.root != nullptr && read.root->kind == Kind::kArray && read.root->size == 1,
        "an escaped text does not read", doc);
  Node* text = Target(read.root->slots[0]);
  Check(text != nullptr && (text->kind == Kind::kText || text->kind == Kind::kRawText),
        "an escaped text reads as no text", doc);
  DecodeRawText(*text);
  Check(TextOf(*text) == "x" + ascii, "an escaped text reads as another text", doc);
  if (ValidUtf8(input)) {
    std::string utf8;
    AppendJsonEscaped(utf8, input, JsonNonAscii::kUtf8);
    Check(utf8 == escaped, "the bytes mode and the UTF-8 mode differ on valid UTF-8", escaped);
  }
}

// The values of the tree and its depth in containers, as the reader counts them.
void Measure(const Node* n, size_t depth, size_t& values, size_t& deepest) {
  ++values;
  if (n->kind != Kind::kObject && n->kind != Kind::kArray) return;
  deepest = std::max(deepest, depth + 1);
  for (uint32_t k = 0; k < n->size; ++k) {
    Measure(n->kind == Kind::kObject ? n->members[k].value : n->slots[k], depth + 1, values, deepest);
  }
}

// Whether two reads of one text gave the same tree: the same written text.
bool SameRead(Node* a, Node* b) {
  std::string text_a, text_b;
  AppendJson(text_a, a, Form::kReply);
  AppendJson(text_b, b, Form::kReply);
  return text_a == text_b;
}

void ReadWithinBounds(std::string_view input, Node* root) {
  size_t values = 0;
  size_t depth = 0;
  Measure(root, 0, values, depth);
  auto read = [&](const ReadLimits& limits, std::shared_ptr<Heap>& heap) {
    heap = Heap::Make();
    return ReadJson(*heap, input, limits);
  };
  std::shared_ptr<Heap> heap;
  ReadOutcome exact = read(ReadLimits{.max_values = values, .max_depth = static_cast<int>(depth)}, heap);
  Check(!exact.err && SameRead(root, exact.root), "a text does not read within bounds that hold it", input);
  ReadOutcome fewer = read(ReadLimits{.max_values = values - 1}, heap);
  Check(fewer.err && fewer.stop == ReadStop::kValues, "a text past the value bound is not stopped there", input);
  if (depth > 0) {
    ReadOutcome shallower = read(ReadLimits{.max_depth = static_cast<int>(depth) - 1}, heap);
    Check(shallower.err && shallower.stop == ReadStop::kDepth, "a text past the depth bound is not stopped there",
          input);
  }
  // A grant of a few pieces of 4 KiB, after the read's first ungranted bytes.
  const size_t budget = (input.size() % 8) * 4096;
  size_t granted = 0;
  ReadLimits grant{.grant = [&](size_t bytes) {
    if (granted + bytes > budget) return false;
    granted += bytes;
    return true;
  }};
  ReadOutcome within = read(grant, heap);
  if (within.stop == ReadStop::kNone) {
    Check(!within.err && SameRead(root, within.root), "a granted read reads another tree", input);
  } else {
    Check(within.err && within.stop == ReadStop::kMemory, "a granted read stops for another reason", input);
  }
  // What the heap took past the grant is at most the chunks made between
  // two looks at the memory.
  Check(heap->Footprint() <= granted + kUngrantedReadBytes + (512u << 10), "a read takes more than it was granted",
        input);
}

}  // namespace
}  // namespace gnss::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gnss::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  EscapeInBytesMode(input);
  auto heap = Heap::Make();
  ReadOutcome read = ReadJson(*heap, input, ReadLimits{});
  if (!read.err && read.root != nullptr) ReadWithinBounds(input, read.root);
  // A number alone reads as no tree (and one followed by a blank as a
  // number): there is nothing to write back.
  if (read.err || read.root == nullptr || IsNumber(read.root->kind)) return 0;
  RoundTrip(read.root, Form::kReply);
  RoundTrip(read.root, Form::kMessage);
  std::string out;
  AppendJson(out, read.root, Form::kText);
  AppendJson(out, read.root, Form::kPlain);  // decodes the keys: last
  return 0;
}
