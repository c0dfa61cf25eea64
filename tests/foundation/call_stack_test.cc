/*
 * Checks that a stack begins with the function that asked for it, whether it is turned into text
 * at once or later, and that thread numbers are the kernel's.
 */
#include "foundation/call_stack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace gnss {
namespace {

// Kept out of line so that it has a stack frame of its own to be named.
__attribute__((noinline)) std::string StackOfANamedCaller() {
  return GetCallStack();
}
__attribute__((noinline)) CallStack CaptureInANamedCaller() {
  return CallStack::Capture();
}

TEST(CallStackTest, NamesTheCallerFirst) {
  std::string text = StackOfANamedCaller();
  auto first_line = text.substr(0, text.find('\n'));
  EXPECT_NE(first_line.find("StackOfANamedCaller"), std::string::npos) << text;
#if GNSS_TEST_LINE_TABLES
  EXPECT_NE(first_line.find("call_stack_test.cc:"), std::string::npos) << text;
#endif
}

TEST(CallStackTest, CheapCaptureTurnsIntoTextLater) {
  CallStack stack = CaptureInANamedCaller();
  EXPECT_FALSE(stack.empty());
  // The capturing function has already returned, so its name must come from what the capture
  // stored.
  std::string text = stack.ToString();
  EXPECT_NE(text.substr(0, text.find('\n')).find("CaptureInANamedCaller"), std::string::npos) << text;
  EXPECT_NE(text.find("CheapCaptureTurnsIntoTextLater"), std::string::npos) << text;
  EXPECT_TRUE(CallStack().ToString().empty());
}

TEST(CallStackTest, ThreadNumbersAreTheKernels) {
  EXPECT_EQ(CurrentThreadID(), static_cast<uint64_t>(gettid()));
  uint64_t other = 0;
  // The join makes the thread's write visible to the reads below, so other needs no atomic.
  std::thread([&] { other = CurrentThreadID(); }).join();
  EXPECT_NE(other, CurrentThreadID());
  EXPECT_NE(other, 0u);
}

}  // namespace
}  // namespace gnss
