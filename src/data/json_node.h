// The node tree under SuperValue: nodes, member lists and texts live in a
// heap (an arena with free lists) shared by every handle on the tree; texts
// and keys read from JSON stay undecoded in the heap's copy of the input.
// Nodes are counted (parents and handles) and their storage is reused once
// nothing refers to them. A node of another tree is linked through a link
// node that keeps the other heap alive; heaps are never merged.
// Not thread-safe: a tree and its heap are used by one thread at a time; two
// trees that share no node share no mutable state (the link lists of heaps
// have a lock of their own, so lifetime checks may look at other heaps).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
  kLink,  // a node of another tree (link->target), kept alive by link->owner
};

struct Node;
class Heap;

// Member key flags.
inline constexpr uint32_t kKeyEscaped = 1;  // the undecoded key holds a backslash
inline constexpr uint32_t kKeyOwned = 2;    // the key is a heap block of its own

struct Member {
  char* key;
  uint32_t key_len;
  uint32_t key_flags;
  Node* value;
};

// What a link node refers to: a node of another heap and that heap.
struct Link {
  Node* target;
  std::shared_ptr<Heap> owner;
  Link* prev;
  Link* next;
};

// Node flags.
inline constexpr uint8_t kRawKeys = 1;     // object: keys are still as read
inline constexpr uint8_t kOwnedBlock = 2;  // text/raw text/binary: the bytes are a heap block of `capacity` bytes
inline constexpr uint8_t kHasEscape = 4;   // raw text: holds a backslash
inline constexpr uint8_t kClassBlock = 8;  // object/array: the list is a whole size-class block

// Added to the count of a node that another tree links: such a node is kept
// until its own heap goes, since the linking tree may be on another thread.
inline constexpr uint32_t kPinned = 0x80000000u;

struct Node {
  Kind kind;
  uint8_t flags;
  uint32_t size;      // bytes of a text, members of an object, slots of an array
  uint32_t capacity;  // members or slots allocated; bytes of an owned text block
  uint32_t refs;      // parents in the same heap and handles
  union {
    int64_t i;
    double d;
    float f;
    char* text;
    Member* members;
    Node** slots;  // a null slot is empty
    Link* link;
    Node* next_free;
  };
};

std::string_view TextOf(const Node& n);

// The node a slot stands for: the target of a link node, else the node itself.
inline Node* Target(Node* n) {
  return n != nullptr && n->kind == Kind::kLink ? n->link->target : n;
}

// A node together with the heap that owns it.
struct Place {
  Heap* heap;
  Node* node;
};

