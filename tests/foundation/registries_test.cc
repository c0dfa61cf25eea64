/*
 * These tests fill the process-wide registries and read them back through the lookup helpers.
 * Constructors and named values go in under string keys, and placeholder replacement then draws on
 * the same named store that direct invocation uses. Because entries outlive a test, the keys carry
 * prefixes that keep them apart. The group and slice lookups work on local containers instead.
 */
#include "foundation/registries.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/format.h"

namespace gnss {
namespace {

TEST(RegistriesTest, RegisterCreateKeepsTheFirstConstructor) {
  auto first = [](std::span<const AnyValue>) { return Ok(std::any(1)); };
  auto second = [](std::span<const AnyValue>) { return Ok(std::any(2)); };
  // The registry lives for the whole process: a fresh name on every run.
  static int run = 0;
  const std::string name = "registries_test.plug" + std::to_string(run++);
  EXPECT_TRUE(RegisterCreate(name, first).ok());
  ::testing::internal::CaptureStderr();
  // The refusal is reported twice in different forms: the standard error line ends in a newline,
  // the returned message in an exclamation mark.
  Error err = RegisterCreate(name, second);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), name + " is registed\n");
  EXPECT_EQ(err.message(), name + " is registed!");
  auto [made, make_err] = DefaultCreateFactory().FindCreate(name)({});
  EXPECT_TRUE(make_err.ok());
  // The cast names the exact stored type, and 1 rather than 2 proves that the refused call left
  // the entry alone.
  EXPECT_EQ(std::any_cast<int>(made), 1);
  EXPECT_FALSE(DefaultCreateFactory().FindCreate("registries_test.absent"));
}

TEST(RegistriesTest, InvokeFactoryVarFunc) {
  RegisterFactoryVarFunc("registries_test.fn", [](const AnyValue& arg, std::span<const AnyValue> args) {
    return AnyValue(ValueText(arg) + "/" + std::to_string(args.size()));
  });
  // A stored value that is no function is handed back unchanged, with true.
  FactoryVarFuncs().Store("registries_test.plain", AnyValue(int64_t{7}));
  const AnyValue more[] = {AnyValue(1), AnyValue(2)};
  // The first argument is passed apart from the span, so "x" with two more values gives "x/2".
  EXPECT_EQ(InvokeFactoryVarFunc("registries_test.fn", "x", more), std::make_pair(true, AnyValue("x/2")));
  EXPECT_EQ(InvokeFactoryVarFunc("registries_test.plain"), std::make_pair(true, AnyValue(int64_t{7})));
  EXPECT_EQ(InvokeFactoryVarFunc("registries_test.none"), std::make_pair(false, AnyValue()));
}

TEST(RegistriesTest, ReplacePlaceholder) {
  RegisterFactoryVarFunc("startup.cmd-addr",
                         [](const AnyValue&, std::span<const AnyValue>) { return AnyValue("127.0.0.1:6379"); });
  FactoryVarFuncs().Store("rp.self", AnyValue("<$$rp.self$$>"));
  FactoryVarFuncs().Store("rp.num", AnyValue(42));
  FactoryVarFuncs().Store("rp.other", AnyValue("$$startup.cmd-addr$$"));
  FactoryVarFuncs().Store("rp.flag", AnyValue(true));
  struct Case {
    std::string text, begin, end, want;
  };
  // An unknown name keeps its marks and the scan goes on behind it, so "$$unknown$$-$$rp.num$$"
  // becomes "$$unknown$$-42". An opening mark with no closing one is left as it stands.
  const Case cases[] = {
      {"x$$startup.cmd-addr$$y", "$$", "$$", "x127.0.0.1:6379y"},
      {"$$unknown$$-$$rp.num$$", "$$", "$$", "$$unknown$$-42"},
      {"$$rp.num$$+$$rp.num$$", "$$", "$$", "42+42"},
      {"x$$$$y$$rp.num$$", "$$", "$$", "x$$$$y$$rp.num$$"},  // an empty name stops the scan
      {"[rp.num]{rp.num}", "[", "]", "42{rp.num}"},
      {"$$rp.num$$", "$$", "$$", "42"},
      {"$$rp.num", "$$", "$$", "$$rp.num"},
      {"no marks", "$$", "$$", "no marks"},
      {"$$rp.flag$$", "$$", "$$", ""},  // a boolean has no text form
      // Inserted values are never scanned again: no endless loop, no second round.
      {"a$$rp.self$$b", "$$", "$$", "a<$$rp.self$$>b"},
      {"$$rp.other$$", "$$", "$$", "$$startup.cmd-addr$$"},
      {"$$rp.self$$$$rp.num$$", "$$", "$$", "<$$rp.self$$>42"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePlaceholder(c.text, c.begin, c.end), c.want) << c.text;
}

struct Plugin {
  int calls = 0;
};

TEST(RegistriesTest, FindObjPojoByGroup) {
  GSyncMapGroup<> plugs;
  auto pojo = std::make_shared<ObjPojo>();
  pojo->id = "redis";
  pojo->objtype = "redis";
  pojo->obj = std::make_shared<Plugin>();
  plugs.Set("redis", AnyValue(pojo));
  plugs.Set("wrong", AnyValue("text"));
  auto found = FindObjPojoByGroup(plugs, "redis");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "redis");
  // The cast copies the shared pointer, not the plugin, so the increment must show through the
  // original record.
  std::any_cast<std::shared_ptr<Plugin>>(found->obj)->calls++;
  EXPECT_EQ(std::any_cast<std::shared_ptr<Plugin>>(pojo->obj)->calls, 1);
  EXPECT_EQ(FindObjPojoByGroup(plugs, "absent"), nullptr);
  // An absent key gives null, but an entry of another type throws.
  EXPECT_THROW(FindObjPojoByGroup(plugs, "wrong"), std::logic_error);
}

TEST(RegistriesTest, SliceIndexComparesKindAndContents) {
  const std::vector<AnyValue> list = {AnyValue("a"), AnyValue(int64_t{1}), AnyValue("1"), AnyValue(1.5)};
  // The text "1" passes over the int64 1 at index 1 and matches at index 2.
  EXPECT_EQ(SliceIndex(list, AnyValue("1")), 2);
  EXPECT_EQ(SliceIndex(list, AnyValue(int64_t{1})), 1);
  EXPECT_EQ(SliceIndex(list, AnyValue(1)), -1);  // int32 1 is another kind than int64 1
  EXPECT_EQ(SliceIndex(list, AnyValue("z")), -1);
  EXPECT_EQ(SliceIndex(std::vector<std::string>{"x", "y"}, std::string("y")), 1);
}

}  // namespace
}  // namespace gnss
