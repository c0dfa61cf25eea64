/*
 * Checks SuperValue, a handle on a node in a JSON tree: setting, reading, converting, linking and
 * freeing. Most tests parse a text with Read, act through handles and compare the whole tree as
 * the text from AsJSONBytes(true). Setting a handle as a member normally links the node instead of
 * copying it, so a change made through one tree is looked for in the other. Each tree's nodes live
 * in a shared heap; the memory tests watch it through weak pointers, which do not keep it alive,
 * and through its Footprint.
 */
#include "data/super_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/json_reader.h"
#include "foundation/format.h"

namespace gnss {
namespace {

// The test environment pins TZ=Asia/Shanghai (UTC+8).

SuperValue Read(const std::string& text) {
  auto [v, err] = NewSVFromBuf(text);
  // An ASSERT macro would return without a value, which this function cannot do, so a bad text
  // fails the test and the caller carries on with whatever came back.
  EXPECT_FALSE(err) << text << ": " << err.message();
  return v;
}

TEST(SuperValueTest, MembersKeepTheOrderInWhichTheyWereFirstSet) {
  SuperValue v;
  // Setting code a second time replaces 0 by -1 but leaves it ahead of msg.
  v.SetKeyValue("code", 0).SetKeyValue("msg", "x").SetKeyValue("code", -1);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"code":-1,"msg":"x"})");
  v.SetKeyValue("msg", AnyValue());  // none sets nothing
  v.SetKeyValue("none", AnyValue());
  EXPECT_EQ(v.AsJSONBytes(true), R"({"code":-1,"msg":"x"})");
  v.RemoveKey("code");
  v.RemoveKey("missing");
  EXPECT_EQ(v.AsJSONBytes(true), R"({"msg":"x"})");
}

TEST(SuperValueTest, KindsSetFromProgramValues) {
  const Time t = Time::FromUnix(1700000000, 900000000, Zone::Local());
  SuperValue v;
  // The pair named by the number 42 is skipped. The time becomes whole Unix seconds, the bytes
  // become base64, and 1<<63 wraps to the lowest int64.
  v.SetKeyValues("t", t, "f32", 0.5f, "u8", uint8_t{7}, "u64", uint64_t{1} << 63, "b", true, "bytes", Bytes{"ab"}, 42,
                 "skipped", "s", std::string("x"));
  EXPECT_EQ(v.AsJSONBytes(true),
            R"({"t":1700000000,"f32":0.5,"u8":7,"u64":-9223372036854775808,"b":true,"bytes":"YWI=","s":"x"})");
  // As an object member a float is widened to 64 bits, while an array element below keeps its 32.
  EXPECT_EQ(v.ValueByName("f32")->node()->kind, json::Kind::kFloat64);
  EXPECT_THROW(v.SetKeyValues("a", 1, "b"), std::logic_error);
  try {
    v.SetKeyValues("odd");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "kv Pairs 长度必须是双数");
  }

  SuperValue a;
  a.ForceArrayByPath("a");
  SuperValue arr = *a.ValueByName("a");
  // Arrays treat values differently from objects: an index past the end appends, so 5 lands at 0,
  // and an unset value becomes an empty text instead of being ignored. A time is written as
  // /Date(milliseconds)/ and bytes stay plain text.
  arr.SetIndexValue(5, AnyValue()).ArrayAppendValue(t).ArrayAppendValue(0.5f).ArrayAppendValue(Bytes{"ab"});
  arr.ArrayAppendValue(Error("e"));
  EXPECT_EQ(a.AsJSONBytes(true), R"({"a":["","/Date(1700000000000)/",0.5,"ab",""]})");
  EXPECT_EQ(arr.ValueByIndex(2)->node()->kind, json::Kind::kFloat32);
  // The element is still a time, not just text: it prints in local time, 22:13:20 UTC being
  // 06:13:20 at +8.
  EXPECT_EQ(arr.ValueByIndex(1)->String(), "2023-11-15 06:13:20");

  SuperValue g;
  g.SetKeyValue("list", std::vector<int>{1, 2}).SetKeyValue("map", std::map<std::string, float>{{"x", 0.1f}});
  int n = 3;
  // A pointer stores the value it points to, and a null pointer counts as unset, so np never
  // appears. The float 0.1f shows its widened digits, 0.10000000149011612.
  g.SetKeyValue("p", &n).SetKeyValue("np", static_cast<const int*>(nullptr));
  EXPECT_EQ(g.AsJSONBytes(true), R"({"list":[1,2],"map":{"x":0.10000000149011612},"p":3})");
}

