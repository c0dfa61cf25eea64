/*
 * Builds, edits and frees JSON trees whose nodes, lists and texts are carved out of a heap of
 * their own. Space comes first from the buffer inside the heap, then from growing chunks; freed
 * nodes and blocks go on free lists for reuse, and the chunks leave only when the heap is
 * destroyed. Reference counts decide when a node's content goes, while a link holds another heap
 * alive by shared pointer. Teardown of nodes and of heaps queues work in thread-local lists
 * instead of recursing. Escaped texts and keys are decoded in place, on demand.
 */
#include "data/json_node.h"
#include "foundation/no_destructor.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>

namespace gnss::json {
namespace {

// A free block keeps the pointer to the next free one in its own first bytes, so no block may be
// smaller than a pointer. Smaller requests are raised to this size.
constexpr size_t kMinBlock = 16;
constexpr size_t kFirstChunk = 2048;
constexpr size_t kMaxChunk = 256 * 1024;

// The largest class a block can fill: 24 bytes give bit_width 5, less 1, so class 4 (16 bytes).
// The argument must not be 0; FreeBlock turns away everything below kMinBlock before it asks.
size_t FloorClass(size_t bytes) {
  return std::bit_width(bytes) - 1;
}
// The smallest class that holds the bytes: 24 gives bit_width(23) = 5, so 32 bytes, while exactly
// 16 stays in class 4.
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
    // Stopping early is no error: "41g" gives the unit 0x41 and the count 2, and the decoder
    // advances by that count.
    if (h < 0) break;
    v = (v << 4) | static_cast<uint32_t>(h);
    ++n;
  }
  *unit = v;
  return n;
}

// The caller must have room for the whole sequence, up to four bytes. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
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

// 0 means "no short escape", which is unambiguous because none of the escapes here yields NUL. The
// decoder handles 'u' before it calls this.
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

// SetText leaves an empty text without a block, so the pointer is not used when the size is 0.
std::string_view TextOf(const Node& n) {
  return n.size == 0 ? std::string_view() : std::string_view(n.text, n.size);
}

namespace {

// The storage of heaps (with their shared count) freed on a thread, kept for
// the thread's next trees: a request body or a reply then costs no call into
// the system allocator, whose path for blocks of this size is slow. At most
// kCachedHeapBlocks blocks per thread; the rest go back to the allocator.
constexpr int kCachedHeapBlocks = 8;

struct HeapBlocks {
  void* blocks[kCachedHeapBlocks];
  int count;
  bool closed;  // the thread is ending: blocks go straight back
};
thread_local HeapBlocks t_heap_blocks{};  // trivially destructible, so usable to the end

// Runs when the thread ends. The flag is set before the blocks are freed, so a heap destroyed by a
// later thread-local destructor goes straight to the allocator instead of into a list that nobody
// empties any more.
struct HeapBlocksCloser {
  ~HeapBlocksCloser() {
    t_heap_blocks.closed = true;
    while (t_heap_blocks.count > 0) ::operator delete(t_heap_blocks.blocks[--t_heap_blocks.count]);
  }
};
thread_local HeapBlocksCloser t_heap_blocks_closer;

// Used for one type only (the heap together with its shared count), so all
// cached blocks have one size.
template <class T>
struct CachedHeapAllocator {
  using value_type = T;
  CachedHeapAllocator() = default;
  // allocate_shared rebinds the allocator to its internal type that joins the heap and the count,
  // and needs this conversion for it.
  template <class U>
  CachedHeapAllocator(const CachedHeapAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n == 1 && t_heap_blocks.count > 0) return static_cast<T*>(t_heap_blocks.blocks[--t_heap_blocks.count]);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    (void)&t_heap_blocks_closer;  // made on the thread before the first block is kept
    // A block is kept by the thread that frees it, which need not be the one that allocated it.
    if (n == 1 && !t_heap_blocks.closed && t_heap_blocks.count < kCachedHeapBlocks) {
      t_heap_blocks.blocks[t_heap_blocks.count++] = p;
      return;
    }
    ::operator delete(p);
  }
  // The allocator has no state of its own, so a block from one copy may be freed through another.
  template <class U>
  bool operator==(const CachedHeapAllocator<U>&) const {
    return true;
  }
};

}  // namespace

