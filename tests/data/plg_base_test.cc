/*
 * Checks the plugin base object, the constructors registered by name, and the expansion of $name$
 * markers in file names. A constructor found in the factory takes a list of AnyValue arguments and
 * returns a std::any with an error; the any holds a shared pointer that the caller must cast back.
 * Registration happens at program start, so its output is observed by running this same executable
 * again as a child process.
 */
#include "data/plg_base.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <any>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "data/plg_ex_redis.h"
#include "foundation/file_helpers.h"
#include "foundation/registries.h"
#include "foundation/time_helpers.h"
#include "foundation/time_value.h"

namespace gnss {
namespace {

TEST(PlgBaseTest, CloseReleasesAndStringIsTheId) {
  PlgBase plg;
  plg.PlugId = "plug-7";
  EXPECT_EQ(plg.String(), "plug-7");
  EXPECT_EQ(plg.ReleaseFlag.load(), 0);
  EXPECT_TRUE(plg.Close().ok());
  EXPECT_EQ(plg.ReleaseFlag.load(), 1);
  EXPECT_FALSE(plg.RealPlg.has_value());
  EXPECT_FALSE(plg.InputEx.has_value());
}

TEST(PlgBaseTest, RegisteredConstructors) {
  CreateFunc loader = DefaultCreateFactory().FindCreate("plg.fileloader");
  ASSERT_TRUE(loader);
  const AnyValue first_args[] = {AnyValue("loader-a")};
  auto [a, err_a] = loader(first_args);
  auto [b, err_b] = loader({});
  ASSERT_TRUE(err_a.ok() && err_b.ok());
  // any_cast matches the stored type exactly, so a constructor returning a shared pointer to a
  // derived class would throw here.
  auto pa = std::any_cast<std::shared_ptr<PlgBase>>(a);
  auto pb = std::any_cast<std::shared_ptr<PlgBase>>(b);
  EXPECT_EQ(pa->PlugId, "loader-a");
  EXPECT_EQ(pb->PlugId, "");
  // The number comes from a running counter, so only its lower bound and the step between two
  // consecutive loaders are fixed. Creating another loader between a and b would break the second
  // check.
  EXPECT_GE(pa->PlugDNA, 1u);
  EXPECT_EQ(pb->PlugDNA, pa->PlugDNA + 1);

  CreateFunc redis = DefaultCreateFactory().FindCreate("yredis.ex");
  ASSERT_TRUE(redis);
  const AnyValue redis_args[] = {AnyValue("redis-plug"), AnyValue(5)};
  auto [r, err_r] = redis(redis_args);
  ASSERT_TRUE(err_r.ok());
  auto pr = std::any_cast<std::shared_ptr<PlgExRedis>>(r);
  EXPECT_EQ(pr->PlugId, "redis-plug");
  EXPECT_EQ(pr->PlugDNA, 0u);
  // Only a text is taken as the id: the number 5 leaves it empty instead of becoming "5".
  const AnyValue number_first[] = {AnyValue(5)};
  EXPECT_EQ(CreatePlgExRedisFunc(number_first).value->PlugId, "");

  // These are only looked up, not called, so no server or client is started.
  for (const char* name :
       {"net.wsclt.ex", "net.wsclt.test", "net.http.filesvr", "net.http.fileupload", "net.http.plgctrl",
        "net.http.cmd.clt", "net.http.cache.clt", "net.http.clt.notify", "net.tcpsvr"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(DefaultCreateFactory().FindCreate(name));
  }
  auto [found, cmd_addr] = InvokeFactoryVarFunc("startup.cmd-addr");
  EXPECT_TRUE(found);
  EXPECT_EQ(cmd_addr, AnyValue(std::string()));
}

// Package start writes the three refused names to standard error, in order,
// before anything else runs: seen from a fresh start of this program.
TEST(PlgBaseTest, EveryStartWritesTheThreeRegisteredLines) {
  // Listing tests instead of running them keeps the child from reaching this test and starting
  // itself again. The order of the redirections matters: standard error is first pointed at the
  // pipe, then standard output is dropped; the other way round both would be lost.
  std::string cmd = "'" + GetExecuteFileDirectory() + "/" + PathBase(ExecutablePath()) +
                    "' --gtest_list_tests --gtest_filter=None 2>&1 >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string err;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) err.append(buf, n);
  ::pclose(p);
  // The whole output is compared, so anything else written to standard error at start fails too.
  EXPECT_EQ(err, "net.wsclt.ex is registed\nnet.wsclt.test is registed\nnet.http.filesvr is registed\n");
}

TEST(PlgBaseTest, PlaceholdersForFileNames) {
  const std::string root = GetExecuteFileDirectory();
  const std::string name = PathBase(ExecutablePath());
  // A repeated marker is replaced at each place, a known one without a value becomes empty, and an
  // unknown one stays with its dollar signs.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"plain 127.0.0.1:6379", "plain 127.0.0.1:6379"}, {"$appuuid$", ""},
      {"$approot$/redis.sock", root + "/redis.sock"},   {"$appname$.$appname$", name + "." + name},
      {"[$configfile$][$cmd-addr$]", "[][]"},           {"$unknown$", "$unknown$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReplacePlaceholderForFileName(c.text), c.expected);
  }
  EXPECT_TRUE(
      std::regex_match(ReplacePlaceholderForFileName("$buildtime$"), std::regex(R"(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d)")));
  EXPECT_EQ(ReplacePlaceholderForFileName("$buildtime$"), BuildTimeText());
  // Time placeholders last, with the current local time.
  Time before = Time::Now();
  std::string year = ReplacePlaceholderForFileName("$yyyy$");
  // The year may turn between the calls, so the year before or after is accepted.
  EXPECT_TRUE(year == ParseTimeFmt("$yyyy$", before) || year == ParseTimeFmt("$yyyy$", Time::Now()));
}

}  // namespace
}  // namespace gnss