TEST(SuperValueTest, ArrayMembersAndKindChanges) {
  SuperValue v = Read("[1,2,3] ");
  // On an array a numeric name is an index, so "2" replaces the third element.
  v.SetKeyValue("2", 7);
  EXPECT_EQ(v.AsJSONBytes(true), "[1,2,7]");
  v.SetKeyValue("-2", 8);  // a negative index appends
  EXPECT_EQ(v.AsJSONBytes(true), "[1,2,7,8]");
  // A name that is not a number turns the array into an object and its elements are lost.
  // SetIndexValue below does the reverse.
  v.SetKeyValue("a", 7);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":7})");
  v.SetIndexValue(0, 1);
  EXPECT_EQ(v.AsJSONBytes(true), "[1]");
  v.AppendObject().SetKeyValue("x", 1);
  EXPECT_EQ(v.AsJSONBytes(true), R"([1,{"x":1}])");
  SuperValue s = Read(R"({"a":"x"})");
  // The text "x" gives way to an array holding the new object. The change is made in the node
  // itself, so s sees it.
  s.ValueByName("a")->AppendObject();
  EXPECT_EQ(s.AsJSONBytes(true), R"({"a":[{}]})");
}

TEST(SuperValueTest, HandlesShareNodesAcrossTrees) {
  SuperValue reply;
  {
    SuperValue rows = Read(R"([{"id":"1"}] )");
    reply.SetKeyValue("data", rows);
    // The row is changed after the link was made, and reply must show the new name too.
    rows.ValueByIndex(0)->SetKeyValue("name", "n");
    EXPECT_EQ(rows.AsJSONBytes(true), R"([{"id":"1","name":"n"}])");
  }
  // The linked tree outlives its own handles.
  EXPECT_EQ(reply.AsJSONBytes(true), R"({"data":[{"id":"1","name":"n"}]})");
  SuperValue data = *reply.ValueByName("data");
  data.AppendObject().SetKeyValue("id", "2");
  EXPECT_EQ(reply.AsJSONBytes(true), R"({"data":[{"id":"1","name":"n"},{"id":"2"}]})");

  // Links both ways between two trees.
  SuperValue a;
  SuperValue b;
  // The member x is b's node y itself, so the k set through b further down shows up in a.
  a.SetKeyValue("x", b.ForceByPath("y"));
  b.SetKeyValue("z", a.ForceByPath("w"));
  b.ForceByPath("y").SetKeyValue("k", 1);
  EXPECT_EQ(a.AsJSONBytes(true), R"({"x":{"k":1},"w":{}})");
  EXPECT_EQ(b.AsJSONBytes(true), R"({"y":{"k":1},"z":{}})");
  // As an any value the handle is linked too.
  SuperValue c;
  c.SetKeyValues("a", a);
  a.SetKeyValue("more", true);
  EXPECT_EQ(c.AsJSONBytes(true), R"({"a":{"x":{"k":1},"w":{},"more":true}})");
}