std::shared_ptr<Heap> Heap::Make() {
  return std::allocate_shared<Heap>(CachedHeapAllocator<Heap>());
}

namespace {

// Heaps whose last link went while another heap was being destroyed: they
// are released by the outermost destruction, one after another, so a long
// chain of trees each linking the previous one never deepens the stack.
thread_local std::vector<std::shared_ptr<Heap>>* t_pending_heaps = nullptr;

// Takes over the pointers in the list. A nested call, made from ~Heap while the loop below resets
// a heap, only queues its owners and returns; the outermost call then works through them, so the
// stack depth stays the same for a chain of any length.
void ReleaseHeaps(std::vector<std::shared_ptr<Heap>>& heaps) {
  if (t_pending_heaps != nullptr) {
    for (auto& h : heaps) t_pending_heaps->push_back(std::move(h));
    return;
  }
  std::vector<std::shared_ptr<Heap>> pending = std::move(heaps);
  t_pending_heaps = &pending;
  while (!pending.empty()) {
    // Moved out and popped before the reset, because the reset may push to this same vector and
    // reallocate it.
    std::shared_ptr<Heap> h = std::move(pending.back());
    pending.pop_back();
    h.reset();
  }
  t_pending_heaps = nullptr;
}

}  // namespace

namespace {

// Full-size chunks of heaps that went, kept for the next heaps: a tree built
// per request then takes memory that is already mapped instead of fresh pages
// from the system. Bounded; thread-safe.
class ChunkPool {
 public:
  static constexpr size_t kMaxKept = 64;  // 16 MiB

  // Null tells NewChunk to fall back on malloc. A kept chunk still holds its old bytes, so nothing
  // may count on zeroed memory.
  void* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.empty()) return nullptr;
    void* c = kept_.back();
    kept_.pop_back();
    return c;
  }
  // Leaves the given list empty. Chunks beyond the bound are freed after the lock is let go, so
  // other threads do not wait for the allocator.
  void Give(std::vector<void*>& chunks) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (!chunks.empty() && kept_.size() < kMaxKept) {
        kept_.push_back(chunks.back());
        chunks.pop_back();
      }
    }
    for (void* c : chunks) std::free(c);
    chunks.clear();
  }

 private:
  std::mutex mu_;
  std::vector<void*> kept_;
};

ChunkPool& Pool() {
  static NoDestructor<ChunkPool> pool;
  return *pool;
}

}  // namespace

// The tree itself is not walked: nodes, lists and texts all lie in the chunks or the inline
// buffer. Only links need work, since they hold other heaps. Those pointers are gathered first and
// released last, after this heap's own memory is gone.
Heap::~Heap() {
  std::vector<std::shared_ptr<Heap>> owners;
  for (Link* l = links_; l != nullptr;) {
    Link* next = l->next;
    // Counted down while the link still holds the owner, which may cease to exist once that
    // pointer is released.
    l->owner->linked_by_.fetch_sub(1, std::memory_order_relaxed);
    owners.push_back(std::move(l->owner));
    delete l;
    l = next;
  }
  for (void* c : chunks_) std::free(c);
  if (!full_chunks_.empty()) Pool().Give(full_chunks_);
  if (!owners.empty()) ReleaseHeaps(owners);
}

// The new link node has no references yet; the caller puts it in a slot. The owner must be the
// heap that holds the target, as the link keeps the target's memory valid through it.
Node* Heap::NewLink(Node* target, std::shared_ptr<Heap> owner) {
  // With the top bit set the count cannot fall to 0 through Release: 2 becomes 0x80000002, and two
  // releases leave 0x80000000. The node thus outlives its own parents for the sake of the link.
  target->refs |= kPinned;
  owner->linked_by_.fetch_add(1, std::memory_order_relaxed);
  auto* l = new Link{target, std::move(owner), nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(links_mu_);
    l->next = links_;
    if (links_ != nullptr) links_->prev = l;
    links_ = l;
  }
  Node* n = NewNode(Kind::kLink);
  n->link = l;
  return n;
}

