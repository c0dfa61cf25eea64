/*
 * Exercises the path from the candidate places of a JSON configuration to the typed settings read
 * from it. The helpers for paths, bounds and shape are driven with tables of inputs and exact
 * results, while the loading tests write real files into temporary folders. LoadConfigFromAnyWhere
 * replaces a configuration held for the whole process, which AppConfig, AppConfigString and
 * PackagePricesSetting then read, so a test has to load before it reads. Those tests also change
 * the working directory, which the whole process shares, and put it back before they assert on
 * what was loaded.
 */
#include "data/app_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace gnss {
namespace {

using testing::TempDir;
using testing::WriteFileText;

// The order is the precedence, since loading goes down this list until a candidate parses. A file
// named after the program beats app.config.json. For the program's own name the working directory
// comes before the program's folder; for the general name it comes after.
TEST(ConfigFileCandidates, TheSixPlacesInOrder) {
  EXPECT_EQ(ConfigFileCandidates("server", "/opt/svc"),
            (std::vector<std::string>{"server.config.json", "/opt/svc/server.config.json", "/opt/svc/app.config.json",
                                      "/opt/svc/config/app.config.json", "config/app.config.json", "app.config.json"}));
}

// The service's other files of its own are looked for in the folders of
// "app.config.json", in the same order.
TEST(ConfigFolderCandidates, TheFoldersOfTheApplicationConfiguration) {
  // The two places for a file named after the program have no counterpart here, so the six
  // candidates become four.
  EXPECT_EQ(ConfigFolderCandidates("app.res", "/opt/svc"),
            (std::vector<std::string>{"/opt/svc/app.res", "/opt/svc/config/app.res", "config/app.res", "app.res"}));
}

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with whatever value the parser returned.
SuperValue ConfigOf(const std::string& json) {
  auto [config, err] = NewSVFromBuf(json);
  EXPECT_FALSE(err) << json;
  return config;
}

// A whole number, or a text of its digits, within the bounds is taken;
// missing or null is the default without a word; anything else is the
// default with a line that says so.
TEST(IntSettingOf, TakesWholeNumbersWithinTheBoundsAndNamesEveryOtherValue) {
  // The default is 30 and both bounds are inclusive: 86400 is taken below, while 0 and 86401 fall
  // back to 30.
  constexpr IntSetting kDrain{"stop-drain-seconds", 30, 1, 86400};
  // No bounds are given here. The complaint about -5 shows the lower bound that then applies, 1,
  // and a wording that names no upper one.
  constexpr IntSetting kHandlers{"http.max-handlers", 512};
  struct Case {
    std::string config;
    const IntSetting* setting;
    int64_t value;
    // The whole complaint, empty when there is none. The value stands in it as JSON, so a text
    // keeps its quotes and "abc" can be told from a bare number.
    std::string complaint;
  } cases[] = {
      {"{}", &kDrain, 30, ""},
      {R"({"stop-drain-seconds":null})", &kDrain, 30, ""},
      {R"({"stop-drain-seconds":5})", &kDrain, 5, ""},
      {R"({"stop-drain-seconds":"5"})", &kDrain, 5, ""},
      {R"({"stop-drain-seconds":5.0})", &kDrain, 5, ""},
      {R"({"stop-drain-seconds":86400})", &kDrain, 86400, ""},
      {R"({"stop-drain-seconds":"abc"})", &kDrain, 30,
       R"(配置项stop-drain-seconds的值"abc"不是1到86400的整数, 使用默认值30)"},
      {R"({"stop-drain-seconds":86401})", &kDrain, 30,
       "配置项stop-drain-seconds的值86401不是1到86400的整数, 使用默认值30"},
      {R"({"stop-drain-seconds":0})", &kDrain, 30, "配置项stop-drain-seconds的值0不是1到86400的整数, 使用默认值30"},
      {R"({"stop-drain-seconds":2.5})", &kDrain, 30, "配置项stop-drain-seconds的值2.5不是1到86400的整数, 使用默认值30"},
      {R"({"stop-drain-seconds":true})", &kDrain, 30,
       "配置项stop-drain-seconds的值true不是1到86400的整数, 使用默认值30"},
      {R"({"stop-drain-seconds":" 5"})", &kDrain, 30,
       R"(配置项stop-drain-seconds的值" 5"不是1到86400的整数, 使用默认值30)"},
      {R"({"stop-drain-seconds":[5]})", &kDrain, 30, "配置项stop-drain-seconds的值[5]不是1到86400的整数, 使用默认值30"},
      {R"({"http":{"max-handlers":64}})", &kHandlers, 64, ""},
      {R"({"http":{"max-handlers":-5}})", &kHandlers, 512,
       "配置项http.max-handlers的值-5不是不小于1的整数, 使用默认值512"},
      {R"({"http":{"max-handlers":"99999999999999999999"}})", &kHandlers, 512,
       R"(配置项http.max-handlers的值"99999999999999999999"不是不小于1的整数, 使用默认值512)"},
      {R"({"http":"x"})", &kHandlers, 512, ""},  // the shape check names that one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const SuperValue config = ConfigOf(c.config);
    // Fresh for each case, so that an empty text proves nothing was written to it.
    std::string complaint;
    EXPECT_EQ(IntSettingOf(config, *c.setting, &complaint), c.value);
    EXPECT_EQ(complaint, c.complaint);
    // The complaint is optional; leaving it out must not change the value.
    EXPECT_EQ(IntSettingOf(config, *c.setting), c.value);
  }
}

// The first member not of its kind is named with the file; a value is never
// shown, since it may be a key.
TEST(CheckConfigShape, NamesTheFileAndTheFirstMemberOfAnotherKind) {
  // A dotted name reaches into an object. The parent stands before its member, so {"http":":8080"}
  // is reported as http and not as http.addr.
  constexpr ConfigMember kShape[] = {
      {"http", ConfigMemberKind::kObject},
      {"http.addr", ConfigMemberKind::kText},
      {"internal-key", ConfigMemberKind::kText},
      {"ws-origins", ConfigMemberKind::kTextList},
  };
  struct Case {
    std::string config;
    std::string error;  // empty: of the shape
  } cases[] = {
      {"{}", ""},
      {R"({"http":{"addr":":80"},"internal-key":"k","ws-origins":["https://a"],"other":[1]})", ""},
      {R"({"http":null,"internal-key":null,"ws-origins":[]})", ""},
      {"[]", "配置文件[app.config.json]不是JSON对象"},
      {R"("text")", "配置文件[app.config.json]不是JSON对象"},
      {R"({"http":":8080"})", "配置文件[app.config.json]的配置项http不是对象"},
      {R"({"http":[]})", "配置文件[app.config.json]的配置项http不是对象"},
      {R"({"http":{"addr":8080}})", "配置文件[app.config.json]的配置项http.addr不是文本"},
      {R"({"internal-key":123456789})", "配置文件[app.config.json]的配置项internal-key不是文本"},
      {R"({"ws-origins":"https://a"})", "配置文件[app.config.json]的配置项ws-origins不是文本数组"},
      {R"({"ws-origins":["https://a",1]})", "配置文件[app.config.json]的配置项ws-origins不是文本数组"},
  };
  // Members that are missing, null or not listed in the shape, such as "other", pass. A text list
  // is checked element by element, so a single number among the texts refuses ws-origins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Error err = CheckConfigShape(ConfigOf(c.config), "app.config.json", kShape);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.ok(), c.error.empty());
  }
}

// The first candidate is relative to the working directory, so the test relies on no
// server.config.json lying in the folder it is run from.
TEST(ReloadConfigFromLocal, BrokenCandidatesAreLoggedAndSkipped) {
  TempDir dir;
  // Candidate 2 is not JSON, candidate 3 is a folder, candidate 4 loads.
  WriteFileText(dir / "server.config.json", "{\"probe\": ");
  // A folder exists under the candidate's name but cannot be read as a file; it has to count as
  // broken and not end the search.
  std::filesystem::create_directories(dir / "app.config.json");
  // The text starts with the UTF-8 byte order mark, EF BB BF, which has to be passed over before
  // the JSON is parsed.
  WriteFileText(dir / "config/app.config.json",
                "\xEF\xBB\xBF{\"probe\":\"config-folder\",\"http\":{\"addr\":\":8080\"}}");
  ::testing::internal::CaptureStderr();  // the plain start-up logger writes there
  std::optional<SuperValue> config = ReloadConfigFromLocalIn("server", dir.path().string());
  // This ends the capture as well as reading it, so it has to come before an assertion that can
  // leave the test.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config.has_value()) << log;
  EXPECT_EQ(config->StringByPath("probe", ""), "config-folder");
  EXPECT_EQ(config->StringByPath("http.addr", ""), ":8080");
  const size_t broken = log.find("加载配置文件[" + (dir / "server.config.json") + "]出现异常:");
  const size_t folder = log.find("加载配置文件[" + (dir / "app.config.json") + "]出现异常:");
  const size_t loaded = log.find("加载配置文件成功:" + (dir / "config/app.config.json"));
  EXPECT_NE(broken, std::string::npos) << log;
  EXPECT_NE(folder, std::string::npos) << log;
  EXPECT_NE(loaded, std::string::npos) << log;
  // The messages must follow the order of the candidates: the broken JSON, the folder, then the
  // file that loaded.
  EXPECT_LT(broken, folder);
  EXPECT_LT(folder, loaded);
}

// An empty object is a configuration and not a failed load: the result has a value, and lookups in
// it answer with their defaults.
TEST(ReloadConfigFromLocal, AnEmptyObjectLoadsAndNothingFoundGivesNone) {
  TempDir dir;
  TempDir empty;
  WriteFileText(dir / "app.config.json", "{}");
  // The program name matches no file, so the first two candidates fail and app.config.json, the
  // third, is reached.
  std::optional<SuperValue> config = ReloadConfigFromLocalIn("no-such-program", dir.path().string());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->StringByPath("http.addr", "none"), "none");
  EXPECT_FALSE(ReloadConfigFromLocalIn("no-such-program", empty.path().string()).has_value());
}

TEST(AppConfig, EachCallerGetsACopyOfItsOwn) {
  TempDir dir;
  TempDir empty;
  WriteFileText(dir / "app.config.json", R"({"ws-url":"ws:\/\/hub\/x","http":{"addr":":8080"}})");
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The loader takes no folder, so the file is offered through the working directory, where the
  // candidate app.config.json looks.
  std::filesystem::current_path(dir.path());
  ::testing::internal::CaptureStderr();
  std::optional<SuperValue> loaded = LoadConfigFromAnyWhere();
  ::testing::internal::GetCapturedStderr();
  // Put back before the assertion, which may leave the test, and before the temporary folder goes
  // away.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(loaded.has_value());

  std::optional<SuperValue> a = AppConfig();
  std::optional<SuperValue> b = AppConfig();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->SameNode(*b));
  EXPECT_FALSE(a->SameNode(*loaded));
  // Writes to one caller's copy and to the value the loader returned must not reach the process's
  // configuration, which still answers as the file has it.
  a->SetKeyValue("ws-url", "changed");
  loaded->SetKeyValue("http", "changed too");
  EXPECT_EQ(AppConfigString("ws-url"), "ws://hub/x");
  EXPECT_EQ(AppConfig()->StringByPath("http.addr", ""), ":8080");

  // Threads reading (and so decoding) their copies at once.
  std::vector<std::thread> readers;
  // The threads only count mismatches, 800 reads in all; the one assertion is made after they are
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (AppConfig()->StringByName("ws-url", "") != "ws://hub/x") ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);

