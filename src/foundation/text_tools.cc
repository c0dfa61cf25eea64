/*
 * Text helpers with no shared state except the random generator in RandHexString: hex and digest
 * output, splitting, trimming, replacing, cutting at a character, and shortening or escaping text
 * for logs. The variants mostly share one worker: the Cut functions end in CutAt, the Trim
 * functions in TrimAnyOf or TrimUtf8Buf, and the escape functions in AppendControlEscaped.
 * Functions that work by character step with DecodeUtf8, whose length 0 means that no character
 * starts there; each then moves one byte on or gives up, so broken input cannot stall a loop.
 * Those returning or passing a string_view point into the caller's text, which must outlive the
 * view.
 */
#include "foundation/text_tools.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <random>

#include "foundation/utf8.h"

namespace gnss {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Folds only 'A' to 'Z' and ignores the locale; bytes of multi-byte characters come back
// unchanged, so folding never alters a text's length.
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the replacement with its group references expanded for one match.
void Expand(std::string& out, std::string_view tmpl, const RE2& re, const std::string_view* groups, int ngroups) {
  // Each round copies the plain text up to the next dollar, then handles what follows it. "$$"
  // gives one dollar. A reference to an unknown group, or to one that took no part in the match,
  // adds nothing.
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    out.append(tmpl.substr(0, dollar));
    if (dollar == std::string_view::npos) return;
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // $name takes the longest run of name characters; ${name} is braced.
    std::string_view name;
    // Stays 0 when no valid reference follows, as in "${}", "${a-b}" or a brace never closed; the
    // text after the dollar is then copied as ordinary text.
    size_t consumed = 0;
    if (!tmpl.empty() && tmpl[0] == '{') {
      const size_t close = tmpl.find('}');
      if (close != std::string_view::npos && close > 1) {
        name = tmpl.substr(1, close - 1);
        bool ok = true;
        for (char c : name) ok = ok && IsNameChar(c);
        if (ok) consumed = close + 1;
      }
    } else {
      while (consumed < tmpl.size() && IsNameChar(tmpl[consumed])) ++consumed;
      name = tmpl.substr(0, consumed);
    }
    if (consumed == 0) {
      out.push_back('$');  // not a reference: the dollar stays
      continue;
    }
    tmpl.remove_prefix(consumed);
    int index = 0;
    for (char c : name) {
      // The bound is tested before the multiplication, so index reaches at most 999999999 and
      // cannot overflow an int. A longer number is looked up as a name instead.
      if (c < '0' || c > '9' || index >= 100000000) {
        index = -1;
        break;
      }
      index = index * 10 + (c - '0');
    }
    if (index >= 0 && name.size() > 1 && name[0] == '0') index = -1;  // no leading zeros
    if (index < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      index = it != named.end() ? it->second : -1;
    }
    // Null data marks a group that did not take part in the match; ReplaceReg keeps that apart
    // from a group that matched the empty text.
    if (index >= 0 && index < ngroups && groups[index].data() != nullptr) out.append(groups[index]);
  }
}

// Splits at the first character that pred accepts; keep decides whether that character ends the
// first part or starts the second. For "ab,c" cut at the comma, keep gives "ab," and "c",
// otherwise "ab" and ",c". Without a match the first part is empty and the second is the whole
// text. pred is called once per character in order, which CutNPrefixFunc relies on for counting.
std::pair<std::string, std::string> CutAt(std::string_view text, bool keep, const RunePredicate& pred) {
  size_t i = 0;
  size_t position = 0;
  while (i < text.size()) {
    uint32_t cp;
    size_t len = DecodeUtf8(text, i, &cp);
    // A byte that cannot be decoded is shown to pred as the replacement character but counts as
    // one byte, so the parts keep the original bytes.
    if (len == 0) {
      cp = kReplacementChar;
      len = 1;
    }
    if (pred(cp)) {
      if (keep) return {std::string(text.substr(0, i + len)), std::string(text.substr(i + len))};
      if (position == 0) return {std::string(), std::string(text)};
      return {std::string(text.substr(0, i)), std::string(text.substr(i))};
    }
    i += len;
    ++position;
  }
  return {std::string(), std::string(text)};
}

}  // namespace

// Gives 32 lowercase hex digits, or an empty string when the digest call fails.
std::string MD5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return std::string();
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHexLower[digest[i] >> 4]);
    out.push_back(kHexLower[digest[i] & 15]);
  }
  return out;
}

std::string Binary2Hex(std::string_view bytes) {
  return BufToHexStr(bytes, 0, "");
}

// An n of 0 or less, or beyond the size, means all bytes. The separator follows each byte, the
// last one too: bytes 0x01 0x23 with "-" give "01-23-".
std::string BufToHexStr(std::string_view bytes, int n, std::string_view separator) {
  size_t count = bytes.size();
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  std::string out;
  out.reserve(count * (2 + separator.size()));
  for (size_t i = 0; i < count; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHexDigitsUpper[b >> 4]);
    out.push_back(kHexDigitsUpper[b & 15]);
    out.append(separator);
  }
  return out;
}

