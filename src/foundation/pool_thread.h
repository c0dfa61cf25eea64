// Starts the worker threads of the pools: detached, with a modest stack (a
// pool may hold thousands of threads), each run inside the panic catcher so a
// fault that escapes the body is written to a crash dump. A thread whose body
// has ended stays parked for a short while and takes the next body started,
// so pools whose workers come and go under bursts do not pay for a new thread
// every time. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>

#include "foundation/result.h"

namespace gnss {

constexpr std::size_t kPoolThreadStackSize = 512 * 1024;

// Starts body on a pool thread (a parked one when there is one) and returns at
// once; an error when the system refuses a new thread (the body then never runs).
Error StartPoolThread(std::function<void()> body);

// Threads now parked, waiting for a body.
std::size_t ParkedPoolThreads();

}  // namespace gnss
