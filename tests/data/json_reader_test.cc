#include "data/json_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "data/super_value.h"
#include "support/live_heap.h"

namespace gnss {
namespace {

// The test environment pins TZ=Asia/Shanghai (UTC+8).

std::string Reply(const std::string& text) {
  auto [v, err] = NewSVFromBuf(text);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return v.AsJSONBytes(true);
}

std::string ReadError(const std::string& text) {
  auto r = NewSVFromBuf(text);
  return r.err.message();
}

TEST(JsonReaderTest, ErrorTextsAndExcerpts) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"  \r\n", "解析在数据  \r\n处发生错误：缺少对象的结束返回符}"},
      {"{", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"{ ", "解析在数据 处发生错误：缺少对象的结束返回符}"},
      {R"({"a":1)", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {R"({"a":"x" )", "解析在数据 处发生错误：缺少对象的结束返回符}"},
      {"[", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"[1", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"[1, ", "解析在数据 处发生错误：缺少数组结构的结束返回符]"},
      {"[1 2]", "解析在数据 2]处发生错误：缺少值分隔符,"},
      {"[1,2}", "解析在数据}处发生错误：缺少值分隔符,"},
      {R"({"a":1 "b":2})", R"(解析在数据 "b":2}处发生错误：缺少值分隔符,)"},
      {"{} x", "解析在数据 x处发生错误：未知的错误"},
      {"{}x", "解析在数据x处发生错误：未知的错误"},
      {R"({"a" 1})", "解析在数据 1}处发生错误：缺少键值分隔符："},
      {R"({"a")", "解析在数据处发生错误：缺少键值分隔符："},
      {R"({"a":1,})", "解析在数据}处发生错误：缺少键值开始的\""},
      {R"({a:1})", "解析在数据a:1}处发生错误：缺少键值开始的\""},
      {R"({"abc)", "解析在数据处发生错误：缺少键值开始的\""},
      {R"(["abc)", "解析在数据处发生错误：缺少字符串结束\""},
      {R"(["abc\"])", "解析在数据处发生错误：缺少字符串结束\""},
      {"[1 2" + std::string(40, 'x'), "解析在数据 2" + std::string(30, 'x') + "处发生错误：缺少值分隔符,"},
      {"[tru]", "无效的Json格式"},
      {"[nul]", "无效的Json格式"},
      {"[fals]", "无效的Json格式"},
      {"[nan]", "无效的Json格式"},
      {"[x]", "无效的Json格式"},
      {"[-]", "无效的Json格式"},
      {"[+ ]", "无效的Json格式"},
      {"[1,]", "无效的Json格式"},
      {"[,1]", "无效的Json格式"},
      {R"({"a":})", "无效的Json格式"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.input), c.error) << "input: " << c.input;
}

TEST(JsonReaderTest, NestingBeyondAThousandLevelsIsRefused) {
  EXPECT_EQ(Reply(std::string(1000, '[') + std::string(1000, ']')), std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_EQ(ReadError(std::string(1001, '[') + std::string(1001, ']')), "无效的Json格式");
  EXPECT_EQ(ReadError(std::string(100000, '[')), "无效的Json格式");
  std::string objects;
  for (int i = 0; i < 1001; ++i) objects += R"({"a":)";
  EXPECT_EQ(ReadError(objects), "无效的Json格式");
}

// "[1,1,...,1]" of n numbers.
std::string Numbers(size_t n) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += i > 0 ? ",1" : "1";
  return text + "]";
}

json::ReadLimits Bounds(size_t max_values, int max_depth) {
  json::ReadLimits limits;
  limits.max_values = max_values;
  limits.max_depth = max_depth;
  return limits;
}

