// Escaping of texts for JSON string literals and single-quoted SQL literals.
// The Append forms write into a caller's buffer for the JSON writer and the
// SQL literal code; all functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace gnss {

// What AppendJsonEscaped writes for the bytes from 0x80 on.
enum class JsonNonAscii {
  // Every character above U+007F as \uXXXX (upper-case hex, UTF-16 surrogate
  // pairs above U+FFFF); a byte that starts no valid UTF-8 sequence as \uFFFD.
  kEscape,
  // Characters above U+007F in UTF-8 as they are; a byte that starts no valid
  // sequence as U+FFFD in UTF-8.
  kUtf8,
  // Every such byte as it is, valid UTF-8 or not: a text with nothing to
  // escape comes out unchanged byte for byte (values put into a template).
  kBytes,
};

// Appends the body of a JSON string literal (no surrounding quotes): short
// escapes for \b \t \n \f \r, backslash and double quote; \u00XX for the other
// control characters; "/" and U+007F as they are; the bytes from 0x80 on as
// `non_ascii` says.
void AppendJsonEscaped(std::string& out, std::string_view text, JsonNonAscii non_ascii);

// Appends the body of a single-quoted SQL literal: every single quote and every
// backslash doubled, all other bytes copied.
void AppendSqlEscaped(std::string& out, std::string_view text);

// The JSON literal body with every character above U+007F as a \u escape.
std::string EscapeJsonStr(std::string_view text);
// The JSON literal body with characters above U+007F kept in UTF-8.
std::string EscapeJsonStrSimple(std::string_view text);
// The single-quoted SQL literal body.
std::string EscapeSQLStr(std::string_view text);

}  // namespace gnss
