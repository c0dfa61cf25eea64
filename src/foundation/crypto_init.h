// OpenSSL's set-up for a long-lived process with worker pools.
#pragma once

namespace gnss {

// Sets OpenSSL up without its own clean-up at exit. That clean-up deletes
// the library's thread keys, so a worker that ends while the process is
// ending (after the clean-up ran) never frees its per-thread error state;
// without it each thread's state is freed when the thread ends, or stays
// reachable until the process is gone. To be called before any other use
// of OpenSSL; later calls do nothing. False when OpenSSL could not be set
// up (it then sets itself up on first use, with the clean-up).
[[nodiscard]] bool InitCryptoLibrary();

}  // namespace gnss