// A text reads within bounds that hold it, as without; one value or one
// level more stops the read with the bound's error, whatever the text holds
// after it (a bad text within its bounds keeps its own error).
TEST(JsonReaderTest, ValuesAndNestingPastTheirBoundsStopTheRead) {
  using json::ReadStop;
  struct Case {
    std::string text;
    size_t max_values;
    int max_depth;
    std::string error;  // empty: the text reads
    ReadStop stop;
  };
  const std::string nested = R"({"a":[{"b":1}],"c":2})";  // 5 values, 3 levels
  const Case cases[] = {
      {"[1,2,3]", 4, 64, "", ReadStop::kNone},
      {"[1,2,3]", 3, 64, "JSON的值超过3个", ReadStop::kValues},
      {nested, 5, 3, "", ReadStop::kNone},
      {nested, 4, 3, "JSON的值超过4个", ReadStop::kValues},
      {nested, 5, 2, "JSON的嵌套超过2层", ReadStop::kDepth},
      {"[[[]]]", SIZE_MAX, 3, "", ReadStop::kNone},
      {"[[[]]]", SIZE_MAX, 2, "JSON的嵌套超过2层", ReadStop::kDepth},
      {R"({"a":{"b":{}}})", SIZE_MAX, 2, "JSON的嵌套超过2层", ReadStop::kDepth},
      {"42 ", 1, 1, "", ReadStop::kNone},
      // Around the reader's looks at its bounds, every 256 values.
      {Numbers(255), 256, 1, "", ReadStop::kNone},
      {Numbers(256), 256, 1, "JSON的值超过256个", ReadStop::kValues},
      {Numbers(256), 257, 1, "", ReadStop::kNone},
      {Numbers(1000), 1001, 1, "", ReadStop::kNone},
      {Numbers(1000), 1000, 1, "JSON的值超过1000个", ReadStop::kValues},
      {"[1,1,1,x]", 3, 64, "JSON的值超过3个", ReadStop::kValues},
      {"[1,x]", 10, 64, "无效的Json格式", ReadStop::kNone},
      // The reader's own bound holds whatever a caller asks, with its text of before.
      {std::string(1001, '['), SIZE_MAX, 5000, "无效的Json格式", ReadStop::kDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " values " + std::to_string(c.max_values) + " depth " +
                 std::to_string(c.max_depth));
    BoundedRead r = NewSVFromBufWithin(c.text, Bounds(c.max_values, c.max_depth));
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(r.stop, c.stop);
    if (c.error.empty()) {
      auto [plain, err] = NewSVFromBuf(c.text);
      ASSERT_FALSE(err);
      EXPECT_EQ(r.value.AsJSONBytes(true), plain.AsJSONBytes(true));
    }
  }
}

// A read past its value bound stops there: what it built is the bound's
// worth, not the text's.
TEST(JsonReaderTest, AReadPastItsBoundBuildsNoMoreThanTheBound) {
  const std::string text = Numbers(1000000);
  auto heap = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*heap, text, Bounds(1000, 64));
  EXPECT_EQ(r.stop, json::ReadStop::kValues);
  // The copy of the text, and a chunk of nodes for a thousand values (the
  // whole tree would take 32 MB).
  EXPECT_LE(heap->Footprint(), text.size() + (512u << 10));
}

// The memory a read takes is asked of its grant before it is taken: an
// open grant covers the tree as it stands; one that runs out stops the read
// with no more taken than it gave, and a few chunks.
TEST(JsonReaderTest, AReadTakesTheMemoryItsGrantGivesAndNoMore) {
  const std::string text = Numbers(200000);
  size_t granted = 0;
  json::ReadLimits open;
  open.grant = [&](size_t bytes) {
    granted += bytes;
    return true;
  };
  auto heap = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*heap, text, open);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.root->size, 200000u);
  EXPECT_GE(granted + json::kUngrantedReadBytes, heap->Footprint());
  for (size_t budget : {size_t{0}, size_t{100} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(budget);
    size_t given = 0;
    json::ReadLimits bounded;
    bounded.grant = [&](size_t bytes) {
      if (given + bytes > budget) return false;
      given += bytes;
      return true;
    };
    auto small = json::Heap::Make();
    json::ReadOutcome stopped = json::ReadJson(*small, text, bounded);
    EXPECT_EQ(stopped.stop, json::ReadStop::kMemory);
    EXPECT_EQ(stopped.err.message(), "JSON解析所需的内存超过了可用的预算");
    EXPECT_LE(small->Footprint(), given + json::kUngrantedReadBytes + (512u << 10));
  }
}

