#include "data/app_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace gnss {
namespace {

using testing::TempDir;
using testing::WriteFileText;

TEST(ConfigFileCandidates, TheSixPlacesInOrder) {
  EXPECT_EQ(ConfigFileCandidates("server", "/opt/svc"),
            (std::vector<std::string>{"server.config.json", "/opt/svc/server.config.json", "/opt/svc/app.config.json",
                                      "/opt/svc/config/app.config.json", "config/app.config.json", "app.config.json"}));
}

TEST(ReloadConfigFromLocal, BrokenCandidatesAreLoggedAndSkipped) {
  TempDir dir;
  // Candidate 2 is not JSON, candidate 3 is a folder, candidate 4 loads.
  WriteFileText(dir / "server.config.json", "{\"probe\": ");
  std::filesystem::create_directories(dir / "app.config.json");
  WriteFileText(dir / "config/app.config.json",
                "\xEF\xBB\xBF{\"probe\":\"config-folder\",\"http\":{\"addr\":\":8080\"}}");
  ::testing::internal::CaptureStderr();  // the plain start-up logger writes there
  std::optional<SuperValue> config = ReloadConfigFromLocalIn("server", dir.path().string());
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
  EXPECT_LT(broken, folder);
  EXPECT_LT(folder, loaded);
}

TEST(ReloadConfigFromLocal, AnEmptyObjectLoadsAndNothingFoundGivesNone) {
  TempDir dir;
  TempDir empty;
  WriteFileText(dir / "app.config.json", "{}");
  std::optional<SuperValue> config = ReloadConfigFromLocalIn("no-such-program", dir.path().string());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->StringByPath("http.addr", "none"), "none");
  EXPECT_FALSE(ReloadConfigFromLocalIn("no-such-program", empty.path().string()).has_value());
}

}  // namespace
}  // namespace gnss
