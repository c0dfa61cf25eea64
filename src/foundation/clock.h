// The wall clock as an argument: a component whose timing a test must steer
// takes a Clock and reads the time only through it, so the test sets the time
// instead of waiting for it. A Clock is called on the threads of whatever
// holds it; the function it holds must allow that.
#pragma once

#include <functional>

#include "foundation/time_value.h"

namespace gnss {

// The current wall-clock time; an empty Clock is the real one.
using Clock = std::function<Time()>;

inline Time ClockNow(const Clock& clock) {
  return clock ? clock() : Time::Now();
}

}  // namespace gnss
