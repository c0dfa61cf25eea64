#include "data/json_node.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>

namespace gnss::json {
namespace {

constexpr size_t kMinBlock = 16;
constexpr size_t kFirstChunk = 2048;
constexpr size_t kMaxChunk = 256 * 1024;

size_t FloorClass(size_t bytes) {
  return std::bit_width(bytes) - 1;
}
size_t CeilClass(size_t bytes) {
  return std::bit_width(bytes - 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to four hexadecimal digits; returns how many.
size_t ReadHex4(const char* p, size_t avail, uint32_t* unit) {
  uint32_t v = 0;
  size_t n = 0;
  while (n < 4 && n < avail) {
    int h = HexValue(p[n]);
    if (h < 0) break;
    v = (v << 4) | static_cast<uint32_t>(h);
    ++n;
  }
  *unit = v;
  return n;
}

size_t PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

char ShortEscape(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\'':
      return '\'';
    case '/':
      return '/';
    case '\\':
      return '\\';
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return 0;
  }
}

}  // namespace

std::string_view TextOf(const Node& n) {
  return n.size == 0 ? std::string_view() : std::string_view(n.text, n.size);
}

std::shared_ptr<Heap> Heap::Make() {
  return std::make_shared<Heap>();
}

Heap::~Heap() {
  for (void* c : chunks_) std::free(c);
}

void Heap::NewChunk(size_t at_least) {
  size_t size = allocated_ < kFirstChunk ? kFirstChunk : (allocated_ > kMaxChunk ? kMaxChunk : allocated_);
  if (size < at_least) size = at_least;
  void* c = std::malloc(size);
  if (c == nullptr) throw std::bad_alloc();
  chunks_.push_back(c);
  allocated_ += size;
  cur_ = static_cast<char*>(c);
  end_ = cur_ + size;
}

void* Heap::AllocateSlow(size_t bytes) {
  if (bytes > kMaxChunk / 2) {
    // A large block gets a chunk of its own so the current one is not wasted.
    void* c = std::malloc(bytes);
    if (c == nullptr) throw std::bad_alloc();
    chunks_.push_back(c);
    allocated_ += bytes;
    return c;
  }
  NewChunk(bytes);
  void* p = cur_;
  cur_ += bytes;
  return p;
}

void Heap::Reserve(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  if (static_cast<size_t>(end_ - cur_) < bytes) NewChunk(bytes);
}

void* Heap::AllocateBlock(size_t bytes, size_t* granted) {
  if (bytes < kMinBlock) bytes = kMinBlock;
  size_t c = CeilClass(bytes);
  if (c < std::size(free_) && free_[c] != nullptr) {
    void* p = free_[c];
    std::memcpy(&free_[c], p, sizeof(void*));
    *granted = size_t{1} << c;
    return p;
  }
  *granted = (bytes + 7) & ~size_t{7};
  return Allocate(bytes);
}

void Heap::FreeBlock(void* p, size_t bytes) {
  if (p == nullptr || bytes < kMinBlock) return;
  size_t c = FloorClass(bytes);
  if (c >= std::size(free_)) return;
  std::memcpy(p, &free_[c], sizeof(void*));
  free_[c] = p;
}

void Heap::Join(Heap* a, Heap* b) {
  Heap* ra = a->Root();
  Heap* rb = b->Root();
  if (ra == rb) return;
  // ra hands its memory to rb and forwards to it; handles on ra keep rb alive.
  rb->chunks_.insert(rb->chunks_.end(), ra->chunks_.begin(), ra->chunks_.end());
  ra->chunks_.clear();
  rb->allocated_ += ra->allocated_;
  for (size_t c = 0; c < std::size(rb->free_); ++c) {
    while (ra->free_[c] != nullptr) {
      void* p = ra->free_[c];
      std::memcpy(&ra->free_[c], p, sizeof(void*));
      std::memcpy(p, &rb->free_[c], sizeof(void*));
      rb->free_[c] = p;
    }
  }
  ra->cur_ = ra->end_ = nullptr;
  ra->forward_ = rb->shared_from_this();
}

void ResetNode(Heap& heap, Node& n, Kind kind) {
  switch (n.kind) {
    case Kind::kText:
    case Kind::kBinary:
      if (n.flags & kOwnedBlock) heap.FreeBlock(n.text, n.capacity);
      break;
    case Kind::kObject:
      heap.FreeBlock(n.members, size_t{n.capacity} * sizeof(Member));
      break;
    case Kind::kArray:
      heap.FreeBlock(n.slots, size_t{n.capacity} * sizeof(Node*));
      break;
    default:
      break;
  }
  n.kind = kind;
  n.flags = 0;
  n.size = 0;
  n.capacity = 0;
  n.i = 0;
}

void SetText(Heap& heap, Node& n, std::string_view text, Kind kind) {
  if (text.size() > UINT32_MAX) throw std::length_error("text too long for a JSON node");
  if ((n.kind == Kind::kText || n.kind == Kind::kBinary) && (n.flags & kOwnedBlock) && n.capacity >= text.size()) {
    if (!text.empty()) std::memmove(n.text, text.data(), text.size());
    n.kind = kind;
    n.size = static_cast<uint32_t>(text.size());
    return;
  }
  char* p = nullptr;
  size_t granted = 0;
  if (!text.empty()) {
    p = static_cast<char*>(heap.AllocateBlock(text.size(), &granted));
    std::memcpy(p, text.data(), text.size());
  }
  ResetNode(heap, n, kind);
  n.text = p;
  n.size = static_cast<uint32_t>(text.size());
  if (p != nullptr) {
    n.flags = kOwnedBlock;
    n.capacity = static_cast<uint32_t>(granted > UINT32_MAX ? UINT32_MAX : granted);
  }
}

size_t DecodeEscapesInPlace(char* p, size_t len) {
  const void* first = std::memchr(p, '\\', len);
  if (first == nullptr) return len;
  size_t r = static_cast<size_t>(static_cast<const char*>(first) - p);
  size_t w = r;
  while (r < len) {
    char c = p[r];
    if (c != '\\') {
      p[w++] = c;
      ++r;
      continue;
    }
    if (r + 1 >= len) {  // a backslash at the very end stays
      p[w++] = '\\';
      ++r;
      continue;
    }
    char e = p[r + 1];
    if (e == 'u') {
      uint32_t unit;
      size_t digits = ReadHex4(p + r + 2, len - r - 2, &unit);
      if (digits == 0) {  // \u without digits stays as it is
        p[w++] = '\\';
        p[w++] = 'u';
        r += 2;
        continue;
      }
      r += 2 + digits;
      uint32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        cp = 0xFFFD;
        if (r + 1 < len && p[r] == '\\' && p[r + 1] == 'u') {
          uint32_t low;
          size_t d2 = ReadHex4(p + r + 2, len - r - 2, &low);
          if (d2 == 4 && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            r += 6;
          }
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = 0xFFFD;
      }
      // Every escape is at least as long as the UTF-8 it decodes to.
      w += PutUtf8(p + w, cp);
      continue;
    }
    char s = ShortEscape(e);
    if (s != 0) {
      p[w++] = s;
    } else {  // an unknown escape keeps its backslash
      p[w++] = '\\';
      p[w++] = e;
    }
    r += 2;
  }
  return w;
}

void DecodeRawText(Node& n) {
  if (n.kind != Kind::kRawText) return;
  if (n.flags & kHasEscape) n.size = static_cast<uint32_t>(DecodeEscapesInPlace(n.text, n.size));
  n.kind = Kind::kText;
  n.flags = 0;
}

void DecodeKeys(Node& obj) {
  if (!(obj.flags & kRawKeys)) return;
  for (uint32_t i = 0; i < obj.size; ++i) {
    Member& m = obj.members[i];
    if (m.key_escaped) {
      m.key_len = static_cast<uint32_t>(DecodeEscapesInPlace(m.key, m.key_len));
      m.key_escaped = 0;
    }
  }
  obj.flags &= static_cast<uint8_t>(~kRawKeys);
}

namespace {

int64_t ScanMembers(const Node& obj, std::string_view key) {
  const Member* m = obj.members;
  for (uint32_t i = 0; i < obj.size; ++i) {
    if (m[i].key_len == key.size() && (key.empty() || std::memcmp(m[i].key, key.data(), key.size()) == 0)) return i;
  }
  return -1;
}

}  // namespace

int64_t FindMember(Node& obj, std::string_view key) {
  if (obj.flags & kRawKeys) {
    if (key.find('\\') == std::string_view::npos) {
      int64_t i = ScanMembers(obj, key);
      if (i >= 0) return i;
    }
    DecodeKeys(obj);
  }
  return ScanMembers(obj, key);
}

Member& AppendMember(Heap& heap, Node& obj, std::string_view key, Node* value) {
  if (obj.size == obj.capacity) {
    size_t want = obj.capacity < 4 ? 4 : size_t{obj.capacity} * 2;
    size_t granted;
    auto* grown = static_cast<Member*>(heap.AllocateBlock(want * sizeof(Member), &granted));
    if (obj.size > 0) std::memcpy(grown, obj.members, obj.size * sizeof(Member));
    heap.FreeBlock(obj.members, size_t{obj.capacity} * sizeof(Member));
    obj.members = grown;
    obj.capacity = static_cast<uint32_t>(granted / sizeof(Member));
  }
  char* k = nullptr;
  if (!key.empty()) {
    k = static_cast<char*>(heap.Allocate(key.size()));
    std::memcpy(k, key.data(), key.size());
  }
  Member& m = obj.members[obj.size++];
  m.key = k;
  m.key_len = static_cast<uint32_t>(key.size());
  m.key_escaped = 0;
  m.value = value;
  return m;
}

void AppendSlot(Heap& heap, Node& arr, Node* value) {
  if (arr.size == arr.capacity) {
    size_t want = arr.capacity < 4 ? 4 : size_t{arr.capacity} * 2;
    size_t granted;
    auto* grown = static_cast<Node**>(heap.AllocateBlock(want * sizeof(Node*), &granted));
    if (arr.size > 0) std::memcpy(grown, arr.slots, arr.size * sizeof(Node*));
    heap.FreeBlock(arr.slots, size_t{arr.capacity} * sizeof(Node*));
    arr.slots = grown;
    arr.capacity = static_cast<uint32_t>(granted / sizeof(Node*));
  }
  arr.slots[arr.size++] = value;
}

void EraseMember(Node& obj, uint32_t i) {
  if (i >= obj.size) return;
  std::memmove(obj.members + i, obj.members + i + 1, (obj.size - i - 1) * sizeof(Member));
  --obj.size;
}

bool Reaches(const Node* from, const Node* target) {
  if (from == target) return true;
  if (from->kind != Kind::kObject && from->kind != Kind::kArray) return false;
  std::vector<const Node*> todo{from};
  std::unordered_set<const Node*> seen{from};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    for (uint32_t i = 0; i < n->size; ++i) {
      const Node* c = n->kind == Kind::kObject ? n->members[i].value : n->slots[i];
      if (c == nullptr) continue;
      if (c == target) return true;
      if ((c->kind == Kind::kObject || c->kind == Kind::kArray) && seen.insert(c).second) todo.push_back(c);
    }
  }
  return false;
}

}  // namespace gnss::json
