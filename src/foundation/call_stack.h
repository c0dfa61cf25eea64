// Call stacks and thread numbers for diagnostics: crash dumps, the holders of
// a BlockCounter, texts that name a thread. All functions are thread-safe;
// a CallStack is a plain value, safe to copy and to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gnss {

// A call stack captured cheaply: only the frame addresses are taken; function
// names and source lines are looked up when the stack is turned into text, so
// a holder that is never listed never pays for the lookup.
class CallStack {
 public:
  CallStack() = default;

  // The calling thread's stack, innermost frame (the caller of Capture) first,
  // leaving out `skip` further frames above it.
  static CallStack Capture(std::size_t skip = 0);

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }

  // One line per frame, innermost first: " 0# function at file:line".
  std::string ToString() const;

 private:
  std::vector<const void*> frames_;
};

// The calling thread's call stack as text, innermost frame (the caller) first.
std::string GetCallStack();

// The kernel's number of the calling thread (gettid), for diagnostic texts.
uint64_t CurrentThreadID();

}  // namespace gnss