// A large read grows the thread's scratch stacks to its largest container;
// once it is done they keep no more than any small read leaves, so a thread
// that read a large body holds no memory for it afterwards (the heaps' pool
// of full chunks keeps at most 16 MiB for every thread together).
TEST(JsonReaderTest, ALargeReadLeavesNoScratchBehindOnItsThread) {
  std::string text = "{";
  for (int i = 0; i < 600000; ++i) text += i > 0 ? ",\"\":0" : "\"\":0";
  text += "}";
  const size_t before = testing::LiveHeapBytes();
  {
    auto heap = json::Heap::Make();
    json::ReadOutcome r = json::ReadJson(*heap, text, json::ReadLimits{});
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.root->size, 600000u);
  }
  // Its member stack alone held 24 MiB.
  EXPECT_LE(testing::LiveHeapBytes(), before + (18u << 20));
}

TEST(JsonReaderTest, NumbersReadAsInt64OrFloat64) {
  struct Case {
    std::string input;
    std::string reply;
  };
  const Case cases[] = {
      {"[1.5, 2, 1e5, 1E2, -0, 0.1, 12345678901234567890]", "[1.5,2,100000,100,0,0.1,12345678901234567168]"},
      {"[3200000.1234,116.123456,-2.5e-3,1E+2]", "[3200000.1234,116.123456,-0.0025,100]"},
      {"[9223372036854775807,-9223372036854775808,9223372036854775808]",
       "[9223372036854775807,-9223372036854775808,9223372036854775808]"},
      // Runs that are not JSON numbers read as 0.
      {"[1.2.3,+1.5,1.,.5,+1,1e,1-2,--1,1e+]", "[0,0,0,0,0,0,0,0,0]"},
      // Beyond the 64-bit float range: read as 0 like other numbers that do not read.
      {"[1e400,-1e400,1e-400,1" + std::string(400, '0') + "]", "[0,0,0,0]"},
      {"[1.5x]", ""},
  };
  for (const Case& c : cases) {
    if (c.reply.empty()) {
      EXPECT_EQ(ReadError(c.input), "解析在数据x]处发生错误：缺少值分隔符,");
    } else {
      EXPECT_EQ(Reply(c.input), c.reply) << c.input;
    }
  }
  auto [v, err] = NewSVFromBuf("[1e5, 7, 0.1, 12345678901234567890]");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.ValueByIndex(0)->Variant(), AnyValue(100000.0));
  EXPECT_EQ(v.ValueByIndex(1)->Variant(), AnyValue(int64_t{7}));
  EXPECT_EQ(v.ValueByIndex(2)->Variant(), AnyValue(0.1));
  EXPECT_EQ(v.ValueByIndex(3)->Variant(), AnyValue(12345678901234567890.0));
}

TEST(JsonReaderTest, NumberAtTheVeryEndGivesNoValue) {
  auto r = NewSVFromBuf("42");
  EXPECT_EQ(r.err.message(), "JSON解析异常, 数据:42");
  auto ok = NewSVFromBuf("42 ");
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.Variant(), AnyValue(int64_t{42}));
  EXPECT_TRUE(NewSVObjectFromBufIfErrThenNew("42").IsObject());
  EXPECT_EQ(NewSVObjectFromBufIfErrThenNew("42").AsJSONBytes(true), "{}");
  EXPECT_EQ(NewSVObjectFromBufIfErrThenNew("[1").AsJSONBytes(true), "{}");
  EXPECT_EQ(NewSVObjectFromBufIfErrThenNew(R"( {"a":[1]} )").AsJSONBytes(true), R"({"a":[1]})");
}

