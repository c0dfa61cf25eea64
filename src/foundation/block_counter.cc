/*
 * Hands out a limited number of tokens and keeps a record of each holder for listing. A token
 * leaves through BeginUse2 and comes back through EndUse, which passes it to the oldest waiter or
 * adds it to the free count. That count, the waiter queue and the holder map change only under one
 * mutex. The counter must outlive its tokens, which point back to it.
 */
#include "foundation/block_counter.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/format.h"
#include "foundation/object_dna.h"
#include "foundation/time_helpers.h"

namespace gnss {

BlockToken& BlockToken::operator=(BlockToken&& other) noexcept {
  if (this != &other) {
    // The token held so far goes back first, or it would stay taken for good. The right side
    // already has its own by then, so assigning from BeginUse2 briefly needs two.
    EndUse();
    owner_ = other.owner_;
    id_ = other.id_;
    other.owner_ = nullptr;
  }
  return *this;
}

void BlockToken::EndUse() {
  if (owner_ == nullptr) return;
  BlockCounter* owner = owner_;
  // Cleared before the call, so a second EndUse or the destructor finds nothing to return.
  owner_ = nullptr;
  owner->EndUse(id_);
}

void BlockToken::SetDebugInfo(std::string info) {
  if (owner_ != nullptr) owner_->SetDebugInfo(id_, std::move(info));
}

// A negative max counts as 0, and then every BeginUse2 waits, since no token exists to come back.
BlockCounter::BlockCounter(int32_t max) : max_(std::max<int32_t>(max, 0)), free_(max_) {}

std::unique_ptr<BlockCounter> NewBlockCounter(int32_t max) {
  return std::make_unique<BlockCounter>(max);
}

BlockToken BlockCounter::BeginUse2() {
  // The stack is taken before the wait so the listing shows where the holder came from.
  BlockItem item;
  // Skips the frame of BeginUse2, so the listing starts at its caller.
  item.callstack = CallStack::Capture(1);
  item.owner = this;
  item.id = NewObjectDNA64();

  std::unique_lock lock(mu_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
  } else {
    // A returned token goes straight to the oldest waiter, so a newcomer never
    // overtakes someone who is already waiting.
    Waiter self;
    waiters_.push_back(&self);
    self.cv.wait(lock, [&] { return self.granted; });
  }
  // Read after the wait, so the listed time covers holding only.
  item.beginT = Time::Now();
  uint64_t id = item.id;
  blockMap_.emplace(id, std::move(item));
  return BlockToken(this, id);
}

void BlockCounter::EndUse(uint64_t id) {
  std::lock_guard lock(mu_);
  // An unknown id frees nothing, which keeps free_ from rising above max_.
  if (blockMap_.erase(id) == 0) return;
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // Notified under the lock: the Waiter lives on the waiting thread's stack and can't go away
    // until that thread gets mu_ back.
    next->cv.notify_one();
  } else {
    ++free_;
  }
}

void BlockCounter::SetDebugInfo(uint64_t id, std::string info) {
  std::lock_guard lock(mu_);
  auto it = blockMap_.find(id);
  if (it != blockMap_.end()) it->second.DebugInfo = std::move(info);
}

int32_t BlockCounter::UseCnt() const {
  std::lock_guard lock(mu_);
  // A handover leaves free_ alone: with max 2, both taken and one waiter, a return keeps this at
  // 2, even before the waiter has entered itself in blockMap_.
  return max_ - free_;
}

int32_t BlockCounter::WaitCnt() const {
  std::lock_guard lock(mu_);
  return static_cast<int32_t>(waiters_.size());
}

std::string BlockCounter::String() const {
  std::vector<BlockItem> holders;
  int32_t used;
  {
    std::lock_guard lock(mu_);
    used = max_ - free_;
    holders.reserve(blockMap_.size());
    for (const auto& [id, item] : blockMap_) holders.push_back(item);
  }
  // Stack texts are looked up outside the lock: holders never wait for a listing.
  std::stable_sort(holders.begin(), holders.end(),
                   [](const BlockItem& a, const BlockItem& b) { return a.beginT.Before(b.beginT); });
  std::string out = Sprintf("max:%d, block cnt:%d\r\n", max_, used);
  for (const BlockItem& h : holders) {
    out += Sprintf("id:%d, start block time:%s, debuginfo:%s, callstack:\r\n%s\r\n\r\n", h.id,
                   DateTimeString2(h.beginT), h.DebugInfo, h.callstack.ToString());
  }
  return out;
}

}  // namespace gnss