// An arena with free lists by power-of-two size class and a free list of
// nodes. A heap lives while a handle on one of its nodes or a link node of
// another heap refers to it.
class Heap : public std::enable_shared_from_this<Heap> {
 public:
  static std::shared_ptr<Heap> Make();
  Heap() : cur_(first_chunk_), end_(first_chunk_ + sizeof(first_chunk_)) {}
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Memory for nodes and input copies; freed with the heap.
  void* Allocate(size_t bytes) {
    bytes = (bytes + 7) & ~size_t{7};
    if (static_cast<size_t>(end_ - cur_) < bytes) return AllocateSlow(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }
  // A node with no references yet.
  Node* NewNode(Kind kind) {
    Node* n = free_nodes_;
    if (n != nullptr) {
      free_nodes_ = n->next_free;
    } else {
      n = static_cast<Node*>(Allocate(sizeof(Node)));
    }
    n->kind = kind;
    n->flags = 0;
    n->size = 0;
    n->capacity = 0;
    n->refs = 0;
    n->i = 0;
    return n;
  }
  void Retain(Node* n) {
    if (n != nullptr) ++n->refs;
  }
  // Drops one reference; a node nothing refers to any more is freed with
  // every descendant that only it referred to.
  void Release(Node* n) {
    if (n != nullptr && --n->refs == 0) FreeTree(n);
  }
  // Frees the content of a node (its blocks; its children are released).
  void ClearContent(Node& n);
  // Puts a node whose content has been taken or freed on the free list.
  void RecycleNode(Node* n) {
    n->kind = Kind::kNull;
    n->next_free = free_nodes_;
    free_nodes_ = n;
  }

  // A link node in this heap standing for `target` of heap `owner`; the
  // target is pinned (kept until its heap goes).
  Node* NewLink(Node* target, std::shared_ptr<Heap> owner);
  // True when this heap keeps `other` alive through its links, directly or
  // through further heaps (then `other` may not link nodes of this heap).
  bool Holds(const Heap* other) const;

  // Bytes taken from the system for this heap (for checks and benchmarks).
  size_t Footprint() const { return allocated_; }

  // A reusable block of at least `bytes`; *granted receives its real size.
  void* AllocateBlock(size_t bytes, size_t* granted);
  void FreeBlock(void* p, size_t bytes);
  // Frees a block of AllocateBlock given at most the size it was granted.
  void FreeClassBlock(void* p, size_t bytes);
  // Frees the member or slot list of a container.
  void FreeList(const Node& n, void* list, size_t entry);
  // Makes sure the next `bytes` of Allocate come from one chunk.
  void Reserve(size_t bytes);

 private:
  void* AllocateSlow(size_t bytes);
  void NewChunk(size_t at_least);
  void FreeTree(Node* n);
  void DropLink(Link* l);

  std::atomic<uint32_t> linked_by_{0};  // link nodes of other heaps that refer to this one
  mutable std::mutex links_mu_;         // guards the list of links_ only
  Link* links_ = nullptr;
  Node* free_nodes_ = nullptr;
  std::vector<void*> chunks_;
  std::vector<void*> full_chunks_;  // of the largest chunk size, returned to a shared pool
  // The first bytes live in the heap itself: a small tree (a request body,
  // a reply) costs one allocation.
  alignas(8) char first_chunk_[1024];
  char* cur_;
  char* end_;
  size_t allocated_ = 0;
  void* free_[40] = {};
};

// Node operations shared by the reader, the writers and SuperValue.

// Empties a node (frees its blocks, releases its children) and gives it a kind.
void ResetNode(Heap& heap, Node& n, Kind kind);
void SetText(Heap& heap, Node& n, std::string_view text, Kind kind = Kind::kText);
// Turns a raw text into a text by decoding its escapes in place.
void DecodeRawText(Node& n);
// Decodes the keys of an object read from text, in place, once.
void DecodeKeys(Node& obj);
// Decodes the escapes of a text in place; returns the new length.
size_t DecodeEscapesInPlace(char* p, size_t len);
// Appends a member (keys must be decoded) and returns its slot; the value
// (may be null) gains a reference.
Member& AppendMember(Heap& heap, Node& obj, std::string_view key, Node* value);
void AppendSlot(Heap& heap, Node& arr, Node* value);
// Puts `value` into a slot of a node of `heap`, releasing what was there.
void Assign(Heap& heap, Node** slot, Node* value);
// Removes the member at position i, releasing its value and key.
void EraseMember(Heap& heap, Node& obj, uint32_t i);
// A copy of a node and everything under it (links followed) in `heap`.
Node* CopyTree(Heap& heap, Node* src);

// The first member with that key; decodes the object's keys when the undecoded
// keys do not hold it (or the name holds a backslash). -1 when absent.
int64_t FindMember(Node& obj, std::string_view key);

// The place a slot of a node of `heap` stands for (links followed).
inline Place Resolve(Heap* heap, Node* n) {
  if (n != nullptr && n->kind == Kind::kLink) return Place{n->link->owner.get(), n->link->target};
  return Place{heap, n};
}

// True when `target` can be reached from `from` within one heap (cycle test
// before a link; links into other heaps cannot lead back, see Holds).
bool Reaches(const Node* from, const Node* target);

}  // namespace gnss::json
