#include "foundation/call_stack.h"

#define BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <unistd.h>

namespace gnss {
namespace {

// Deep enough for every stack this service builds; deeper ones are cut.
constexpr std::size_t kMaxFrames = 128;

}  // namespace

__attribute__((noinline)) CallStack CallStack::Capture(std::size_t skip) {
  // One more frame to leave out Capture itself.
  boost::stacktrace::stacktrace trace(skip + 1, kMaxFrames);
  CallStack stack;
  stack.frames_.reserve(trace.size());
  for (const auto& frame : trace) stack.frames_.push_back(frame.address());
  return stack;
}

std::string CallStack::ToString() const {
  if (frames_.empty()) return std::string();
  auto trace = boost::stacktrace::stacktrace::from_dump(frames_.data(), frames_.size() * sizeof(frames_[0]));
  return boost::stacktrace::to_string(trace);
}

__attribute__((noinline)) std::string GetCallStack() {
  return CallStack::Capture(1).ToString();
}

uint64_t CurrentThreadID() {
  thread_local const uint64_t id = static_cast<uint64_t>(::gettid());
  return id;
}

}  // namespace gnss