void Heap::DropLink(Link* l) {
  {
    std::lock_guard<std::mutex> lock(links_mu_);
    if (l->prev != nullptr) {
      l->prev->next = l->next;
    } else {
      links_ = l->next;
    }
    if (l->next != nullptr) l->next->prev = l->prev;
  }
  l->owner->linked_by_.fetch_sub(1, std::memory_order_relaxed);
  // Keeps the other heap alive until this function returns, after the link is unhooked and deleted
  // and the lock released.
  std::shared_ptr<Heap> owner = std::move(l->owner);
  delete l;
  // A heap destroyed here releases its own links through ReleaseHeaps.
}

// Walks the links outward from this heap with a work list, locking one heap at a time. The list
// holds shared pointers, so a heap stays alive between being found and being visited. Asked about
// itself a heap answers false, as it starts out in the seen set.
bool Heap::Holds(const Heap* other) const {
  // Nothing can hold a heap that no link refers to (a new reply, say), so
  // the common case looks at no other heap.
  if (other->linked_by_.load(std::memory_order_relaxed) == 0) return false;
  std::vector<std::shared_ptr<Heap>> todo;
  std::unordered_set<const Heap*> seen{this};
  auto add_links = [&](const Heap& h) {
    std::lock_guard<std::mutex> lock(h.links_mu_);
    for (Link* l = h.links_; l != nullptr; l = l->next) {
      if (seen.insert(l->owner.get()).second) todo.push_back(l->owner);
    }
  };
  add_links(*this);
  while (!todo.empty()) {
    std::shared_ptr<Heap> h = std::move(todo.back());
    todo.pop_back();
    if (h.get() == other) return true;
    add_links(*h);
  }
  return false;
}

// The flag chooses the rounding. Five members of 24 bytes make 120: in a class block the true size
// is 128, and rounding up recovers it. An exact block of 120 must round down to 64, or its next
// user would write past its end.
void Heap::FreeList(const Node& n, void* list, size_t entry) {
  if (n.flags & kClassBlock) {
    FreeClassBlock(list, size_t{n.capacity} * entry);
  } else {
    FreeBlock(list, size_t{n.capacity} * entry);  // an exact block of the reader
  }
}

// Leaves the node's kind and flags for the caller to set. Text without kOwnedBlock is part of the
// input copy and is not freed singly.
void Heap::ClearContent(Node& n) {
  switch (n.kind) {
    case Kind::kText:
    case Kind::kRawText:
    case Kind::kBinary:
      if (n.flags & kOwnedBlock) FreeBlock(n.text, n.capacity);
      break;
    case Kind::kObject:
      for (uint32_t i = 0; i < n.size; ++i) {
        Member& m = n.members[i];
        if (m.key_flags & kKeyOwned) FreeClassBlock(m.key, m.key_len);
        Release(m.value);
      }
      FreeList(n, n.members, sizeof(Member));
      break;
    case Kind::kArray:
      for (uint32_t i = 0; i < n.size; ++i) Release(n.slots[i]);
      FreeList(n, n.slots, sizeof(Node*));
      break;
    case Kind::kLink:
      DropLink(n.link);
      break;
    default:
      break;
  }
  // The union is zeroed too, so no pointer to freed content remains in the node.
  n.size = 0;
  n.capacity = 0;
  n.i = 0;
}

void Heap::FreeTree(Node* root) {
  // Children that reach no references are collected here instead of
  // recursing, so any depth is freed.
  struct Dead {
    Heap* heap;
    Node* node;
  };
  thread_local std::vector<Dead>* t_dead = nullptr;
  if (t_dead != nullptr) {
    t_dead->push_back(Dead{this, root});
    return;
  }
  std::vector<Dead> dead{Dead{this, root}};
  // From here on, the releases made by ClearContent re-enter FreeTree and take the early return
  // above, which feeds this loop.
  t_dead = &dead;
  while (!dead.empty()) {
    Dead d = dead.back();
    dead.pop_back();
    d.heap->ClearContent(*d.node);
    // Must follow ClearContent: the free-list pointer shares the union with the member and slot
    // lists and would overwrite them.
    d.heap->RecycleNode(d.node);
  }
  t_dead = nullptr;
}

