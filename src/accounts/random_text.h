// Random texts for account names and passwords: drawn from OpenSSL's
// cryptographic generator, so a password can neither repeat with the clock
// nor be guessed from the time of its opening. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace gnss {

// The characters of a generated NTRIP password: digits and letters without
// those a receiver's owner may read as another (0 and O, 1, l and I), since
// the password is typed into the receiver by hand.
inline constexpr std::string_view kPasswordAlphabet = "23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
// The length of the passwords of before: four digits, kept for receivers
// that take no more.
inline constexpr size_t kDigitPasswordLength = 4;

// n characters, each uniform over "0-9a-zA-Z".
Result<std::string> GetRandomString(size_t n);
// n characters, each uniform over "0-9" (a text: leading zeros stay).
Result<std::string> GetRandomInt(size_t n);
// The password of an account opened without one: `length` characters, each
// uniform over kPasswordAlphabet; four digits when `length` is
// kDigitPasswordLength.
Result<std::string> GeneratedPassword(size_t length);

}  // namespace gnss