int64_t HexToInt(std::string_view text) {
  uint64_t v = 0;  // unsigned, so that long texts wrap instead of overflowing
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    size_t len = DecodeUtf8(text, i, &c);
    if (len == 0) {
      c = kReplacementChar;
      len = 1;
    }
    i += len;
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      // 'A' to 'F' are 65 to 70, so subtracting 55 gives 10 to 15. No character is refused: others
      // take the same subtraction, and the signed step lets a result below zero count as negative.
      // "1F" gives 16 + 15 = 31, while "1/" gives 16 - 8 = 8.
      d = static_cast<uint64_t>(static_cast<int64_t>(c) - 55);
    }
    v = v * 16 + d;
  }
  return static_cast<int64_t>(v);
}

std::string RandHexString(int n) {
  static std::mutex mu;
  static std::mt19937_64 generator(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '0');
  std::uniform_int_distribution<int> digit(0, 15);
  // Drawing a digit changes the generator shared by all callers, so the lock covers the whole
  // fill; the string is allocated before it is taken.
  std::lock_guard lock(mu);
  for (char& c : out) c = kHexDigitsUpper[digit(generator)];
  return out;
}

int StrIndex(std::string_view text, std::span<const std::string> list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return -1;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

int StrIndexIgnoreCase(std::string_view text, std::span<const std::string> list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (EqualIgnoreCase(list[i], text)) return static_cast<int>(i);
  }
  return -1;
}

// Returns a view into text, not a copy; a text made up only of characters from set gives an empty
// view.
std::string_view TrimAnyOf(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

std::string Trim(std::string_view text) {
  return std::string(TrimAnyOf(text, " \r\n\t"));
}

std::string_view TrimBlanks(std::string_view text) {
  return TrimAnyOf(text, " \t");
}

// Empty parts are kept: "a,,b" gives three parts, "a," gives "a" and an empty one, and an empty
// text gives one empty part. SplitTrimmed drops such parts.
std::vector<std::string> SplitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string> out;
  ForEachTrimmedPart(text, separator, [&](std::string_view part) { out.emplace_back(part); });
  return out;
}

// Parts that are empty or all blanks are skipped, so "a, ,b" calls fn with "a" and "b" only. The
// view given to fn points into text; SplitTrimmed copies it for that reason.
void ForEachTrimmedPart(std::string_view text, char separator, const std::function<void(std::string_view)>& fn) {
  constexpr std::string_view kBlanks = " \r\n\t";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    const size_t first = part.find_first_not_of(kBlanks);
    if (first != std::string_view::npos) {
      part = part.substr(first, part.find_last_not_of(kBlanks) - first + 1);
      fn(part);
    }
    // After the last part end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving start on, so the loop below would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  // The search resumes after the match in the original text, so inserted text is never searched
  // again: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start, std::string_view::npos);
  return out;
}

// Only the space character is folded; tabs and line breaks stay. A leading run shrinks to one
// space while trailing ones vanish: "  a  b  " becomes " a b".
std::string ReplaceMultiSpace2One(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Accepts tab, line feed and carriage return but no other character below 0x20, nor the control
// range 0x80 to 0x9F. Undecodable bytes make it false; an empty text is true.
bool IsPrintStr(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) return false;
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
    if (cp >= 0x80 && cp < 0xA0) return false;
    i += len;
  }
  return true;
}

// Replaces every match, with group references in the replacement expanded by Expand. A pattern
// that does not compile is returned as a failure. search is where the next match may begin,
// last_end where the text not yet copied begins. "baac" with "a*" replaced by "-" gives "-b-c-":
// the empty match at 3, right behind "aa", adds nothing.
Result<std::string> ReplaceReg(std::string_view text, std::string_view pattern, std::string_view replacement) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return Fail<std::string>("error parsing regexp: " + re.error());
  // Group 0 is the whole match, hence one more than the pattern's own groups.
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(ngroups));
  std::vector<std::string_view> groups(static_cast<size_t>(ngroups));
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t search = 0;
  size_t last_end = 0;
  while (search <= text.size()) {
    if (!re.Match(input, search, text.size(), RE2::UNANCHORED, pieces.data(), ngroups)) break;
    const size_t start = static_cast<size_t>(pieces[0].data() - text.data());
    const size_t end = start + pieces[0].size();
    out.append(text.substr(last_end, start - last_end));
    // An empty match right after a match is not replaced a second time.
    if (end > last_end || start == 0) {
      for (int g = 0; g < ngroups; ++g) {
        groups[static_cast<size_t>(g)] =
            pieces[static_cast<size_t>(g)].data() == nullptr
                ? std::string_view()
                : std::string_view(pieces[static_cast<size_t>(g)].data(), pieces[static_cast<size_t>(g)].size());
      }
      Expand(out, replacement, re, groups.data(), ngroups);
    }
    last_end = end;
    // Advance past the match, by at least one whole character.
    size_t width = 1;
    if (search < text.size()) {
      uint32_t cp;
      const size_t len = DecodeUtf8(text, search, &cp);
      width = len == 0 ? 1 : len;
    }
    // An empty match, or one ending inside the current character, moves search on by that
    // character; otherwise the same empty match would be found forever. A longer match continues
    // at its end.
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      search += 1;
    } else {
      search = end;
    }
  }
  out.append(text.substr(std::min(last_end, text.size())));
  return Ok(std::move(out));
}

