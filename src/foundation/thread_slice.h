// Scheduling turns of the calling thread: a thread whose work must start soon
// after it is woken (a log type's drain) asks for short turns, so that once
// woken it runs at the next short turn instead of after a busy neighbour's
// whole one (a few ms on a shared vCPU). Its share of the processor and its
// nice value stay as they were. Each call affects the calling thread only.
#pragma once

#include <chrono>

#include "foundation/result.h"

namespace gnss {

// Turns of at most `slice` for the calling thread (the kernel keeps it
// between 0.1 and 100 ms). Only a hint: a kernel without per-thread turns
// keeps its own, and an error means the request was refused.
Error SetThreadTimeSlice(std::chrono::microseconds slice);

// The turn the kernel reports for the calling thread; zero when it reports none.
std::chrono::microseconds ThreadTimeSlice();

}  // namespace gnss