// Replies built per request each link one member of a long-lived template.
TEST(SuperValueTest, LinkedTemplateMembersLeaveTheTemplateAsItWas) {
  SuperValue tmpl = Read(R"({"station":{"id":"S1","name":"\u5317\u4eac"},"other":1})");
  // Taken before any link, so the comparison after 10000 replies shows whether linking leaves
  // anything behind in the template.
  const size_t before = tmpl.heap()->Footprint();
  std::weak_ptr<json::Heap> last_reply;
  for (int i = 0; i < 10000; ++i) {
    SuperValue reply;
    // The optional handle from ValueByName can be passed straight in as the value.
    reply.SetKeyValue("code", 0).SetKeyValue("data", tmpl.ValueByName("station"));
    reply.SetKeyValue("n", i);
    ASSERT_EQ(reply.AsJSONBytes(true), Sprintf(R"({"code":0,"data":{"id":"S1","name":"\u5317\u4eac"},"n":%d})", i));
    last_reply = reply.heap();
  }
  EXPECT_TRUE(last_reply.expired());  // each reply's memory went with the reply
  EXPECT_EQ(tmpl.heap()->Footprint(), before);

  // A reply keeps the template's storage alive; the last of both frees it.
  std::weak_ptr<json::Heap> tmpl_heap = tmpl.heap();
  // Held by pointer so that the test can choose the moment when the last user of the template's
  // storage goes away.
  auto reply = std::make_unique<SuperValue>();
  reply->SetKeyValue("data", tmpl.ValueByName("station"));
  tmpl = SuperValue();
  EXPECT_FALSE(tmpl_heap.expired());
  EXPECT_EQ(reply->StringByPath("data.id", ""), "S1");
  // A change through the reply's handle is a change of the template's node,
  // made in the template's own storage.
  reply->ValueByName("data")->SetKeyValue("added", std::string(100, 'x'));
  EXPECT_EQ(reply->StringByPath("data.added", "").size(), 100u);
  reply.reset();
  EXPECT_TRUE(tmpl_heap.expired());
}

TEST(SuperValueTest, ChangesShowThroughBothTreesOfALink) {
  SuperValue tmpl = Read(R"({"m":{"a":1}})");
  SuperValue r1;
  SuperValue r2;
  r1.SetKeyValue("x", tmpl.ValueByName("m"));
  // This link goes through r1, yet it must lead to the template's node and not to a copy. All
  // three trees then show each change, whichever handle made it.
  r2.SetKeyValue("y", *r1.ValueByName("x"));  // linked on from the first linker
  tmpl.ValueByName("m")->SetKeyValue("b", "t");
  r2.ValueByName("y")->SetKeyValue("a", 2);
  // The path runs through the link, so the new level deep is created inside the shared node.
  r1.ForceByPath("x.deep").SetKeyValue("z", true);
  const std::string m = R"({"a":2,"b":"t","deep":{"z":true}})";
  EXPECT_EQ(tmpl.AsJSONBytes(true), R"({"m":)" + m + "}");
  EXPECT_EQ(r1.AsJSONBytes(true), R"({"x":)" + m + "}");
  EXPECT_EQ(r2.AsJSONBytes(true), R"({"y":)" + m + "}");
  EXPECT_TRUE(r2.ValueByName("y")->SameNode(*tmpl.ValueByName("m")));
  // Setting the linking member sets the shared node.
  r1.SetKeyValue("x", 5);
  EXPECT_EQ(tmpl.AsJSONBytes(true), R"({"m":5})");
}

TEST(SuperValueTest, DroppingTreesAfterManyLinksKeepsTheStackFlat) {
  SuperValue tmpl = Read(R"({"m":{"a":1}})");
  std::vector<SuperValue> replies(20000);
  for (auto& r : replies) r.SetKeyValue("m", tmpl.ValueByName("m"));
  // The template's own handle goes first, leaving its storage to be held by the 20000 replies
  // alone.
  tmpl = SuperValue();
  EXPECT_EQ(replies.back().AsJSONBytes(true), R"({"m":{"a":1}})");
  replies.clear();

  // A chain of trees, each linking a node of the one before.
  std::weak_ptr<json::Heap> first;
  {
    SuperValue prev;
    first = prev.heap();
    for (int i = 0; i < 30000; ++i) {
      SuperValue next;
      next.SetKeyValue("prev", prev);
      // Moving prev on leaves each older tree held only by the link from the next one. When the
      // scope ends, one release has to take down a chain of 30000 trees, which would nest that
      // deep if each freed the next by recursion.
      prev = next;
    }
  }
  EXPECT_TRUE(first.expired());
}