// The size follows what the heap already took, so the total doubles: 2048, 2048, 4096, 8192 and so
// on up to 256 KiB. What is left of the current chunk is given up.
void Heap::NewChunk(size_t at_least) {
  size_t size = allocated_ < kFirstChunk ? kFirstChunk : (allocated_ > kMaxChunk ? kMaxChunk : allocated_);
  if (size < at_least) size = at_least;
  // The pool holds chunks of exactly this size, so each fits the next taker. A larger one stays in
  // chunks_ and is freed with the heap.
  if (size == kMaxChunk) {
    void* pooled = Pool().Take();
    if (pooled == nullptr) pooled = std::malloc(size);
    if (pooled == nullptr) throw std::bad_alloc();
    full_chunks_.push_back(pooled);
    allocated_ += size;
    cur_ = static_cast<char*>(pooled);
    end_ = cur_ + size;
    return;
  }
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

// Unlike AllocateSlow, this makes even a large chunk the current one, so that the following
// Allocate calls are served from it.
void Heap::Reserve(size_t bytes) {
  bytes = (bytes + 7) & ~size_t{7};
  if (static_cast<size_t>(end_ - cur_) < bytes) NewChunk(bytes);
}

// Every block on list c has at least 2^c bytes, which is why a reused block can be reported as
// that size. A request of 100 bytes is class 7 and is granted 128.
void* Heap::AllocateBlock(size_t bytes, size_t* granted) {
  if (bytes < kMinBlock) bytes = kMinBlock;
  size_t c = CeilClass(bytes);
  if (c < std::size(free_) && free_[c] != nullptr) {
    void* p = free_[c];
    // Pops the list: the first bytes of the free block hold the next one.
    std::memcpy(&free_[c], p, sizeof(void*));
    *granted = size_t{1} << c;
    return p;
  }
  // Blocks up to 1 MiB take their whole class, so a freed block serves the
  // next request of the same class.
  *granted = c <= 20 ? size_t{1} << c : (bytes + 7) & ~size_t{7};
  return Allocate(*granted);
}

// Rounding up is right only for blocks from AllocateBlock. The size may be a little below the
// grant, such as a key's length: a 20-byte key was granted 32, and 20 rounds up to 32 again.
void Heap::FreeClassBlock(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMinBlock) bytes = kMinBlock;
  size_t c = CeilClass(bytes);
  if (c > 20) return FreeBlock(p, bytes);  // granted its exact size
  std::memcpy(p, &free_[c], sizeof(void*));
  free_[c] = p;
}

// Rounds down, so the block is never listed as larger than it is: one of 1.5 MiB goes on the 1 MiB
// list. Blocks under 16 bytes are left unused until the heap goes.
void Heap::FreeBlock(void* p, size_t bytes) {
  if (p == nullptr || bytes < kMinBlock) return;
  size_t c = FloorClass(bytes);
  if (c >= std::size(free_)) return;
  std::memcpy(p, &free_[c], sizeof(void*));
  free_[c] = p;
}

void ResetNode(Heap& heap, Node& n, Kind kind) {
  heap.ClearContent(n);
  n.kind = kind;
  n.flags = 0;
}

// The node always gets bytes of its own. Flags other than kOwnedBlock are dropped, so a caller
// storing raw text with escapes has to set kHasEscape afterwards, as CopyTree does.
void SetText(Heap& heap, Node& n, std::string_view text, Kind kind) {
  if (text.size() > UINT32_MAX) throw std::length_error("text too long for a JSON node");
  if ((n.kind == Kind::kText || n.kind == Kind::kRawText || n.kind == Kind::kBinary) && (n.flags & kOwnedBlock) &&
      n.capacity >= text.size()) {
    // The new text may be a part of the node's present text, so the ranges can overlap.
    if (!text.empty()) std::memmove(n.text, text.data(), text.size());
    n.kind = kind;
    n.flags = kOwnedBlock;
    n.size = static_cast<uint32_t>(text.size());
    return;
  }
  char* p = nullptr;
  size_t granted = 0;
  if (!text.empty()) {
    p = static_cast<char*>(heap.AllocateBlock(text.size(), &granted));
    // Copied before ResetNode frees the old content, because the text may be a view into it and a
    // freed block has its first bytes overwritten.
    std::memcpy(p, text.data(), text.size());
  }
  ResetNode(heap, n, kind);
  n.text = p;
  n.size = static_cast<uint32_t>(text.size());
  if (p != nullptr) {
    n.flags = kOwnedBlock;
    // A text of 4294967295 bytes is granted 2^32, which would wrap to a capacity of 0 without the
    // cap.
    n.capacity = static_cast<uint32_t>(granted > UINT32_MAX ? UINT32_MAX : granted);
  }
}

