// What one event loop keeps of the objects its connections are done with (an
// HTTP/1.1 exchange with the room of its texts), for their next requests:
// bounded in number and in bytes, and given back turn by turn once no
// request needs them, so a burst leaves nothing behind for good. One loop,
// run by one thread at a time: no lock; only kept() may be read elsewhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace gnss {

template <class T>
class LoopPool {
 public:
  // At most `most` objects and `most_room` bytes of them.
  LoopPool(std::size_t most, std::size_t most_room) : most_(most), most_room_(most_room) {}

  // A kept object, the last one kept first; nullptr when none is.
  std::shared_ptr<T> Take() {
    if (kept_.empty()) return nullptr;
    std::shared_ptr<T> item = std::move(kept_.back().item);
    room_ -= kept_.back().room;
    kept_.pop_back();
    low_ = std::min(low_, kept_.size());
    Publish();
    return item;
  }

  // Keeps the object, which holds room bytes, unless the pool is full by
  // number or bytes; then it is freed here.
  void Keep(std::shared_ptr<T> item, std::size_t room) {
    if (kept_.size() >= most_ || room > most_room_ - room_) return;
    kept_.push_back(Entry{std::move(item), room});
    room_ += room;
    Publish();
  }

  // One turn of the give-back: frees the objects that stayed kept through
  // the whole turn since the last one (no Take reached them: the fewest kept
  // at any time since are the oldest), and returns how many.
  std::size_t GiveBackIdle() {
    const std::size_t idle = std::min(low_, kept_.size());
    for (std::size_t i = 0; i < idle; ++i) room_ -= kept_[i].room;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(idle));
    low_ = kept_.size();
    Publish();
    return idle;
  }

  bool empty() const { return kept_.empty(); }
  std::size_t room() const { return room_; }
  // The number kept now, from any thread (a moment's view).
  std::size_t kept() const { return kept_count_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::shared_ptr<T> item;
    std::size_t room;
  };
  void Publish() { kept_count_.store(kept_.size(), std::memory_order_relaxed); }

  const std::size_t most_;
  const std::size_t most_room_;
  std::vector<Entry> kept_;  // the oldest first
  std::size_t room_ = 0;
  std::size_t low_ = 0;  // the fewest kept since the last turn
  std::atomic<std::size_t> kept_count_{0};
};

}  // namespace gnss