TEST(JsonReaderTest, DuplicateKeysAreKeptAndLookupsFindTheFirst) {
  auto [v, err] = NewSVFromBuf(R"({"a":1,"b":true,"a":2})");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.AsInt64("a", -1), 1);
  EXPECT_EQ(v.Length(), 3);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":1,"b":true,"a":2})");
  v.SetKeyValue("a", 5);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":5,"b":true,"a":2})");
}

TEST(JsonReaderTest, RawTextsAreWrittenBackExactlyUntilRead) {
  const std::string input = R"({"t":"a\u00e9","s":"\/x\"y\\","c":"中"})";
  auto [v, err] = NewSVFromBuf(input);
  ASSERT_FALSE(err);
  EXPECT_EQ(v.AsJSONBytes(true), input);
  EXPECT_EQ(v.AsJSONBytes(false), "{\r\n  \"t\":\"a\\u00e9\",\r\n  \"s\":\"\\/x\\\"y\\\\\",\r\n  \"c\":\"中\"\r\n}");
  EXPECT_EQ(v.VarByName("c"), AnyValue("中"));
  EXPECT_EQ(v.ValueByName("t")->String(), "aé");
  EXPECT_EQ(v.StringByName("s", ""), R"(/x"y\)");
  EXPECT_EQ(v.StringByName("c", ""), "中");
  EXPECT_EQ(v.AsJSONBytes(true), R"({"t":"a\u00E9","s":"/x\"y\\","c":"\u4E2D"})");
  EXPECT_EQ(v.AsJSONBytes(false), "{\r\n  \"t\":\"aé\",\r\n  \"s\":\"/x\\\"y\\\\\",\r\n  \"c\":\"中\"\r\n}");
}

TEST(JsonReaderTest, KeysAreDecodedAtTheFirstMissedLookup) {
  auto [v, err] = NewSVFromBuf(R"({"k\u0041":1,"b":2,"中":3})");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.AsInt64("b", 0), 2);  // found among the undecoded keys
  EXPECT_EQ(v.KeyNameByIndex(0), R"(k\u0041)");
  EXPECT_EQ(v.AsJSONBytes(true), R"({"k\u0041":1,"b":2,"中":3})");
  EXPECT_FALSE(v.ValueByName("missing"));
  EXPECT_EQ(v.KeyNameByIndex(0), "kA");
  EXPECT_EQ(v.AsInt64("kA", 0), 1);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"kA":1,"b":2,"\u4E2D":3})");

  auto [w, err2] = NewSVFromBuf(R"({"k\u0041":1})");
  ASSERT_FALSE(err2);
  EXPECT_EQ(w.AsInt64(R"(k\u0041)", 0), 0);  // a name with a backslash decodes first
  EXPECT_EQ(w.AsInt64("kA", 0), 1);

  auto [x, err3] = NewSVFromBuf(R"({"k\u0041":1})");
  ASSERT_FALSE(err3);
  x.SetKeyValue("z", 2);  // adding a key decodes them
  EXPECT_EQ(x.AsJSONBytes(true), R"({"kA":1,"z":2})");
  // A backslash does not protect a double quote in a key; one at the end stays.
  auto [y, err4] = NewSVFromBuf(R"({"k\":1})");
  ASSERT_FALSE(err4);
  EXPECT_EQ(y.AsInt64(R"(k\)", 0), 1);
}

// Every decimal reads as the nearest double, as the C library reads it,
// whichever way the reader takes to it.
TEST(JsonReaderTest, DecimalsReadAsTheNearestDouble) {
  const char* texts[] = {
      "0.1",
      "39.90421234",
      "-116.40741234",
      "-0.0",
      "00.5",
      "3200000.1234",
      "999999999999999.9",
      "1234567890123456.7",
      "0.3",
      "2.675",
      "0.000000000000000000001",
      "0.0000000000000000000001",
      "9007199254740993.0",
      "1.7976931348623157",
      "4.9406564584124654",
      "123456789012345.6789",
      "1.00000000000000005",
  };
  for (const char* text : texts) {
    auto [v, err] = NewSVFromBuf(std::string("[") + text + "]");
    ASSERT_FALSE(err) << text;
    double read = v.ValueByIndex(0)->Variant().AsDouble();
    double want = std::strtod(text, nullptr);
    EXPECT_EQ(std::memcmp(&read, &want, sizeof read), 0) << text << ": " << read << " vs " << want;
  }
}