TEST(SuperValueTest, TwoThreadsBuildRepliesFromOneTemplate) {
  SuperValue tmpl = Read(R"({"m":{"id":"S1","list":[1,2,3]}})");
  std::mutex mu;
  // The lock covers only the step that links the template. Writing the reply as text and dropping
  // it happen outside, so both threads may read the shared member at the same time.
  auto build = [&](int who) {
    for (int i = 0; i < 3000; ++i) {
      SuperValue reply;
      {
        std::lock_guard<std::mutex> lock(mu);
        reply.SetKeyValue("data", tmpl.ValueByName("m"));
      }
      reply.SetKeyValue("who", who).SetKeyValue("i", i).SetKeyValue("text", std::string(40, 'a' + who));
      reply.ForceArrayByPath("rows").AppendObject().SetKeyValue("n", i);
      std::string out = reply.AsJSONBytes(true);
      // Looks for the linked part only, since who, i and text differ from reply to reply.
      if (out.find(R"("data":{"id":"S1","list":[1,2,3]})") == std::string::npos) {
        ADD_FAILURE() << out;
      }
    }
  };
  std::thread a(build, 0);
  std::thread b(build, 1);
  a.join();
  b.join();
}

TEST(SuperValueTest, RemovedNodesAreFreedAndReused) {
  SuperValue cache;
  cache.SetKeyValue("keep", "k");
  SuperValue row = Read(R"({"id":"1","name":"n"})");
  for (int i = 0; i < 100; ++i) {  // warm-up: the free lists fill
    // Lengths run from 0 to 63, so the warm-up puts many text sizes through the free lists before
    // the footprint is measured.
    cache.SetKeyValue(Sprintf("key%d", i), std::string(static_cast<size_t>(i % 64), 'v'));
    cache.ForceByPath("sub").SetKeyValue("list", std::vector<int>{1, 2, 3});
    cache.RemoveKey(Sprintf("key%d", i));
    cache.RemoveKey("sub");
  }
  const size_t warm = cache.heap()->Footprint();
  for (int i = 0; i < 20000; ++i) {
    // Every round uses a new name, so storage for names has to be reused as well as storage for
    // values.
    std::string key = Sprintf("station-%d", i);
    cache.SetKeyValue(key, std::string(static_cast<size_t>(i % 64), 'v'));
    cache.ForceByPath("sub").SetKeyValue(key, i).SetKeyValue("list", std::vector<int>{1, 2, 3});
    cache.SetKeyValue("last", row);  // a link to another tree, replaced every time
    // Places the sub node under a second name, so its storage can only be reused once both names
    // are removed.
    cache.SetKeyValue("same", *cache.ValueByName("sub"));
    cache.RemoveKey(key);
    cache.RemoveKey("sub");
    cache.RemoveKey("same");
    if (i % 100 == 0) {
      // False means no error was returned. Every 100th round parses over the previous result, 200
      // times in all, so replaced trees must give their storage back too.
      ASSERT_FALSE(cache.ForceByPath("parsed").JsonParserFromByte(R"({"a":[1,{"b":"c"}]})"));
    }
  }
  // The margin is 16384 bytes for 20000 rounds, so losing even one byte a round would break it.
  EXPECT_LE(cache.heap()->Footprint(), warm + 16 * 1024);
  EXPECT_EQ(cache.AsJSONBytes(true), R"({"keep":"k","last":{"id":"1","name":"n"},"parsed":{"a":[1,{"b":"c"}]}})");
}

TEST(SuperValueTest, RemovedNodesStayWhileSomethingRefersToThem) {
  SuperValue v = Read(R"({"a":{"b":{"c":"text"}},"d":[{"e":1}]})");
  SuperValue b = *v.ValueByPath("a.b");
  v.SetKeyValue("b2", b);  // the same node in a second place
  // The node under a.b now hangs on b2 and on the handle b, so only its old place disappears.
  v.RemoveKey("a");
  EXPECT_EQ(b.StringByName("c", ""), "text");
  EXPECT_EQ(v.AsJSONBytes(true), R"({"d":[{"e":1}],"b2":{"c":"text"}})");
  v.RemoveKey("b2");
  EXPECT_EQ(b.AsJSONBytes(true), R"({"c":"text"})");  // the handle keeps it

  // A member of another tree that links it: removal leaves the other tree whole.
  SuperValue other;
  other.SetKeyValue("e", *v.ValueByPath("d.0"));
  // Replacing the array by a number lets go of its element, which other still links.
  v.SetKeyValue("d", 0);
  v.RemoveKey("d");
  EXPECT_EQ(other.AsJSONBytes(true), R"({"e":{"e":1}})");
  // A node replaced by a kind change releases its children, not the handles on them.
  SuperValue w = Read(R"({"x":{"y":[1,"two"]}})");
  SuperValue y = *w.ValueByPath("x.y");
  // The kind change drops the object that held y, but the handle keeps the array and its texts
  // readable.
  w.SetKeyValue("x", "now a text");
  EXPECT_EQ(y.AsJSONBytes(true), R"([1,"two"])");
}

