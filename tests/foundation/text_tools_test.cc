/*
 * Pins down the exact results of the text helpers: digests and hex, list lookup, trimming and
 * splitting, replacement, cutting at characters, comparison, and escaping and shortening for logs.
 * Most tests run a table of inputs and wanted results through one helper and print the input when
 * a row fails. The tests share no state, so they can run in any order. Many rows hold multi-byte
 * or malformed UTF-8, because several helpers count bytes but must cut between characters.
 */
#include "foundation/text_tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace gnss {
namespace {

TEST(TextToolsTest, DigestsAndHexForms) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Binary2Hex("\x01\xab\xff"), "01ABFF");
  // The number is a limit in bytes: 1 takes one byte, while 0, -1 and the too large 5 all take the
  // whole input. The separator follows the last byte as well.
  EXPECT_EQ(BufToHexStr("\x01\xab", 0, " "), "01 AB ");
  EXPECT_EQ(BufToHexStr("\x01\xab", 1, " "), "01 ");
  EXPECT_EQ(BufToHexStr("\x01\xab", 5, ""), "01AB");
  EXPECT_EQ(BufToHexStr("\x01\xab", -1, "-"), "01-AB-");
  EXPECT_EQ(HexToInt("7f"), 127);
  EXPECT_EQ(HexToInt("7F"), 127);
  EXPECT_EQ(HexToInt(""), 0);
  // Sixteen f digits set all 64 bits, which reads as -1 in a signed number.
  EXPECT_EQ(HexToInt("ffffffffffffffff"), -1);
  EXPECT_EQ(HexToInt("1ffffffffffffffff"), -1);  // wraps
  EXPECT_EQ(HexToInt("G"), 16);                  // no validation: 'G' - 55
  EXPECT_EQ(HexToInt("é"), 0xE9 - 55);           // a character, not its bytes
}

