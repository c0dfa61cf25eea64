// Doubly linked lists between two fixed sentinel nodes, with payload nodes
// recycled through one process-wide pool per payload type. A list has no lock
// of its own (its owner serialises access); the node pools are thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/no_destructor.h"

namespace gnss {

class DLinklistBase;

// The links of a node; payload nodes are DLinkNode<T>.
struct DLinkNodeBase {
  static constexpr uint8_t kHeadTag = 255;
  static constexpr uint8_t kTailTag = 254;
  static constexpr int32_t kNotPooled = 0;  // the sentinels
  static constexpr int32_t kInUse = 1;      // taken from the pool
  static constexpr int32_t kInPool = 2;     // handed back

  uint8_t tag = 0;
  DLinklistBase* owner = nullptr;  // the list the node was appended to
  DLinkNodeBase* pre = nullptr;    // both empty while the node is not linked
  DLinkNodeBase* next = nullptr;
  std::atomic<int32_t> poolflag{kNotPooled};
};

template <class T>
struct DLinkNode : DLinkNodeBase {
  T Value{};
};

// The untyped list operations. Not copyable or movable: the sentinels' addresses
// are linked into the nodes.
class DLinklistBase {
 public:
  DLinklistBase();
  DLinklistBase(const DLinklistBase&) = delete;
  DLinklistBase& operator=(const DLinklistBase&) = delete;

  int32_t cnt() const { return cnt_; }
  bool Empty() const { return cnt_ == 0; }

  const DLinkNodeBase& fixedHead() const { return head_; }
  const DLinkNodeBase& fixedTail() const { return tail_; }

  // Links the node before the tail sentinel.
  void AppendNode(DLinkNodeBase* node);
  // Links the node after the head sentinel.
  void PrependNode(DLinkNodeBase* node);
  // False, changing nothing, when the list is empty, the node is not linked or
  // belongs to another list.
  bool RemoveNode(DLinkNodeBase* node);
  // The first node, unlinked; null when the list is empty.
  DLinkNodeBase* RemoveFirstNode();
  DLinkNodeBase* FirstNode() const { return cnt_ == 0 ? nullptr : head_.next; }

  // Visits the nodes from first to last; the visitor returns whether to go on
  // and may set the removal flag, whereupon the node is unlinked and handed to
  // on_removed (when given). Returns the index at which the visitor stopped,
  // else the number of nodes visited.
  int RangeNodes(const std::function<bool(int index, DLinkNodeBase* node, bool& remove)>& visitor,
                 const std::function<void(DLinkNodeBase* node)>& on_removed);

 protected:
  ~DLinklistBase() = default;

 private:
  DLinkNodeBase head_;
  DLinkNodeBase tail_;
  int32_t cnt_ = 0;
};

// The process-wide pool of free nodes of one payload type. A node's memory is
// never given back, so a release of a node already released finds a pooled
// node and is ignored whatever has happened since; a released node drops its
// payload at once, so what stays pinned is the bare nodes of the largest burst.
//
// Nodes are made in slabs of about 16 KiB, not one at a time: made one by one
// during a burst, each sat between the burst's short-lived blocks in its
// thread's arena and kept its page resident for good (a burst of 1,000
// connections left 24,000 nodes, 1.9 MiB, holding 39 MiB of pages the
// allocator could not give back). Packed, they hold only their own pages.
//
// Each thread keeps a few free nodes of its own and trades them with the
// shared free list in batches, so a post and the run of a task do not both
// queue on one process-wide lock: with many posters and workers that lock was
// the busiest point of the pools.
template <class T>
class DLinkNodePool {
 public:
  static DLinkNodePool& Instance() {
    // Never destroyed: threads that outlive static destruction still return nodes.
    static NoDestructor<DLinkNodePool> pool;
    return *pool;
  }

  DLinkNode<T>* Take() {
    DLinkNode<T>* node = nullptr;
    if (LocalCache* cache = Local()) {
      if (cache->nodes.empty()) {
        std::lock_guard lock(mu_);
        size_t n = std::min(kBatch, free_.size());
        cache->nodes.insert(cache->nodes.end(), free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
        free_.resize(free_.size() - n);
        cache->count.store(cache->nodes.size(), std::memory_order_relaxed);
      }
      if (!cache->nodes.empty()) {
        node = cache->nodes.back();
        cache->nodes.pop_back();
        cache->count.store(cache->nodes.size(), std::memory_order_relaxed);
      }
    } else {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        node = free_.back();
        free_.pop_back();
      }
    }
    if (node == nullptr) node = TakeUnused();
    node->poolflag.store(DLinkNodeBase::kInUse, std::memory_order_relaxed);
    return node;
  }

  // Hands the node back once: only the release that moves it from in use to
  // pooled counts, so a second release and a sentinel are ignored.
  bool Release(DLinkNode<T>* node) {
    if (node == nullptr) return false;
    int32_t in_use = DLinkNodeBase::kInUse;
    if (!node->poolflag.compare_exchange_strong(in_use, DLinkNodeBase::kInPool, std::memory_order_acq_rel)) {
      return false;
    }
    node->Value = T{};
    node->owner = nullptr;
    node->pre = node->next = nullptr;
    if (LocalCache* cache = Local()) {
      cache->nodes.push_back(node);
      if (cache->nodes.size() > kLocalMax) {
        // The oldest half goes to the shared list; the newest stay at hand.
        std::lock_guard lock(mu_);
        free_.insert(free_.end(), cache->nodes.begin(), cache->nodes.begin() + kBatch);
        cache->nodes.erase(cache->nodes.begin(), cache->nodes.begin() + kBatch);
      }
      cache->count.store(cache->nodes.size(), std::memory_order_relaxed);
      return true;
    }
    std::lock_guard lock(mu_);
    free_.push_back(node);
    return true;
  }

