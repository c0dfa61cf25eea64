/*
 * Copies text into a JSON or SQL literal body and rewrites only the bytes that need it. Both
 * Append functions search for the next such byte, first eight bytes at a time and then singly,
 * copy the stretch before it in one piece, write the replacement and go on. The JSON side sorts
 * bytes through two tables built at compile time, while the SQL side needs only two comparisons.
 * The Escape functions wrap these with a fresh string.
 */
#include "foundation/json_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "foundation/utf8.h"

namespace gnss {
namespace {

// What a byte needs in a JSON literal: kPlain bytes are copied in runs.
enum ByteClass : uint8_t { kPlain = 0, kEscape = 1, kMultiByte = 2 };

// Bytes not set here stay 0, which is kPlain; 0x7F is among them.
constexpr std::array<uint8_t, 256> MakeJsonClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}

constexpr std::array<char, 256> MakeShortEscapes() {
  std::array<char, 256> t{};
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}

constexpr std::array<uint8_t, 256> kJsonClass = MakeJsonClasses();
constexpr std::array<char, 256> kShortEscape = MakeShortEscapes();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// memcpy allows any alignment. Byte order does not matter, as the word tests only answer yes or
// no.
uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// True when one of the eight bytes is a control character, a double quote, a
// backslash or a byte from 0x80 on; the plain words are skipped whole.
bool WordNeedsJsonWork(uint64_t w) {
  // Works on all eight bytes at once. Subtracting 0x20 sets the top bit of a byte below it: 0x0A
  // becomes 0xEA, while "A" (0x41) becomes 0x21. A borrow can mark a neighbour wrongly, but only
  // when a lower byte really matched, so the answer for the word stays right.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  // The XOR turns a matching byte into 0, and subtracting 1 from 0 sets its top bit.
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash | w) & kHighs) != 0;
}

// Bytes from 0x80 on are masked out by ~q and ~b, so UTF-8 text is skipped in whole words too.
bool WordNeedsSqlWork(uint64_t w) {
  const uint64_t q = w ^ (kOnes * '\'');
  const uint64_t b = w ^ (kOnes * '\\');
  return ((((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs) != 0;
}

void AppendU4(std::string& out, uint32_t unit) {
  char buf[6] = {'\\',
                 'u',
                 kHexDigitsUpper[(unit >> 12) & 15],
                 kHexDigitsUpper[(unit >> 8) & 15],
                 kHexDigitsUpper[(unit >> 4) & 15],
                 kHexDigitsUpper[unit & 15]};
  out.append(buf, sizeof(buf));
}

void AppendCodePointEscape(std::string& out, uint32_t cp) {
  if (cp < 0x10000) {
    AppendU4(out, cp);
    return;
  }
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00.
  cp -= 0x10000;
  AppendU4(out, 0xD800 + (cp >> 10));
  AppendU4(out, 0xDC00 + (cp & 0x3FF));
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text, JsonNonAscii non_ascii) {
  const bool escape_non_ascii = non_ascii == JsonNonAscii::kEscape;
  const char* p = text.data();
  const size_t n = text.size();
  size_t run = 0;  // start of the plain bytes not yet copied
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && !WordNeedsJsonWork(LoadWord(p + i))) i += 8;
    while (i < n && kJsonClass[static_cast<unsigned char>(p[i])] == kPlain) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    const uint8_t cls = kJsonClass[c];
    if (cls == kMultiByte) {
      if (non_ascii == JsonNonAscii::kBytes) {
        ++i;  // stays in the run, whatever follows
        continue;
      }
      uint32_t cp;
      const size_t len = DecodeUtf8(text, i, &cp);
      if (len != 0 && !escape_non_ascii) {
        i += len;  // valid UTF-8 stays in the run
        continue;
      }
      out.append(p + run, i - run);
      // One replacement stands for one byte, and decoding resumes at the very next, so two bad
      // bytes in a row give two.
      if (len == 0) {
        if (escape_non_ascii) {
          out.append("\\uFFFD", 6);
        } else {
          out.append("\xEF\xBF\xBD", 3);
        }
        i += 1;
      } else {
        AppendCodePointEscape(out, cp);
        i += len;
      }
      run = i;
      continue;
    }
    out.append(p + run, i - run);
    if (const char s = kShortEscape[c]; s != 0) {
      const char buf[2] = {'\\', s};
      out.append(buf, 2);
    } else {
      AppendU4(out, c);
    }
    // The new run starts behind the escaped byte, which would otherwise be copied again.
    run = ++i;
  }
  out.append(p + run, n - run);
}

void AppendSqlEscaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // Each round copies up to the next quote or backslash and doubles it, so "it's" becomes "it''s".
  while (p < end) {
    const char* q = p;
    while (end - q >= 8 && !WordNeedsSqlWork(LoadWord(q))) q += 8;
    while (q < end && *q != '\'' && *q != '\\') ++q;
    out.append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    // Doubling keeps both quote and backslash inside the literal.
    const char pair[2] = {*q, *q};
    out.append(pair, 2);
    p = q + 1;
  }
}

std::string EscapeJsonStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendJsonEscaped(out, text, JsonNonAscii::kEscape);
  return out;
}

std::string EscapeJsonStrSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendJsonEscaped(out, text, JsonNonAscii::kUtf8);
  return out;
}

std::string EscapeSQLStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  AppendSqlEscaped(out, text);
  return out;
}

}  // namespace gnss