// Reads at r and writes at w in the same buffer; w never passes r, so unread bytes are not
// overwritten. Everything before the first backslash is already in place, and a text without one
// is not written to.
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
        // The replacement character stands unless a proper low half follows. A second escape that
        // does not fit is not consumed here; the next round decodes it by itself.
        cp = 0xFFFD;
        if (r + 1 < len && p[r] == '\\' && p[r + 1] == 'u') {
          uint32_t low;
          size_t d2 = ReadHex4(p + r + 2, len - r - 2, &low);
          if (d2 == 4 && low >= 0xDC00 && low <= 0xDFFF) {
            // Joins the halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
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

// The change of kind makes a second call do nothing. That matters, since decoding twice would turn
// an escaped backslash followed by n into a line break. The capacity stays, so an owned block is
// still freed at its full size.
void DecodeRawText(Node& n) {
  if (n.kind != Kind::kRawText) return;
  if (n.flags & kHasEscape) n.size = static_cast<uint32_t>(DecodeEscapesInPlace(n.text, n.size));
  n.kind = Kind::kText;
  n.flags &= kOwnedBlock;
}

// Clearing the flags keeps a key from being decoded twice. Key pointers stay the same, but lengths
// may shrink.
void DecodeKeys(Node& obj) {
  if (!(obj.flags & kRawKeys)) return;
  for (uint32_t i = 0; i < obj.size; ++i) {
    Member& m = obj.members[i];
    if (m.key_flags & kKeyEscaped) {
      m.key_len = static_cast<uint32_t>(DecodeEscapesInPlace(m.key, m.key_len));
      m.key_flags &= ~kKeyEscaped;
    }
  }
  obj.flags &= static_cast<uint8_t>(~kRawKeys);
}

namespace {

// Compares bytes in list order and gives the lowest matching index. The length is tested first,
// and an empty key skips memcmp, as its pointer may be null.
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
    // A name without a backslash can equal an undecoded key only if that key has no escapes, so a
    // hit is valid as it stands. A name with a backslash could match the raw spelling of a
    // different key, so it waits for the decoding.
    if (key.find('\\') == std::string_view::npos) {
      int64_t i = ScanMembers(obj, key);
      if (i >= 0) return i;
    }
    DecodeKeys(obj);
  }
  return ScanMembers(obj, key);
}

// The returned reference holds until the list next grows or loses a member. Capacity comes from
// the grant: 4 members need 96 bytes, get 128 and so make 5; the next step asks for 10, or 240
// bytes, and gets 256.
Member& AppendMember(Heap& heap, Node& obj, std::string_view key, Node* value) {
  if (obj.size == obj.capacity) {
    size_t want = obj.capacity < 4 ? 4 : size_t{obj.capacity} * 2;
    size_t granted;
    auto* grown = static_cast<Member*>(heap.AllocateBlock(want * sizeof(Member), &granted));
    if (obj.size > 0) std::memcpy(grown, obj.members, obj.size * sizeof(Member));
    // Must come before the capacity and kClassBlock change, as both describe the old list here.
    heap.FreeList(obj, obj.members, sizeof(Member));
    obj.members = grown;
    obj.capacity = static_cast<uint32_t>(granted / sizeof(Member));
    obj.flags |= kClassBlock;
  }
  if (key.size() > UINT32_MAX) throw std::length_error("key too long for a JSON node");
  char* k = nullptr;
  uint32_t flags = 0;
  if (!key.empty()) {
    size_t granted;
    k = static_cast<char*>(heap.AllocateBlock(key.size(), &granted));
    std::memcpy(k, key.data(), key.size());
    flags = kKeyOwned;
  }
  // Counted only after the allocations, which may throw, so a failed append leaves the value's
  // count as it was.
  heap.Retain(value);
  Member& m = obj.members[obj.size++];
  m.key = k;
  m.key_len = static_cast<uint32_t>(key.size());
  m.key_flags = flags;
  m.value = value;
  return m;
}

// Grows as AppendMember does, but slots of 8 bytes fill their class exactly: 4, 8, 16. A null
// value is stored as an empty slot.
void AppendSlot(Heap& heap, Node& arr, Node* value) {
  if (arr.size == arr.capacity) {
    size_t want = arr.capacity < 4 ? 4 : size_t{arr.capacity} * 2;
    size_t granted;
    auto* grown = static_cast<Node**>(heap.AllocateBlock(want * sizeof(Node*), &granted));
    if (arr.size > 0) std::memcpy(grown, arr.slots, arr.size * sizeof(Node*));
    heap.FreeList(arr, arr.slots, sizeof(Node*));
    arr.slots = grown;
    arr.capacity = static_cast<uint32_t>(granted / sizeof(Node*));
    arr.flags |= kClassBlock;
  }
  heap.Retain(value);
  arr.slots[arr.size++] = value;
}

// A null value empties the slot. Putting the same node in again returns early and leaves its count
// alone.
void Assign(Heap& heap, Node** slot, Node* value) {
  Node* old = *slot;
  if (old == value) return;
  heap.Retain(value);  // first, in case the old node holds the new one
  *slot = value;
  heap.Release(old);
}

void EraseMember(Heap& heap, Node& obj, uint32_t i) {
  if (i >= obj.size) return;
  // Copied out because the move overwrites the entry. The key and value are released only once the
  // list is whole again.
  Member m = obj.members[i];
  std::memmove(obj.members + i, obj.members + i + 1, (obj.size - i - 1) * sizeof(Member));
  --obj.size;
  if (m.key_flags & kKeyOwned) heap.FreeClassBlock(m.key, m.key_len);
  heap.Release(m.value);
}

// Works from a list of pairs, so depth costs no stack: each child is first added as an empty node
// and filled in a later round. A node with two parents is copied twice. The source must not be
// null, and the root comes back with no references.
Node* CopyTree(Heap& heap, Node* src) {
  struct Step {
    Node* from;
    Node* to;
  };
  Node* root = heap.NewNode(Kind::kNull);
  std::vector<Step> todo{{src, root}};
  while (!todo.empty()) {
    Step s = todo.back();
    todo.pop_back();
    Node* from = Target(s.from);
    Node* to = s.to;
    switch (from->kind) {
      case Kind::kObject:
        to->kind = Kind::kObject;
        for (uint32_t i = 0; i < from->size; ++i) {
          const Member& m = from->members[i];
          Node* c = m.value == nullptr ? nullptr : heap.NewNode(Kind::kNull);
          Member& copy = AppendMember(heap, *to, std::string_view(m.key, m.key_len), c);
          // The key bytes were copied undecoded, so the mark goes with them and the later decoding
          // still finds them; kKeyOwned from AppendMember stays set.
          copy.key_flags |= m.key_flags & kKeyEscaped;
          if (c != nullptr) todo.push_back(Step{m.value, c});
        }
        to->flags |= from->flags & kRawKeys;
        break;
      case Kind::kArray:
        to->kind = Kind::kArray;
        for (uint32_t i = 0; i < from->size; ++i) {
          Node* c = from->slots[i] == nullptr ? nullptr : heap.NewNode(Kind::kNull);
          AppendSlot(heap, *to, c);
          if (c != nullptr) todo.push_back(Step{from->slots[i], c});
        }
        break;
      case Kind::kText:
      case Kind::kRawText:
      case Kind::kBinary:
        SetText(heap, *to, TextOf(*from), from->kind);
        // Set after SetText, which clears the flags.
        to->flags |= from->flags & kHasEscape;
        break;
      default:
        to->kind = from->kind;
        // Copies the whole 8-byte union, and with it a float, a double or a date as well as an
        // integer.
        to->i = from->i;
        break;
    }
  }
  return root;
}

// A node reaches itself, so putting a container into itself is found too. Link nodes are compared
// but not entered.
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
      // The seen set lets a container with several parents be searched just once.
      if ((c->kind == Kind::kObject || c->kind == Kind::kArray) && seen.insert(c).second) todo.push_back(c);
    }
  }
  return false;
}

}  // namespace gnss::json
