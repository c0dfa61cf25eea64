// The process-wide sequence of object numbers: holder ids of BlockCounter,
// WebSocket link ids and anything else that needs a number unique in the run.
// Thread-safe (one atomic counter).
#pragma once

#include <cstdint>

namespace gnss {

// The next number of the sequence: 1 on the first call, then 2, 3, ...
uint64_t NewObjectDNA64();

}  // namespace gnss