// Texts and keys end at the right quote wherever quotes and backslashes fall
// in the input, up to its last byte.
TEST(JsonReaderTest, TextsAndKeysEndAtTheirQuoteAnywhereInTheInput) {
  for (size_t pad = 0; pad < 40; ++pad) {
    const std::string lead(pad, 'a');
    struct Case {
      std::string input;
      std::string key;
      std::string value;  // empty: the input does not read
    };
    const Case cases[] = {
        {R"({")" + lead + R"(":")" + lead + R"(\"x"})", lead, lead + "\"x"},
        {R"({")" + lead + R"(":")" + lead + R"(\\"})", lead, lead + "\\"},
        {R"({")" + lead + R"(\\b":")" + lead + R"(\\\"\\"})", lead + "\\b", lead + "\\\"\\"},
        {R"({"k":")" + lead + R"(\"})", "", ""},
        {R"({"k":")" + lead, "", ""},
        {R"({"k":")" + lead + "\\", "", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.input);
      auto [v, err] = NewSVFromBuf(c.input);
      if (c.value.empty()) {
        EXPECT_TRUE(err);
        continue;
      }
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(v.StringByName(c.key, "(absent)"), c.value);
    }
  }
}

TEST(JsonReaderTest, EscapesDecodeOnFirstRead) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {R"(\"\'\/\\\a\b\f\n\r\t\v)", "\"'/\\\a\b\f\n\r\t\v"},
      {R"(\u0041\u00e9\u4E2D)", "Aé中"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {R"(\uDE00)", "\xEF\xBF\xBD"},
      {R"(\uD83D\uD83D\uDE00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\u41g)", "Ag"},
      {R"(\u4E2)", "\xD3\xA2"},
      {R"(\uzz)", R"(\uzz)"},
      {R"(\x\q)", R"(\x\q)"},
  };
  for (const Case& c : cases) {
    auto [v, err] = NewSVFromBuf("[\"" + c.raw + "\"]");
    ASSERT_FALSE(err) << c.raw;
    EXPECT_EQ(v.ValueByIndex(0)->String(), c.decoded) << c.raw;
  }
  auto [v, err] = NewSVFromBuf(R"(["\uD83D\uDE00"])");
  ASSERT_FALSE(err);
  v.ValueByIndex(0)->String();
  EXPECT_EQ(v.AsJSONBytes(true), R"(["\uD83D\uDE00"])");
  EXPECT_EQ(v.AsJSONBytes(false), "[\r\n  \"\xF0\x9F\x98\x80\"\r\n]");
}

TEST(JsonReaderTest, DateTextsBecomeDates) {
  struct Case {
    std::string input;
    std::string reply;
    std::string text_form;  // of the element
  };
  const Case cases[] = {
      {R"j(["/Date(1700000000000)/"])j", R"j(["/Date(1700000000000)/"])j", "2023-11-15 06:13:20"},
      {R"j(["/Date(1700000000123)/"])j", R"j(["/Date(1700000000000)/"])j", "2023-11-15 06:13:20"},
      {R"j(["Date(999999999)"])j", R"j(["/Date(999999999000)/"])j", "2001-09-09 09:46:39"},
      {R"j(["Date(1000000000)"])j", R"j(["/Date(1000000000)/"])j", "1970-01-12 21:46:40"},
      {R"j(["/Date(abc)/"])j", R"j(["/Date(abc)/"])j", "/Date(abc)/"},
      {R"j(["/Date()/"])j", R"j(["/Date()/"])j", "/Date()/"},
      {R"j(["\/Date(1)\/"])j", R"j(["\/Date(1)\/"])j", "/Date(1)/"},
      {R"j(["/Date(99999999999999999999)/"])j", R"j(["/Date(99999999999999999999)/"])j",
       "/Date(99999999999999999999)/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reply(c.input), c.reply) << c.input;
    auto [v, err] = NewSVFromBuf(c.input);
    ASSERT_FALSE(err);
    EXPECT_EQ(v.ValueByIndex(0)->String(), c.text_form) << c.input;
  }
  auto [v, err] = NewSVFromBuf(R"j({"d":"Date(999999999)"})j");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.AsJSONBytes(false), "{\r\n  \"d\":\"/Date(999999999000)/\"\r\n}");
  EXPECT_EQ(v.String(), "{\r\n  \"d\":\"2001-09-09 09:46:39\"\r\n}");
  EXPECT_EQ(v.VarByName("d"), AnyValue(Time::FromUnix(999999999, 0, Zone::Local())));
  EXPECT_EQ(v.Variant(), AnyValue(R"j({"d":"2001-09-09 09:46:39"})j"));
  EXPECT_TRUE(v.AsDateTime("d", Time()).SameInstant(Time::FromUnix(999999999)));
}

