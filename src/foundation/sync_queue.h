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
  mutable std::shared_mutex lock_;
  DLinklist<T> dlist_;  // guarded by lock_
};

}  // namespace gnss