TEST(TextToolsTest, RandHexString) {
  EXPECT_EQ(RandHexString(0), "");
  EXPECT_EQ(RandHexString(-3), "");
  // 24 hex digits carry 96 bits, so a repeat among 20 random strings is practically impossible,
  // and a set smaller than 20 points to a generator that repeats itself.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string s = RandHexString(24);
    ASSERT_EQ(s.size(), 24u);
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(TextToolsTest, ListLookupAndTrimming) {
  const std::vector<std::string> list = {"Id", "name", "NAME"};
  EXPECT_EQ(StrIndex("name", list), 1);
  EXPECT_EQ(StrIndex("ID", list), -1);
  EXPECT_EQ(StrIndexIgnoreCase("ID", list), 0);
  // Both "name" at 1 and "NAME" at 2 match when case is ignored, and the first one wins.
  EXPECT_EQ(StrIndexIgnoreCase("Name", list), 1);
  EXPECT_EQ(StrIndexIgnoreCase("x", list), -1);
  EXPECT_EQ(Trim(" \t\r\na b\r\n "), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  // A vertical tab is not among the characters Trim removes, unlike space, tab, carriage return
  // and line feed.
  EXPECT_EQ(Trim("\va\v"), "\va\v");
  EXPECT_EQ(TrimBlanks(" \tchunked \t"), "chunked");
  EXPECT_EQ(TrimBlanks("\r\nx\r\n"), "\r\nx\r\n");  // line ends are no optional white space
  EXPECT_EQ(TrimBlanks(" \t"), "");
  // A run of spaces shrinks to one, at the start too, but spaces at the end go altogether. Tabs
  // are not touched.
  const std::pair<std::string, std::string> spaces[] = {
      {"a  b   ", "a b"}, {"  a", " a"}, {"   ", ""}, {"a\t\tb", "a\t\tb"}, {"", ""},
  };
  for (const auto& [text, want] : spaces) EXPECT_EQ(ReplaceMultiSpace2One(text), want) << text;
  // Each piece is trimmed first and dropped if nothing is left, so ",," gives an empty list.
  // Repeats and inner spaces stay.
  const std::pair<std::string, std::vector<std::string>> lists[] = {
      {" b , a,,b\t,\r\n", {"b", "a", "b"}}, {"", {}}, {",,", {}}, {"x", {"x"}}, {"a b,c", {"a b", "c"}},
  };
  for (const auto& [text, want] : lists) EXPECT_EQ(SplitTrimmed(text, ','), want) << text;
  // Pieces as they stand: a template's names and values pair up by place,
  // so an empty piece must keep its place.
  const std::pair<std::string, std::vector<std::string>> pieces[] = {
      {"", {""}}, {"a", {"a"}}, {"a,,b", {"a", "", "b"}}, {",", {"", ""}}, {" a ,b", {" a ", "b"}},
  };
  for (const auto& [text, want] : pieces) EXPECT_EQ(SplitAt(text, ','), want) << text;
  // Only the letters A to Z change. The bytes of the umlauts pass through, so the UTF-8 text stays
  // valid.
  EXPECT_EQ(LowerAscii("AbC-ÄÖ9"), "abc-ÄÖ9");
  EXPECT_TRUE(IsAsciiDigit('0') && IsAsciiDigit('9'));
  // '/' and ':' are the direct neighbours of '0' and '9' in ASCII, which catches a range that is
  // off by one. '\xd9' is negative where char is signed.
  EXPECT_FALSE(IsAsciiDigit('a') || IsAsciiDigit('/') || IsAsciiDigit(':') || IsAsciiDigit('\xd9'));
}

TEST(TextToolsTest, IsPrintStr) {
  // Line ends, tabs and even DEL pass, while other control characters and invalid UTF-8 do not.
  // The NUL row gives its length of 4, since a plain literal would end before the NUL.
  const std::pair<std::string, bool> cases[] = {
      {"", true},         {"$GPGGA,123519,4807.038,N*47\r\n", true}, {"tab\tok\x7f", true}, {"中文", true},
      {"bell\a", false},  {std::string("nul\0", 4), false},          {"\xc2\x85", false},  // U+0085, a C1 control
      {"bad\xff", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsPrintStr(text), want) << text;
}

TEST(TextToolsTest, ReplaceAllGoesOnAfterWhatItPutIn) {
  struct Case {
    std::string text, from, to, want;
  };
  const Case cases[] = {
      {"$id$-$id$", "$id$", "7", "7-7"},
      {"aaa", "a", "aa", "aaaaaa"},  // what is put in is not searched again
      {"aaaa", "aa", "b", "bb"},     // non-overlapping, from the left
      {"abc", "x", "y", "abc"},
      {"null,1,null", "null", "", ",1,"},
      {"", "a", "b", ""},
      {"abc", "", "x", "abc"},  // an empty search text finds nothing (and ends)
      {"", "", "x", ""},
      {"2 days 3 hour", "days", "天", "2 天 3 hour"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text << " / " << c.from;
  // One placeholder after the other, as a template is filled: a value that
  // holds a later placeholder is filled by the later step.
  std::string text = ReplaceAll("{$a$}", "$a$", "$b$");
  // The first step turned {$a$} into {$b$}, so the order of the steps decides what gets filled.
  EXPECT_EQ(ReplaceAll(text, "$b$", "x"), "{x}");
}

TEST(TextToolsTest, ReplaceReg) {
  struct Case {
    std::string text, pattern, replacement, want;
  };
  // A name after $ takes in as many letters and digits as it can, so braces are needed to set a
  // group apart from the text behind it. An empty match counts at each character boundary, but not
  // directly after a match: in "baaac", a* matches before b, over aaa and at the end, which gives
  // "xbxcx".
  const Case cases[] = {
      {"a1b22c", "[0-9]+", "#", "a#b#c"},
      {"2024-03-05", "(\\d+)-(\\d+)-(\\d+)", "$3/$2/$1", "05/03/2024"},
      {"2024-03-05", "(?P<y>\\d+)-(?P<m>\\d+)", "${m}.${y}", "03.2024-05"},
      {"ab", "(a)", "${1}x", "axb"},
      {"ab", "(a)", "$1x", "b"},  // $1x names the group "1x", which does not exist
      {"price", "price", "$$5", "$5"},
      {"ab", "a", "$", "$b"},
      {"ab", "a", "${", "${b"},
      {"abc", "", "-", "-a-b-c-"},
      {"中文", "", "|", "|中|文|"},
      {"aaa", "a*", "x", "x"},
      {"baaac", "a*", "x", "xbxcx"},
      {"abc", "^", "<", "<abc"},
      {"no match", "z", "y", "no match"},
  };
  for (const auto& c : cases) {
    auto [got, err] = ReplaceReg(c.text, c.pattern, c.replacement);
    EXPECT_TRUE(err.ok()) << c.pattern << ": " << err.message();
    EXPECT_EQ(got, c.want) << c.text << " ~ " << c.pattern << " -> " << c.replacement;
  }
  // A pattern that does not compile gives an error and an empty text, not the input unchanged.
  auto [got, err] = ReplaceReg("abc", "(", "x");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(got, "");
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
}

TEST(TextToolsTest, GetBetween) {
  struct Case {
    std::string text, begin, end;
    int n;
    std::string want;
  };
  // n counts pairs from 0, and a pair uses up both of its marks. In "a$$x$$b$$y$$c" the second $$
  // closes x and cannot open b, so pair 1 is y and there is no pair 2.
  const Case cases[] = {
      {"a$$x$$b$$y$$c", "$$", "$$", 0, "x"}, {"a$$x$$b$$y$$c", "$$", "$$", 1, "y"},
      {"a$$x$$b$$y$$c", "$$", "$$", 2, ""},  {"[a][b]", "[", "]", 1, "b"},
      {"[a][b]", "[", "]", 5, ""},           {"[a", "[", "]", 0, ""},
      {"no marks", "[", "]", 0, ""},         {"$$x$$$$y$$", "$$", "$$", 1, "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBetween(c.text, c.begin, c.end, c.n), c.want) << c.text << " " << c.n;
}

TEST(TextToolsTest, CutPrefixByRune) {
  struct Case {
    std::string text;
    int n;
    bool keep;
    uint32_t rune;
    std::string prefix, rest;
  };
  // n is the number of matches to pass over, and keep moves the matched character into the prefix.
  // With too few matches the prefix is empty and the rest is the whole text. A malformed byte is
  // matched as U+FFFD but handed back unchanged; its literal is split because \xffb would read as
  // one escape.
  const Case cases[] = {
      {"sys/users/list", 0, false, '/', "sys", "/users/list"},
      {"sys/users/list", 0, true, '/', "sys/", "users/list"},
      {"sys/users/list", 1, false, '/', "sys/users", "/list"},
      {"sys/users/list", 2, false, '/', "", "sys/users/list"},
      {"/x", 0, false, '/', "", "/x"},
      {"/x", 0, true, '/', "/", "x"},
      {"站点/列表", 0, false, '/', "站点", "/列表"},
      {"a中b", 0, true, 0x4E2D, "a中", "b"},
      {"a\xff"
       "b",
       0, false, 0xFFFD, "a",
       "\xff"
       "b"},
      {"", 0, false, '/', "", ""},
  };
  for (const auto& c : cases) {
    auto [prefix, rest] = CutPrefixByRune(c.text, c.n, c.keep, c.rune);
    EXPECT_EQ(prefix, c.prefix) << c.text << " " << c.n << " " << c.keep;
    EXPECT_EQ(rest, c.rest) << c.text << " " << c.n << " " << c.keep;
  }
  // The predicate form has no count and cuts at the first character that satisfies it, here the 1.
  auto [p, r] = CutPrefixFunc("ab1c", false, [](uint32_t c) { return c >= '0' && c <= '9'; });
  EXPECT_EQ(p, "ab");
  EXPECT_EQ(r, "1c");
}

TEST(TextToolsTest, TrimUtf8) {
  // The limit is in bytes and each of these characters takes three: 4 leaves room for one, 2 for
  // none.
  EXPECT_EQ(TrimUtf8Buf("中文", 4), "中");
  EXPECT_EQ(TrimUtf8Buf("中文", 2), "");
  EXPECT_EQ(TrimUtf8Buf("中文", 6), "中文");
  EXPECT_EQ(TrimUtf8Buf("a\xff中", 4), "a中");  // the bad byte is dropped and not counted
  EXPECT_EQ(TrimUtf8Str("ab中c", 3), "ab");     // stops at the first character that does not fit
  EXPECT_EQ(TrimUtf8Str("abc", 0), "");
}

TEST(TextToolsTest, ConstantTimeEquals) {
  struct Case {
    const char* given;
    const char* key;
    bool want;
  };
  // Unequal lengths are tried both ways round, because a loop over the length of just one side
  // could accept a prefix or a repeat.
  for (const Case& c : std::vector<Case>{{"k3y", "k3y", true},
                                         {"k3y", "k3Y", false},
                                         {"k3", "k3y", false},
                                         {"k3yk3y", "k3y", false},  // a repeat of the key is not the key
                                         {"", "", true},
                                         {"", "k", false},
                                         {"k", "", false}}) {
    EXPECT_EQ(ConstantTimeEquals(c.given, c.key), c.want) << c.given << " / " << c.key;
  }
}

TEST(TextToolsTest, ControlBytesAreEscapedAndTheRestKept) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Carriage return, line feed and tab get their short escapes, other control bytes \x and two hex
  // digits.
  for (const Case& c : std::vector<Case>{
           {"plain 中文 \\n", "plain 中文 \\n"},  // a backslash a peer wrote stays as it is
           {"a\r\nb", "a\\r\\nb"},
           {"\x1b[31mred", "\\x1b[31mred"},
           {"tab\there", "tab\\there"},
           {std::string("nul\0x", 5), "nul\\x00x"},
           {"del\x7f", "del\\x7f"},
           {"\x01\x1f", "\\x01\\x1f"},
           {"", ""},
       }) {
    EXPECT_EQ(EscapeControlBytes(c.text), c.want) << c.want;
  }
  std::string text = "keep\nthis|esc\nape";
  // Offset 10 is the first byte after the bar, so the line feed at 4 stays and the one at 13 is
  // escaped.
  EscapeControlBytesFrom(text, 10);
  EXPECT_EQ(text, "keep\nthis|esc\\nape");
}

TEST(TextToolsTest, ShortenForLog) {
  EXPECT_EQ(ShortenForLog("abc", 3), "abc");
  // The bound of 3 covers the kept text alone; the note with the full length comes on top.
  EXPECT_EQ(ShortenForLog("abcd", 3), "abc...(4 bytes)");
  // Cut at a whole character: "中" is three bytes.
  EXPECT_EQ(ShortenForLog("a中文", 5), "a中...(7 bytes)");
  EXPECT_EQ(ShortenForLog(""), "");
  const std::string big(1 << 20, 'x');
  const std::string shown = ShortenForLog(big);
  EXPECT_EQ(shown, std::string(kLoggedTextBound, 'x') + "...(1048576 bytes)");

  // Within the bound in all, the note included.
  EXPECT_EQ(ShortenToFit("abcdefghijklmnop", 16), "abcdefghijklmnop");
  // The note "...(17 bytes)" takes 13 of the 16 bytes, which leaves 3 for text.
  EXPECT_EQ(ShortenToFit("abcdefghijklmnopq", 16), "abc...(17 bytes)");
  // 18 - 13 leaves 5 bytes: "a中" takes 4, and the next character would make it 7.
  EXPECT_EQ(ShortenToFit("a中文字abcdefghijk", 18), "a中...(21 bytes)");
  // A bound smaller than the note still yields the whole note, so the result has 13 bytes here.
  EXPECT_EQ(ShortenToFit("abcdefghijklmnopq", 5), "...(17 bytes)");
  const std::string fit = ShortenToFit(big, kLoggedTextBound);
  EXPECT_EQ(fit.size(), kLoggedTextBound);
  EXPECT_TRUE(fit.ends_with("xxx...(1048576 bytes)")) << fit.substr(fit.size() - 40);
}

}  // namespace
}  // namespace gnss
