// Small text tools: MD5 and hexadecimal forms, random hexadecimal identifiers,
// list lookup, trimming, plain and regular-expression replacement, cutting a
// text at a character, finding a text between markers. Pure functions and thread-safe;
// RandHexString draws from one process-wide generator under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace gnss {

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string MD5(std::string_view text);
// Two upper-case hexadecimal digits per byte, no separators.
std::string Binary2Hex(std::string_view bytes);
// Two upper-case hexadecimal digits and the separator for each of the first n
// bytes (all when n <= 0), the separator also after the last.
std::string BufToHexStr(std::string_view bytes, int n, std::string_view separator);
// No validation: v = v * 16 + digit for each character (code point), where
// "0"-"9" and "a"-"f" are digits and any other character c counts as c - 55; wraps.
int64_t HexToInt(std::string_view text);
// n characters drawn uniformly from "0123456789ABCDEF".
std::string RandHexString(int n);

// The upper-case hexadecimal digits, in their order.
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// Whether the byte is one of the ASCII digits "0" to "9".
constexpr bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
// The text with its ASCII letters in lower case; other bytes as they are.
std::string LowerAscii(std::string_view text);

// Whether the texts are equal, comparing ASCII letters without regard to case.
bool EqualIgnoreCase(std::string_view a, std::string_view b);
// Position of the first element equal to the text, else -1.
int StrIndex(std::string_view text, std::span<const std::string> list);
// The same, comparing ASCII letters without regard to case.
int StrIndexIgnoreCase(std::string_view text, std::span<const std::string> list);

// The text without the leading and trailing bytes that are in `set`, as a
// view of the text: TrimAnyOf(sql, " \r\n\t").
std::string_view TrimAnyOf(std::string_view text, std::string_view set);
// Without leading and trailing blanks, CR, LF and TAB.
std::string Trim(std::string_view text);
// Without leading and trailing blanks and TABs (HTTP's optional white space
// around a header field's value or list element), as a view of the text.
std::string_view TrimBlanks(std::string_view text);
// The pieces between the separators as they stand, empty ones included: ""
// gives one empty piece, "a,,b" three.
std::vector<std::string> SplitAt(std::string_view text, char separator);
// The parts between the separators, each trimmed as Trim does; empty parts
// are skipped (topic and channel lists: "a, b,,a" gives a, b, a).
std::vector<std::string> SplitTrimmed(std::string_view text, char separator);
// The same parts one by one, without a copy: a list of a peer's may hold
// millions of them.
void ForEachTrimmedPart(std::string_view text, char separator, const std::function<void(std::string_view)>& fn);
// Every occurrence of `from` replaced by `to`, left to right: the search goes
// on after the text just put in, so `to` is never searched itself, and a
// later call (the next placeholder of a template) does see it. An empty
// `from` leaves the text as it is.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// Every run of blanks becomes one blank, then trailing blanks go.
std::string ReplaceMultiSpace2One(std::string_view text);
// False when the text holds a control character other than TAB, LF and CR, a
// C1 control character (U+0080..U+009F) or a byte that is not valid UTF-8.
bool IsPrintStr(std::string_view text);

// Replaces every non-overlapping match of the RE2 pattern; in the replacement
// $1, ${1} and ${name} stand for groups and $$ for a dollar sign. A pattern
// that does not compile gives its error and "".
Result<std::string> ReplaceReg(std::string_view text, std::string_view pattern, std::string_view replacement);

// The (n+1)-th text enclosed by begin and end; the search for the next begin
// starts after the previous end. "" when there is none.
std::string GetBetween(std::string_view text, std::string_view begin, std::string_view end, int n);

// A predicate on one character (a code point; invalid bytes count as U+FFFD).
using RunePredicate = std::function<bool(uint32_t)>;

// Cuts at the first character for which the predicate holds: with keep the
// prefix ends with it, else the rest starts with it ("" and the whole text when
// it is the first character). No such character: "" and the whole text.
std::pair<std::string, std::string> CutPrefixFunc(std::string_view text, bool keep, const RunePredicate& pred);
// The same at the (n+1)-th such character.
std::pair<std::string, std::string> CutNPrefixFunc(std::string_view text, int n, bool keep, const RunePredicate& pred);
// CutNPrefixFunc at the given character.
std::pair<std::string, std::string> CutPrefixByRune(std::string_view text, int n, bool keep, uint32_t rune);

// The longest front run of whole UTF-8 characters within max bytes; invalid
// bytes are dropped and do not count.
std::string TrimUtf8Buf(std::string_view bytes, int max);
std::string TrimUtf8Str(std::string_view text, int max);

// Whether the texts are equal, in a time that depends on the length of
// `given` only, not on where the texts first differ: for comparing a
// caller's key with a stored one, which must not be guessable byte by byte
// from reply times.
bool ConstantTimeEquals(std::string_view given, std::string_view key);

// The most bytes of a statement or payload that one log or console line
// shows, so that a peer's oversized value cannot make every line of it as big.
inline constexpr size_t kLoggedTextBound = 4096;
// A failing statement's line shows both the statement and the error: the
// statement takes up to this much of the bound, the error most of the rest.
inline constexpr size_t kLoggedStatementBytes = kLoggedTextBound - 1024;
inline constexpr size_t kLoggedErrorBytes = 960;
// The text as such a line shows it: unchanged within max bytes; else its
// front (whole UTF-8 characters within max bytes) followed by
// "...(<size> bytes)" naming the whole text's size.
std::string ShortenForLog(std::string_view text, size_t max = kLoggedTextBound);
// The same within max bytes in all, the note of the size included: where
// the bound is the whole record's or the whole file's. A max too small for
// the note gives the note alone.
std::string ShortenToFit(std::string_view text, size_t max);

// A message as log lines show it: 128 bytes or more become the first 127
// bytes and "...", so one line stays short whatever it quotes.
std::string ShortLogText(std::string_view text);

// Appends the text with every byte below 0x20 and 0x7F written as an escape
// ("\r", "\n", "\t", else "\xHH"), so that a value a peer sent cannot
// start a log record of its own (a date and level of its choosing) or send
// escape sequences to an operator's terminal. Other bytes are kept.
void AppendControlEscaped(std::string& out, std::string_view text);
std::string EscapeControlBytes(std::string_view text);
// Escapes the bytes of `text` from `from` on, in place.
void EscapeControlBytesFrom(std::string& text, size_t from);

}  // namespace gnss
