// Base64url without padding, as session tokens write their parts, made with
// OpenSSL's encoder so the tests check the token code against another
// implementation. Pure function.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace gnss::testing {

inline std::string Base64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace gnss::testing