TEST(SuperValueTest, TwoTreesLinkingEachOtherAreBothFreed) {
  std::weak_ptr<json::Heap> ha;
  std::weak_ptr<json::Heap> hb;
  {
    SuperValue a = Read(R"({"m":{"v":1}})");
    SuperValue b;
    ha = a.heap();
    hb = b.heap();
    // From here b's storage depends on a's. A real link the other way would close a ring of shared
    // ownership that never reaches zero.
    b.SetKeyValue("from_a", a.ValueByName("m"));
    // a linking back would keep both alive for ever: a gets a copy.
    a.SetKeyValue("from_b", b);
    a.ValueByName("m")->SetKeyValue("v", 2);
    EXPECT_EQ(b.AsJSONBytes(true), R"({"from_a":{"v":2}})");
    // The copy was made while v was 1, so it keeps 1, while b, which holds the real link, already
    // shows 2.
    EXPECT_EQ(a.AsJSONBytes(true), R"({"m":{"v":2},"from_b":{"from_a":{"v":1}}})");
  }
  EXPECT_TRUE(ha.expired());
  EXPECT_TRUE(hb.expired());
}

TEST(SuperValueTest, LinksThatWouldMakeACycleAreRefused) {
  SuperValue v = Read(R"({"p":{"q":{}}})");
  SuperValue q = v.ForceByPath("p.q");
  // v contains q, so this link would make the tree contain itself. It is dropped without an error
  // and q stays empty.
  q.SetKeyValue("loop", v);
  q.SetKeyValue("loop2", *v.ValueByName("p"));
  q.SetKeyValue("self", q);
  // The refused append must not turn q into an array either; it still prints as {}.
  q.ArrayAppendValue(v);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"p":{"q":{}}})");
  // A shared node in two places is no cycle.
  v.SetKeyValue("again", q);
  // The second place shows the same empty object, linked beside its ancestor and not below itself.
  EXPECT_EQ(v.AsJSONBytes(true), R"({"p":{"q":{}},"again":{}})");
}

TEST(SuperValueTest, GettersConvertBetweenKinds) {
  SuperValue v = Read(
      R"({"t12":"12","t12_5":"12.5","n12_9":12.9,"yes":true,"abc":"abc","plus":"+12","neg":"-7","big":3200000.1234,)"
      R"("tenth":0.1,"Yes":"Yes","y":"yes","shi":"是","one":1,"zero":0,"f":" 1.5e3","g":"1.5e3","n":null})");
  struct IntCase {
    std::string name;
    int64_t as_int64;
    int64_t int_by_path;
  };
  // The two getters differ on texts. "12.5" gives the default from AsInt64 but 0 from IntByPath,
  // and "+12" gives 12 and 0. A null counts as 0 for both, so the default is left for a missing
  // member.
  const IntCase ints[] = {
      {"t12", 12, 12}, {"t12_5", -1, 0}, {"n12_9", 12, 12},   {"yes", 1, 1}, {"abc", -1, 0},
      {"plus", 12, 0}, {"neg", -7, -7},  {"missing", -1, -1}, {"n", 0, 0},
  };
  for (const IntCase& c : ints) {
    EXPECT_EQ(v.AsInt64(c.name, -1), c.as_int64) << c.name;
    EXPECT_EQ(v.IntByPath(c.name, -1), c.int_by_path) << c.name;
  }
  EXPECT_EQ(v.AsFloat64("abc", -1), -1);
  EXPECT_EQ(v.AsFloat64("g", -1), 1500);
  // The leading blank makes this text unreadable as a number, while the same digits without it
  // give 1500.
  EXPECT_EQ(v.AsFloat64("f", -1), -1);
  EXPECT_EQ(v.AsFloat64("n12_9", -1), 12.9);
  EXPECT_EQ(v.AsFloat64("yes", -1), 1);

  struct BoolCase {
    std::string name;
    bool fallback;
    bool result;
  };
  // The fallback counts only when the member is missing. Texts must match exactly: yes and 是 are
  // true, while Yes and abc are false even with a fallback of true.
  const BoolCase bools[] = {{"missing", true, true}, {"Yes", true, false},  {"y", false, true},   {"shi", false, true},
                            {"one", false, true},    {"zero", true, false}, {"yes", false, true}, {"abc", true, false}};
  for (const BoolCase& c : bools) EXPECT_EQ(v.BoolByName(c.name, c.fallback), c.result) << c.name;

  EXPECT_EQ(v.StringByName("big", ""), "3200000.1234");
  EXPECT_EQ(v.StringByName("tenth", ""), "0.1");
  // A null that is present reads as the text null; the default is for missing members.
  EXPECT_EQ(v.StringByName("n", "d"), "null");
  EXPECT_EQ(v.StringByName("missing", "d"), "d");
  EXPECT_EQ(v.AsString("yes", ""), "true");

  SuperValue p = Read(R"({"a":{"b":[1]}})");
  EXPECT_EQ(p.StringByPath("a.b.c", "d"), "d");
  EXPECT_EQ(p.StringByPath("a.b.0", "d"), "1");
  EXPECT_EQ(Read(R"({"a":{"b":{"c":null}}})").StringByPath("a.b.c", "d"), "null");
  // The text of an object is the indented form with CRLF line ends, unlike the compact form from
  // AsJSONBytes(true).
  EXPECT_EQ(p.StringByPath("a", ""), "{\r\n  \"b\":[\r\n    1\r\n  ]\r\n}");
}

