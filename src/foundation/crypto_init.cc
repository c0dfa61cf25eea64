/*
 * The function-local static runs OpenSSL's set-up once, even under concurrent first calls.
 */
#include "foundation/crypto_init.h"

#include <openssl/crypto.h>

namespace gnss {

bool InitCryptoLibrary() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  return done;
}

}  // namespace gnss
