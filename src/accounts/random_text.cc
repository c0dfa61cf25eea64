#include "accounts/random_text.h"

#include <openssl/rand.h>

#include <array>
#include <string_view>
#include <utility>

namespace gnss {
namespace {

constexpr std::string_view kAlphanumeric = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";

// Each character from a random byte; bytes at or above the largest multiple
// of the alphabet's size are drawn again, so no character is favoured.
Result<std::string> Draw(size_t n, std::string_view alphabet) {
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> bytes{};
  while (out.size() < n) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return Fail<std::string>("随机数生成失败");
    }
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return Ok(std::move(out));
}

}  // namespace

Result<std::string> GetRandomString(size_t n) {
  return Draw(n, kAlphanumeric);
}

Result<std::string> GetRandomInt(size_t n) {
  return Draw(n, kDigits);
}

Result<std::string> GeneratedPassword(size_t length) {
  if (length == kDigitPasswordLength) return Draw(length, kDigits);
  return Draw(length, kPasswordAlphabet);
}

}  // namespace gnss
