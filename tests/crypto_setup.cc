// Compiled into every test program: OpenSSL is set up as the service sets
// it up, before main and so before any test or library touches it. With
// OpenSSL's own clean-up at exit, pool threads that end during the exit
// leave their per-thread error state behind, which the leak check reports.
#include <cstdio>

#include "foundation/crypto_init.h"

namespace {

const bool kCryptoReady = [] {
  if (!gnss::InitCryptoLibrary()) std::fputs("OpenSSL could not be set up\n", stderr);
  return true;
}();

}  // namespace