  // Nodes handed back and free, those kept by threads included (not the
  // slabs' nodes that were never handed out).
  size_t FreeCount() const {
    std::lock_guard lock(mu_);
    size_t n = free_.size();
    for (const LocalCache* cache : caches_) n += cache->count.load(std::memory_order_relaxed);
    return n;
  }

 private:
  static constexpr size_t kBatch = 32;
  static constexpr size_t kLocalMax = 2 * kBatch;
  static constexpr size_t kSlabNodes = std::max<size_t>(1, (16 * 1024) / sizeof(DLinkNode<T>));

  // A node never handed out yet, from the last slab or a new one.
  DLinkNode<T>* TakeUnused() {
    std::lock_guard lock(mu_);
    if (unused_.empty()) {
      // The pool's from here on, never freed, like the nodes themselves.
      DLinkNode<T>* slab = std::make_unique<DLinkNode<T>[]>(kSlabNodes).release();
      unused_.reserve(kSlabNodes);
      for (size_t i = kSlabNodes; i-- > 0;) {
        slab[i].poolflag.store(DLinkNodeBase::kInPool, std::memory_order_relaxed);
        unused_.push_back(&slab[i]);
      }
    }
    DLinkNode<T>* node = unused_.back();  // the slab's nodes in address order
    unused_.pop_back();
    return node;
  }

  // One thread's free nodes; they go back to the shared list when the thread ends.
  struct LocalCache {
    explicit LocalCache(DLinkNodePool& owner) : pool(owner) {
      nodes.reserve(kLocalMax + 1);
      std::lock_guard lock(pool.mu_);
      pool.caches_.push_back(this);
    }
    ~LocalCache() {
      std::lock_guard lock(pool.mu_);
      pool.free_.insert(pool.free_.end(), nodes.begin(), nodes.end());
      std::erase(pool.caches_, this);
      LocalState() = kGone;
    }
    DLinkNodePool& pool;
    std::vector<DLinkNode<T>*> nodes;  // used by its thread only
    std::atomic<size_t> count{0};      // nodes.size(), for FreeCount
  };

  static constexpr int kUnset = 0, kLive = 1, kGone = 2;
  static int& LocalState() {
    thread_local int state = kUnset;  // trivially destroyed, so readable while the thread ends
    return state;
  }
  // This thread's cache; null once it is gone (a node released by a
  // thread-local destructor after it goes straight to the shared list).
  LocalCache* Local() {
    int& state = LocalState();
    if (state == kGone) return nullptr;
    thread_local LocalCache cache(*this);
    state = kLive;
    return &cache;
  }

  mutable std::mutex mu_;
  std::vector<DLinkNode<T>*> free_;    // guarded by mu_
  std::vector<DLinkNode<T>*> unused_;  // guarded by mu_; the last slab's nodes never handed out
  std::vector<LocalCache*> caches_;    // guarded by mu_
};

template <class T>
DLinkNode<T>* NewDlinknodeFromPool() {
  return DLinkNodePool<T>::Instance().Take();
}

template <class T>
bool release2Pool(DLinkNode<T>* node) {
  return DLinkNodePool<T>::Instance().Release(node);
}

// A list of pool nodes carrying T. The list owns the nodes linked into it and
// returns them to the pool when it is destroyed; a node that was removed belongs
// to whoever removed it until it is released.
template <class T>
class DLinklist : public DLinklistBase {
 public:
  DLinklist() = default;
  ~DLinklist() {
    while (DLinkNode<T>* node = RemoveFirst()) release2Pool(node);
  }

  void Append(DLinkNode<T>* node) { AppendNode(node); }
  void Prepend(DLinkNode<T>* node) { PrependNode(node); }
  bool Remove(DLinkNode<T>* node) { return RemoveNode(node); }
  DLinkNode<T>* RemoveFirst() { return static_cast<DLinkNode<T>*>(RemoveFirstNode()); }
  DLinkNode<T>* First() const { return static_cast<DLinkNode<T>*>(FirstNode()); }

  // A pool node carrying the value, appended.
  void AppendValue(T value) {
    DLinkNode<T>* node = NewDlinknodeFromPool<T>();
    node->Value = std::move(value);
    Append(node);
  }

  // Visitor (index, payload, remove flag) → go on. A node marked for removal is
  // unlinked before on_removed sees it; without on_removed it goes back to the pool.
  int RangeEx(const std::function<bool(int index, T& value, bool& remove)>& visitor,
              const std::function<void(DLinkNode<T>* node)>& on_removed = nullptr) {
    return RangeNodes([&](int index, DLinkNodeBase* node,
                          bool& remove) { return visitor(index, static_cast<DLinkNode<T>*>(node)->Value, remove); },
                      [&](DLinkNodeBase* node) {
                        auto* typed = static_cast<DLinkNode<T>*>(node);
                        if (on_removed) {
                          on_removed(typed);
                        } else {
                          release2Pool(typed);
                        }
                      });
  }
};

}  // namespace gnss
