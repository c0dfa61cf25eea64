// The node tree under SuperValue: nodes, member lists and texts live in a
// heap (an arena with free lists) shared by every handle on the tree; texts
// and keys read from JSON stay undecoded in the heap's copy of the input.
// Not thread-safe: a tree and its heap are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace gnss::json {

enum class Kind : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kInt,
  kFloat32,
  kFloat64,
  kText,     // decoded UTF-8
  kRawText,  // as read from JSON text, escapes not yet decoded
  kDate,     // i: Unix milliseconds
  kBinary,
  kObject,
  kArray,
};

struct Node;

struct Member {
  char* key;
  uint32_t key_len;
  uint32_t key_escaped;  // the undecoded key holds a backslash
  Node* value;
};

// Node flags.
inline constexpr uint8_t kRawKeys = 1;     // object: keys are still as read
inline constexpr uint8_t kOwnedBlock = 2;  // text/binary: the bytes are a heap block of `capacity` bytes
inline constexpr uint8_t kHasEscape = 4;   // raw text: holds a backslash

struct Node {
  Kind kind;
  uint8_t flags;
  uint32_t size;      // bytes of a text, members of an object, slots of an array
  uint32_t capacity;  // members or slots allocated; bytes of an owned text block
  union {
    int64_t i;
    double d;
    float f;
    char* text;
    Member* members;
    Node** slots;  // a null slot is empty
  };
};

std::string_view TextOf(const Node& n);

// An arena with free lists by power-of-two size class. Heaps joined by a link
// between their trees become one: the absorbed heap hands its memory to the
// other and forwards to it, so lifetimes never form a cycle.
class Heap : public std::enable_shared_from_this<Heap> {
 public:
  static std::shared_ptr<Heap> Make();
  Heap() = default;
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // The heap that owns this group's memory.
  Heap* Root() {
    Heap* h = this;
    while (h->forward_) h = h->forward_.get();
    return h;
  }
  // Makes the groups of a and b one group (no-op when already one).
  static void Join(Heap* a, Heap* b);

  // Memory for nodes and input copies; freed with the heap.
  void* Allocate(size_t bytes) {
    bytes = (bytes + 7) & ~size_t{7};
    if (static_cast<size_t>(end_ - cur_) < bytes) return AllocateSlow(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }
  Node* NewNode(Kind kind) {
    auto* n = static_cast<Node*>(Allocate(sizeof(Node)));
    n->kind = kind;
    n->flags = 0;
    n->size = 0;
    n->capacity = 0;
    n->i = 0;
    return n;
  }
  // A reusable block of at least `bytes`; *granted receives its real size.
  void* AllocateBlock(size_t bytes, size_t* granted);
  void FreeBlock(void* p, size_t bytes);
  // Makes sure the next `bytes` of Allocate come from one chunk.
  void Reserve(size_t bytes);

 private:
  void* AllocateSlow(size_t bytes);
  void NewChunk(size_t at_least);

  std::shared_ptr<Heap> forward_;
  std::vector<void*> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t allocated_ = 0;
  void* free_[40] = {};
};

// Node operations shared by the reader, the writers and SuperValue.

// Empties a node (frees its own blocks, never its children) and gives it a kind.
void ResetNode(Heap& heap, Node& n, Kind kind);
void SetText(Heap& heap, Node& n, std::string_view text, Kind kind = Kind::kText);
// Turns a raw text into a text by decoding its escapes in place.
void DecodeRawText(Node& n);
// Decodes the keys of an object read from text, in place, once.
void DecodeKeys(Node& obj);
// Decodes the escapes of a text in place; returns the new length.
size_t DecodeEscapesInPlace(char* p, size_t len);
// Appends a member (keys must be decoded) and returns its slot.
Member& AppendMember(Heap& heap, Node& obj, std::string_view key, Node* value);
void AppendSlot(Heap& heap, Node& arr, Node* value);
// Removes the member at position i.
void EraseMember(Node& obj, uint32_t i);

// The first member with that key; decodes the object's keys when the undecoded
// keys do not hold it (or the name holds a backslash). -1 when absent.
int64_t FindMember(Node& obj, std::string_view key);

// True when `target` can be reached from `from` (cycle test before a link).
bool Reaches(const Node* from, const Node* target);

}  // namespace gnss::json