// n counts from 0: "[a][b]" with "[" and "]" gives "b" for n = 1. Each round continues behind the
// previous end mark. An empty result means either that there is no such pair or that nothing
// stands between its marks.
std::string GetBetween(std::string_view text, std::string_view begin, std::string_view end, int n) {
  std::string_view rest = text;
  for (int i = 0;; ++i) {
    const size_t b = rest.find(begin);
    if (b == std::string_view::npos) return std::string();
    const std::string_view after = rest.substr(b + begin.size());
    const size_t e = after.find(end);
    if (e == std::string_view::npos) return std::string();
    if (i == n) return std::string(after.substr(0, e));
    rest = after.substr(e + end.size());
    if (begin.size() >= rest.size()) return std::string();
  }
}

std::pair<std::string, std::string> CutPrefixFunc(std::string_view text, bool keep, const RunePredicate& pred) {
  return CutAt(text, keep, pred);
}

// n matches are passed over before the cut, so 0 cuts at the first. "a/b/c" cut at '/' with n = 1
// gives "a/b" and "/c", or "a/b/" and "c" with keep.
std::pair<std::string, std::string> CutNPrefixFunc(std::string_view text, int n, bool keep, const RunePredicate& pred) {
  int seen = 0;
  return CutAt(text, keep, [&](uint32_t c) {
    if (!pred(c)) return false;
    if (seen == n) return true;
    ++seen;
    return false;
  });
}

std::pair<std::string, std::string> CutPrefixByRune(std::string_view text, int n, bool keep, uint32_t rune) {
  return CutNPrefixFunc(text, n, keep, [rune](uint32_t c) { return c == rune; });
}

// max counts bytes, but only whole characters are copied: a one-byte letter followed by a two-byte
// one, with max 2, leaves just the first.
std::string TrimUtf8Buf(std::string_view bytes, int max) {
  std::string out;
  if (max <= 0) return out;
  const auto limit = static_cast<size_t>(max);
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    const size_t len = DecodeUtf8(bytes, i, &cp);
    if (len == 0) {
      ++i;  // not a character: dropped, not counted
      continue;
    }
    // Stops rather than trying later, shorter characters, so nothing valid is left out of the
    // middle.
    if (out.size() + len > limit) break;
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::string TrimUtf8Str(std::string_view text, int max) {
  return TrimUtf8Buf(text, max);
}

bool ConstantTimeEquals(std::string_view given, std::string_view key) {
  // Every byte of the given text is compared, whatever differs first; an
  // empty key is compared with itself, so the loop never divides by zero.
  volatile unsigned char diff = given.size() == key.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    // The key repeats when the given text is longer, so "abab" against "ab" shows no differing
    // byte; only the size test that diff starts from makes it unequal.
    const unsigned char k = key.empty() ? 0 : static_cast<unsigned char>(key[i % key.size()]);
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(given[i]) ^ k));
  }
  return diff == 0;
}

// max limits the kept text, not the result: the note with the original size comes on top. A
// character split by the cut at max is dropped by TrimUtf8Buf.
std::string ShortenForLog(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out = TrimUtf8Buf(text.substr(0, max), static_cast<int>(std::min<size_t>(max, INT32_MAX)));
  out += "...(";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

// Takes the note's length off max first. For 1000 bytes and max 50 the note takes 11 + 4 = 15,
// leaving 35 bytes of text. When max is no larger than the note, the note alone is returned.
std::string ShortenToFit(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // "...(" and " bytes)" around the size's digits.
  const size_t note = 11 + std::to_string(text.size()).size();
  return ShortenForLog(text, max > note ? max - note : 0);
}

// Counts bytes: 127 pass unchanged, while 128 become the first 127 and three dots.
std::string ShortLogText(std::string_view text) {
  if (text.size() >= 128) return std::string(text.substr(0, 127)) + "...";
  return std::string(text);
}

namespace {

// Takes an unsigned char so that bytes from 0x80 up, the parts of multi-byte characters, do not
// turn negative and count as control bytes.
bool IsControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

// Copies runs of ordinary bytes in one piece; plain is the start of the run not yet copied. Byte
// 0x1B becomes \x1b. Backslashes already in the text are not doubled, so the result cannot be
// turned back with certainty. text must not point into out, which may move as it grows.
void AppendControlEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!IsControlByte(c)) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain));
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendControlEscaped(out, text);
  return out;
}

// Escapes in place from the given offset on and leaves earlier bytes alone, for a caller that has
// appended to a finished beginning.
void EscapeControlBytesFrom(std::string& text, size_t from) {
  size_t first = from;
  while (first < text.size() && !IsControlByte(static_cast<unsigned char>(text[first]))) ++first;
  if (first >= text.size()) return;  // the common case: nothing to escape, no copy
  // The tail is copied because text is cut and then grown again while the tail is read.
  std::string tail = text.substr(first);
  text.resize(first);
  AppendControlEscaped(text, tail);
}

}  // namespace gnss