TEST(SuperValueTest, NamesAndIndexes) {
  SuperValue v = Read(R"(["x","y"])");
  EXPECT_EQ(v.ValueByName("1")->String(), "y");
  // The name is read as a number, so 01 means index 1. A negative index finds nothing here,
  // although setting with one appends.
  EXPECT_EQ(v.ValueByName("01")->String(), "y");
  EXPECT_FALSE(v.ValueByName("-1"));
  EXPECT_FALSE(v.ValueByName("2"));
  EXPECT_FALSE(v.ValueByIndex(2));
  EXPECT_EQ(v.ValueByIndex(0)->String(), "x");
  EXPECT_EQ(v.Length(), 2);
  // A text has length 0, because Length counts members and not characters.
  EXPECT_EQ(v.ValueByIndex(0)->Length(), 0);
  EXPECT_EQ(v.KeyNameByIndex(0), "");
  EXPECT_TRUE(v.IsArray());
  SuperValue o = Read(R"({"a.b":1,"a":{"b":2}})");
  EXPECT_EQ(o.AsInt64("a.b", 0), 1);    // a name is the whole text
  EXPECT_EQ(o.IntByPath("a.b", 0), 2);  // a path splits at dots
  EXPECT_EQ(o.KeyNameByIndex(1), "a");
  EXPECT_EQ(o.KeyNameByIndex(2), "");
}

TEST(SuperValueTest, ForceByPathPlacesLevels) {
  struct Case {
    std::string input;
    std::string path;
    bool array;
    std::string result;
  };
  // An index within the array goes into that element, and one past the end appends, so list.3
  // lands at index 1. Any other name turns the array into an object. ForceByPath keeps an object
  // it finds at the end of the path, while ForceArrayByPath replaces it with an empty array. An
  // empty path stands for a member with an empty name.
  const Case cases[] = {
      {R"({"a":5})", "a.b", false, R"({"a":{"b":{}}})"},
      {R"({"list":[{"x":1}]})", "list.0.y", false, R"({"list":[{"x":1,"y":{}}]})"},
      {R"({"list":[{"x":1}]})", "list.z", false, R"({"list":{"z":{}}})"},
      {R"({"list":[{"x":1}]})", "list.3.y", false, R"({"list":[{"x":1},{"y":{}}]})"},
      {R"({"a":{"k":1}})", "a", false, R"({"a":{"k":1}})"},
      {R"({"a":{"k":1}})", "a", true, R"({"a":[]})"},
      {R"({})", "", false, R"({"":{}})"},
      {R"({"a":[1]})", "a.0", true, R"({"a":[[]]})"},
  };
  for (const Case& c : cases) {
    SuperValue v = Read(c.input);
    SuperValue got = c.array ? v.ForceArrayByPath(c.path) : v.ForceByPath(c.path);
    EXPECT_EQ(got.IsArray(), c.array);
    EXPECT_EQ(v.AsJSONBytes(true), c.result) << c.input << " " << c.path;
  }
  SuperValue v;
  // Both setters create missing levels, and the second reuses the object a made by the first.
  v.SetString("a.b", "x");
  v.SetDouble("a.c", 0.25);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"a":{"b":"x","c":0.25}})");
}

