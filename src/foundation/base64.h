// Base64 of RFC 4648: the standard alphabet with its "=" filling (binary
// values in JSON, the mini-program's records) and the URL alphabet without
// filling (session token segments). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gnss {

enum class Base64Form {
  kStandard,  // "+" and "/", "=" filling to a multiple of four characters
  kUrl,       // "-" and "_", no filling
};

// Appends the base64 text of the bytes.
void AppendBase64(std::string& out, std::string_view bytes, Base64Form form = Base64Form::kStandard);
std::string Base64Encode(std::string_view bytes, Base64Form form = Base64Form::kStandard);

// The bytes of a base64 text of exactly that form, or none: any other
// character, filling out of place (kStandard: only at the end of a text whose
// length is a multiple of four; kUrl: never) or one character left over
// after the last whole group of four.
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form = Base64Form::kStandard);

}  // namespace gnss
