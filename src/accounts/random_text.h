// Random texts for account names and passwords: drawn from OpenSSL's
// cryptographic generator, so a password can neither repeat with the clock
// nor be guessed from the time of its opening. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/result.h"

namespace gnss {

// n characters, each uniform over "0-9a-zA-Z".
Result<std::string> GetRandomString(size_t n);
// n characters, each uniform over "0-9" (a text: leading zeros stay).
Result<std::string> GetRandomInt(size_t n);

}  // namespace gnss