TEST(JsonReaderTest, WordsAndLoneValues) {
  EXPECT_EQ(Reply("[true,false,null] "), "[true,false,null]");
  auto [v, err] = NewSVFromBuf("null");
  ASSERT_FALSE(err);
  EXPECT_EQ(v.String(), "null");
  v.SetKeyValue("a", 1);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":1})");
  auto [w, err2] = NewSVFromBuf(" null ");
  ASSERT_FALSE(err2);
  EXPECT_EQ(w.String(), "null");
  EXPECT_EQ(Reply(R"( "x" )"), R"("x")");
}

// Mangled texts never crash the reader, and whatever reads is written back in
// the reply form as a text that reads again.
TEST(JsonReaderTest, MangledTextsGiveErrorsOrValuesThatWriteBack) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,\\u0123456789abcdefDate()/ \t\r\n-+.eEtrunlsf\xe4\xb8\xad\xff";
  const std::string seeds[] = {R"({"a":[1,2.5,"x\u00e9",{"b":null}],"c":"/Date(1700000000000)/","k\u0041":true})",
                               R"(["\uD83D\uDE00",1e5,-0,[[]],{}])"};
  for (int iter = 0; iter < 5000; ++iter) {
    std::string s = seeds[iter % 2];
    for (int e = static_cast<int>(rng() % 6); e > 0; --e) {
      size_t pos = rng() % s.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          s.erase(pos, 1);
          break;
        case 1:
          s.insert(pos, 1, c);
          break;
        default:
          s[pos] = c;
      }
      if (s.empty()) s.push_back('{');
    }
    auto [v, err] = NewSVFromBuf(s);
    if (err) continue;
    v.String();
    v.Variant();
    v.ForceByPath("a.0.q").SetKeyValue("w", 1);
    const std::string reply = v.AsJSONBytes(true);
    EXPECT_FALSE(NewSVFromBuf(reply + " ").err) << s << " -> " << reply;
  }
}

TEST(JsonReaderTest, FilesSkipAByteOrderMark) {
  const auto dir = std::filesystem::temp_directory_path() / ("sv_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.json").string();
  {
    std::ofstream f(path, std::ios::binary);
    f << "\xEF\xBB\xBF{\"a\":1}";
  }
  auto [v, err] = NewSVFromFile(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(v.AsInt64("a", 0), 1);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "7";
  }
  EXPECT_EQ(NewSVFromFile(path).err.message(), "JSON解析异常, 文件:" + path);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "{";
  }
  EXPECT_EQ(NewSVFromFile(path).err.message(), "解析在数据处发生错误：缺少对象的结束返回符}");
  EXPECT_TRUE(NewSVFromFile((dir / "missing.json").string()).err);
  // A folder where a file was expected is an error, not an exception.
  EXPECT_EQ(NewSVFromFile(dir.string()).err.message(), "read " + dir.string() + ": Is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gnss
