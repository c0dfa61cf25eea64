// A first-in first-out queue on a DLinklist with pool nodes. Thread-safe.
//
// Pushes never take the lock: each links its node onto an arrival stack with
// one swap, so many pushers do not queue behind each other (a locked push was
// the busiest point of the queue under load). Takers hold the lock; when
// the list is empty they move the whole arrival stack into it, oldest first,
// so values come out in the order their pushes took effect. Count reads a
// counter, so nothing needs a shared (reader) side of the lock any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/dlinklist.h"

namespace gnss {

template <class T>
class SyncQueue {
 public:
  SyncQueue() = default;
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;
  ~SyncQueue() {
    for (DLinkNodeBase* node = arrivals_.load(); node != nullptr;) {
      DLinkNodeBase* older = node->next;
      release2Pool(static_cast<DLinkNode<T>*>(node));
      node = older;
    }
  }

  void Push(T value) {
    reserved_.fetch_add(1);
    Link(std::move(value));
  }

  // Appends the value unless `limit` values wait (a place is reserved before
  // the value is linked, so pushes at the same time never pass the limit
  // together). Returns the number waiting after the push, or -1 when refused.
  int32_t PushBelow(T value, int64_t limit) {
    int32_t waiting = reserved_.fetch_add(1) + 1;
    if (waiting > limit) {
      reserved_.fetch_sub(1);
      return -1;
    }
    Link(std::move(value));
    return waiting;
  }

  // Holds n places below `limit` for values pushed later with PushReserved:
  // a caller whose values must be queued all or none reserves them first.
  // False, holding nothing, when they do not fit. Held places count as
  // waiting until they are pushed or given back with Unreserve.
  bool Reserve(int32_t n, int64_t limit) {
    if (n <= 0) return true;
    if (reserved_.fetch_add(n) + static_cast<int64_t>(n) > limit) {
      reserved_.fetch_sub(n);
      return false;
    }
    return true;
  }
  // Appends a value into a place held by Reserve; never refused.
  void PushReserved(T value) { Link(std::move(value)); }
  void Unreserve(int32_t n) {
    if (n > 0) reserved_.fetch_sub(n);
  }

  // Hands up to n values, first to last, to take (value) → go on; stops after
  // the value on which take returns false. Values are taken off in runs under
  // one lock each; the rest of a run that was stopped (or whose take
  // raised a fault) goes back to the front in its order. Returns the number
  // handed out.
  template <class Take>
  int32_t PopEach(int32_t n, Take&& take) {
    constexpr int32_t kRun = 64;
    DLinkNode<T>* run[kRun];
    int32_t handed = 0;
    while (handed < n) {
      int32_t got = 0;
      {
        std::lock_guard lock(lock_);
        while (got < kRun && handed + got < n) {
          DLinkNode<T>* node = TakeFirst();
          if (node == nullptr) break;
          run[got++] = node;
        }
      }
      if (got == 0) break;
      for (int32_t i = 0; i < got; ++i) {
        ++handed;
        T value(std::move(run[i]->Value));
        release2Pool(run[i]);
        bool go_on;
        try {
          go_on = take(value);
        } catch (...) {
          PutBack(run, i + 1, got);  // a fault loses only the value it was raised on
          throw;
        }
        if (!go_on) {
          PutBack(run, i + 1, got);
          return handed;
        }
      }
    }
    return handed;
  }

  // The first value, or none when the queue is empty.
  std::optional<T> Pop() {
    DLinkNode<T>* node;
    {
      std::lock_guard lock(lock_);
      node = TakeFirst();
    }
    if (node == nullptr) return std::nullopt;
    std::optional<T> value(std::move(node->Value));
    release2Pool(node);
    return value;
  }

  // Values pushed and not yet taken (those being linked included).
  int32_t Count() const { return reserved_.load(); }

 private:
  void Link(T value) {
    DLinkNode<T>* node = NewDlinknodeFromPool<T>();
    node->Value = std::move(value);
    DLinkNodeBase* head = arrivals_.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!arrivals_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  }

  // Under the lock: the first node, unlinked; null when none. A node
  // counted but not linked yet is not there: its pusher is between the steps.
  DLinkNode<T>* TakeFirst() {
    if (dlist_.Empty()) {
      DLinkNodeBase* newest = arrivals_.exchange(nullptr, std::memory_order_acquire);
      DLinkNodeBase* oldest_first = nullptr;
      while (newest != nullptr) {
        DLinkNodeBase* older = newest->next;
        newest->next = oldest_first;
        oldest_first = newest;
        newest = older;
      }
      while (oldest_first != nullptr) {
        DLinkNodeBase* next = oldest_first->next;
        oldest_first->next = nullptr;
        dlist_.Append(static_cast<DLinkNode<T>*>(oldest_first));
        oldest_first = next;
      }
    }
    DLinkNode<T>* node = dlist_.RemoveFirst();
    if (node != nullptr) reserved_.fetch_sub(1);
    return node;
  }

  // Links run[from..to) back at the front, in their order.
  void PutBack(DLinkNode<T>** run, int32_t from, int32_t to) {
    if (from >= to) return;
    std::lock_guard lock(lock_);
    for (int32_t j = to - 1; j >= from; --j) {
      dlist_.Prepend(run[j]);
      reserved_.fetch_add(1);
    }
  }

  std::mutex lock_;                                // held by takers
  DLinklist<T> dlist_;                             // guarded by lock_: the oldest values
  std::atomic<DLinkNodeBase*> arrivals_{nullptr};  // pushed since, newest first, linked by next
  std::atomic<int32_t> reserved_{0};
};

}  // namespace gnss
