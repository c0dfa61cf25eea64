// A counting semaphore that remembers each current holder: its id, the call
// stack and time at which it took its token, and a debug text of its own
// (DBConnBlock, the limit of open database connections, is one). Waiters are
// served in the order in which they began to wait. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/call_stack.h"
#include "foundation/time_value.h"

namespace gnss {

class BlockCounter;

// One holder of one token, as String lists it.
struct BlockItem {
  uint64_t id = 0;
  CallStack callstack;  // turned into text only when listed
  Time beginT;          // local time at which the token was taken
  BlockCounter* owner = nullptr;
  std::string DebugInfo;
};

// The token of one holder. Every way out returns it: EndUse, or the guard's
// destructor when the holder leaves by a fault. Move-only; it must not outlive
// its BlockCounter.
class BlockToken {
 public:
  BlockToken() = default;
  BlockToken(BlockToken&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
  BlockToken& operator=(BlockToken&& other) noexcept;
  BlockToken(const BlockToken&) = delete;
  BlockToken& operator=(const BlockToken&) = delete;
  ~BlockToken() { EndUse(); }

  bool held() const { return owner_ != nullptr; }
  uint64_t id() const { return id_; }
  // Gives the token back; later calls do nothing.
  void EndUse();
  // The holder's own note, listed by String (a connection sets its SQL text).
  void SetDebugInfo(std::string info);

 private:
  friend class BlockCounter;
  BlockToken(BlockCounter* owner, uint64_t id) : owner_(owner), id_(id) {}

  BlockCounter* owner_ = nullptr;
  uint64_t id_ = 0;
};

class BlockCounter {
 public:
  explicit BlockCounter(int32_t max);
  BlockCounter(const BlockCounter&) = delete;
  BlockCounter& operator=(const BlockCounter&) = delete;

  int32_t max() const { return max_; }

  // Takes a token, waiting without limit while none is free.
  BlockToken BeginUse2();
  // Tokens now held.
  int32_t UseCnt() const;
  // Callers waiting for a token.
  int32_t WaitCnt() const;
  // "max:%d, block cnt:%d\r\n", then each holder, oldest first.
  std::string String() const;

 private:
  friend class BlockToken;
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  void EndUse(uint64_t id);
  void SetDebugInfo(uint64_t id, std::string info);

  const int32_t max_;
  mutable std::mutex mu_;
  int32_t free_;                            // guarded by mu_
  std::deque<Waiter*> waiters_;             // guarded by mu_; arrival order
  std::map<uint64_t, BlockItem> blockMap_;  // guarded by mu_; by id
};

std::unique_ptr<BlockCounter> NewBlockCounter(int32_t max);

}  // namespace gnss