  // Nothing found: none again.
  std::filesystem::current_path(empty.path());
  ::testing::internal::CaptureStderr();
  // A load that finds nothing drops the earlier configuration instead of keeping it, which also
  // leaves none behind for later tests.
  LoadConfigFromAnyWhere();
  ::testing::internal::GetCapturedStderr();
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(AppConfig().has_value());
}

// The operator's prices as written; null or missing sets none, a value
// that is no object sets prices that nothing can pay.
TEST(AppConfig, PackageFeesAreReadAsTheOperatorWroteThem) {
  using Fees = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string config;
    // Tells an absent list from an empty one, since fees is empty in both cases.
    bool set;
    Fees fees;
  } cases[] = {
      {"{}", false, {}},
      {R"({"package-fees":null})", false, {}},
      {R"({"package-fees":{"2":"30","8":1500,"5":12.5,"0":"2.00"}})",
       true,
       {{"0", "2.00"}, {"2", "30"}, {"5", "12.5"}, {"8", "1500"}}},
      {R"({"package-fees":{}})", true, {}},
      {R"({"package-fees":"30"})", true, {}},
      {R"({"package-fees":[30]})", true, {}},
  };
  // Numbers become text, 1500 as "1500" and 12.5 as "12.5", while a price given as text keeps its
  // form, so "2.00" does not lose its zeros.
  for (const Case& c : cases) {
    auto [config, err] = NewSVFromBuf(c.config);
    ASSERT_FALSE(err) << c.config;
    ::testing::internal::CaptureStderr();  // the refusal of a list that is no object
    const PackagePrices prices = PackagePricesFrom(config);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(prices.set, c.set) << c.config;
    EXPECT_EQ(prices.fees, c.fees) << c.config;
  }

  // The process's setting is the loaded configuration's.
  TempDir dir;
  TempDir empty;
  WriteFileText(dir / "app.config.json", R"({"package-fees":{"2":"30"}})");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::testing::internal::CaptureStderr();
  LoadConfigFromAnyWhere();
  ::testing::internal::GetCapturedStderr();
  // Taken before the second load, which finds no file and so clears the setting.
  const PackagePrices loaded = PackagePricesSetting();
  std::filesystem::current_path(empty.path());
  ::testing::internal::CaptureStderr();
  LoadConfigFromAnyWhere();
  ::testing::internal::GetCapturedStderr();
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(loaded.set);
  EXPECT_EQ(loaded.fees, (Fees{{"2", "30"}}));
  EXPECT_FALSE(PackagePricesSetting().set);
}

}  // namespace
}  // namespace gnss
