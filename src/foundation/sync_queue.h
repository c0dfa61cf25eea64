// A locked first-in first-out queue on a DLinklist with pool nodes: pushes and
// pops take the write lock, Count the read lock. Thread-safe.
#pragma once

#include <optional>
#include <shared_mutex>
#include <utility>

#include "foundation/dlinklist.h"

namespace gnss {

template <class T>
class SyncQueue {
 public:
  void Push(T value) {
    // The node is filled before the lock so the lock covers only the linking.
    DLinkNode<T>* node = NewDlinknodeFromPool<T>();
    node->Value = std::move(value);
    std::unique_lock lock(lock_);
    dlist_.Append(node);
  }

  // Appends the value unless `limit` values wait; the checking and the
  // linking are one step under the write lock. Returns the number waiting
  // after the push, or -1 when refused.
  int32_t PushBelow(T value, int64_t limit) {
    DLinkNode<T>* node = NewDlinknodeFromPool<T>();
    node->Value = std::move(value);
    int32_t waiting = -1;
    {
      std::unique_lock lock(lock_);
      if (dlist_.cnt() < limit) {
        dlist_.Append(node);
        waiting = dlist_.cnt();
      }
    }
    if (waiting < 0) release2Pool(node);
    return waiting;
  }

  // Hands up to n values, first to last, to take (value) → go on; stops after
  // the value on which take returns false. Values are taken off in runs under
  // one write lock each; the rest of a run that was stopped goes back to the
  // front in its order. Returns the number handed out.
  template <class Take>
  int32_t PopEach(int32_t n, Take&& take) {
    constexpr int32_t kRun = 64;
    DLinkNode<T>* run[kRun];
    int32_t handed = 0;
    while (handed < n) {
      int32_t got = 0;
      {
        std::unique_lock lock(lock_);
        while (got < kRun && handed + got < n) {
          DLinkNode<T>* node = dlist_.RemoveFirst();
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
      std::unique_lock lock(lock_);
      node = dlist_.RemoveFirst();
    }
    if (node == nullptr) return std::nullopt;
    std::optional<T> value(std::move(node->Value));
    release2Pool(node);
    return value;
  }

  int32_t Count() const {
    std::shared_lock lock(lock_);
    return dlist_.cnt();
  }

 private:
  // Links run[from..to) back at the front, in their order.
  void PutBack(DLinkNode<T>** run, int32_t from, int32_t to) {
    if (from >= to) return;
    std::unique_lock lock(lock_);
    for (int32_t j = to - 1; j >= from; --j) dlist_.Prepend(run[j]);
  }

  mutable std::shared_mutex lock_;
  DLinklist<T> dlist_;  // guarded by lock_
};

}  // namespace gnss