TEST(SuperValueTest, RangeAndFieldLists) {
  EXPECT_EQ(NewSVObject().Range([](std::string_view, SuperValue&) { return true; }), 0);
  SuperValue v = Read(R"({"a":"x","b":"","c":1})");
  std::string seen;
  // The count covers only the calls that returned true: b is visited and stops the walk, so the
  // result is 1 although two members were seen.
  int64_t n = v.Range([&](std::string_view k, SuperValue& val) {
    seen += std::string(k) + "=" + val.String() + ";";
    return k != "b";
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(seen, "a=x;b=;");

  struct Case {
    std::string json;
    std::string fields;
    bool empty;
  };
  // The results fit a count of filled members against the number of listed names. "a;b;" counts as
  // three names and so finds one empty, while a given twice satisfies a;b without any b.
  const Case cases[] = {
      {R"({"a":"x","b":""})", "a;b", true},   {R"({"a":"x","b":"y"})", "a;b", false}, {R"({"a":"x"})", "a;b", true},
      {R"({"a":"x","b":"y"})", "a;b;", true}, {R"({"a":"x","a":"y"})", "a;b", false}, {R"(["x","y"])", "q;r", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.json).IfOneOfFieldsIsEmpty(c.fields), c.empty) << c.json << c.fields;

  std::string got;
  int64_t count =
      Read(R"({"b":"1","c":"2","d":"3"})").RangeFieldsStrV("ab;d", [&](std::string_view k, const std::string& t) {
        got += std::string(k) + t;
        return true;
      });
  EXPECT_EQ(count, 2);
  EXPECT_EQ(got, "b1d3");
  EXPECT_EQ(v.RangeFieldsStrV("", [](std::string_view, const std::string&) { return true; }), 0);
}

TEST(SuperValueTest, CheckFunctions) {
  SuperValue v = Read(R"({"a":{"s":"","n":"abc"}})");
  std::string s = "unset";
  int64_t i = -1;
  EXPECT_TRUE(v.CheckExistsStrFunc("a.s", [&](const std::string& t) { s = t; }));
  EXPECT_EQ(s, "");
  // CheckStrFunc needs a text that is not empty, whereas CheckExistsStrFunc above calls back for
  // an empty one too.
  EXPECT_FALSE(v.CheckStrFunc("a.s", [&](const std::string&) { s = "called"; }));
  EXPECT_FALSE(v.CheckStrFunc("a.x", [&](const std::string&) { s = "called"; }));
  EXPECT_EQ(s, "");
  // The member exists, so the callback runs, and abc is handed over as 0.
  EXPECT_TRUE(v.CheckExistsIntFunc("a.n", [&](int64_t x) { i = x; }));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(v.CheckExistsIntFunc("a.x", [&](int64_t x) { i = x; }));
}

TEST(SuperValueTest, DatesAndVariants) {
  SuperValue v = Read(R"({"i":1700000000,"t":"2024-03-05 07:08:09","o":{"a":"中"},"b":false,"n":null,"f":1.5})");
  // The default also supplies the zone: an empty Time gives local time, and the UTC default below
  // makes both the number and the text be read in UTC.
  EXPECT_EQ(v.AsDateTime("i", Time()), Time::FromUnix(1700000000, 0, Zone::Local()));
  const Time utc_ref = Time::FromUnix(1, 0, Zone::Utc());
  EXPECT_EQ(v.AsDateTime("i", utc_ref), Time::FromUnix(1700000000, 0, Zone::Utc()));
  EXPECT_EQ(v.AsDateTime("t", utc_ref), Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, Zone::Utc()));
  EXPECT_EQ(v.AsDateTime("missing", utc_ref), utc_ref);
  EXPECT_EQ(v.AsDateTime("b", utc_ref), utc_ref);
  // A float is a day count from 1899-12-30 local time.
  EXPECT_EQ(v.AsDateTime("f", Time()), Time::FromCivil(1899, 12, 31, 12, 0, 0, 0, Zone::Local()));
  // Counts outside the years 0001 to 9999, and non-finite ones, give the default.
  SuperValue far = Read(R"({"big":1e300,"neg":-1e300,"past":-700000.5,"ok":2958465.5})");
  // JSON has no way to write infinity or NaN, so these two are set from the program.
  far.SetKeyValue("inf", std::numeric_limits<double>::infinity());
  far.SetKeyValue("nan", std::numeric_limits<double>::quiet_NaN());
  // The second number is finite but far too large for a day count, so the range check has to cover
  // 32-bit floats as well.
  far.ForceArrayByPath("f32").ArrayAppendValue(std::numeric_limits<float>::infinity()).ArrayAppendValue(3.0e38f);
  for (const char* name : {"big", "neg", "past", "inf", "nan"}) {
    EXPECT_EQ(far.AsDateTime(name, utc_ref), utc_ref) << name;
  }
  for (const char* index : {"0", "1"}) {
    EXPECT_EQ(far.ValueByName("f32")->AsDateTime(index, utc_ref), utc_ref) << index;
  }
  // So do Unix seconds outside those years, up to the limits of 64 bits.
  SuperValue seconds = Read(R"({"max":9223372036854775807,"min":-9223372036854775808,"after":253402300800,)"
                            R"("before":-62135596801,"last":253402300799,"first":-62135596800})");
  // 253402300800 is the first second of year 10000 and -62135596801 the last before year 1, so
  // after and before each miss the range by one second.
  for (const char* name : {"max", "min", "after", "before"}) {
    EXPECT_EQ(seconds.AsDateTime(name, utc_ref), utc_ref) << name;
  }
  // The year is read in UTC, the zone of the default. At +8 this same second would already fall in
  // year 10000.
  EXPECT_EQ(seconds.AsDateTime("last", utc_ref).Civil().year, 9999);
  EXPECT_EQ(seconds.AsDateTime("first", utc_ref).Civil().year, 1);
  // The last day of year 9999 still counts (whole days of 24 hours from the base).
  EXPECT_EQ(far.AsDateTime("ok", utc_ref),
            Time::FromUnixMilli(json::DayCountBaseUnix() * 1000 + 2958465 * int64_t{86400000} + 43200000));

  EXPECT_EQ(v.VarByName("i"), AnyValue(int64_t{1700000000}));
  // An object turns into its compact JSON text. A null and a missing member both come back as
  // none, so the caller cannot tell them apart.
  EXPECT_EQ(v.VarByName("o"), AnyValue(R"({"a":"中"})"));
  EXPECT_EQ(v.VarByName("b"), AnyValue(false));
  EXPECT_TRUE(v.VarByName("n").IsNone());
  EXPECT_TRUE(v.VarByName("missing").IsNone());
  EXPECT_EQ(v.VarByName("f"), AnyValue(1.5));
  EXPECT_EQ(Sprintf("%v|%s", v.ValueByName("o").value(), *v.ValueByName("f")), "{\r\n  \"a\":\"中\"\r\n}|1.5");
}

TEST(SuperValueTest, ParsingIntoAnExistingNode) {
  SuperValue v = Read(R"({"keep":1,"x":{"old":true}})");
  SuperValue x = *v.ValueByName("x");
  // A failed parse returns the same error as NewSVFromBuf and leaves the old content in place, as
  // the next check shows.
  EXPECT_EQ(x.JsonParserFromByte("[1,"), NewSVFromBuf("[1,").err);
  EXPECT_EQ(v.AsJSONBytes(true), R"({"keep":1,"x":{"old":true}})");
  // A successful parse replaces the content of the node itself, so v sees the array where the
  // object was, without x being set again.
  EXPECT_FALSE(x.JsonParserFromByte(R"(["a",{"b":2}])"));
  EXPECT_EQ(v.AsJSONBytes(true), R"({"keep":1,"x":["a",{"b":2}]})");
  EXPECT_EQ(v.IntByPath("x.1.b", 0), 2);
}

}  // namespace
}  // namespace gnss
