#include "web/session_token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "data/app_config.h"
#include "data/super_value.h"
#include "foundation/base64.h"
#include "support/log_capture.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

// The key is taken once per process, so each case runs in a fresh process
// of its own (a death test that exits with 0 when every check held).
class TokenKeySetting : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The checks are done in the child; its exit code says which one failed.
[[noreturn]] void ExitWith(int code) {
  std::_Exit(code);
}

TEST_F(TokenKeySetting, WithoutTheSettingARandomKeyAndAWarning) {
  EXPECT_EXIT(
      {
        testing::LogCapture capture;
        InitTokenKey();
        std::string token = MakeToken("u9", Time::Now().Add(kHour));
        if (GetIDFromToken(token).value != "u9") ExitWith(2);
        auto warn = capture.log().Find("token-key");
        if (warn.message.empty()) ExitWith(3);
        // Another process's key (here: any other key) refuses it.
        SetTokenKey("another key");
        if (GetIDFromToken(token).ok()) ExitWith(4);
        ExitWith(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TokenKeySetting, TheConfigurationsKeySignsAndIsNeverLogged) {
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        if (chdir(dir.path().c_str()) != 0) ExitWith(2);
        dir.Write("web_tests.config.json", R"({"token-key":"configured-key-123"})");
        testing::LogCapture capture;
        if (!LoadConfigFromAnyWhere()) ExitWith(3);
        InitTokenKey();
        std::string token = MakeToken("u7", Time::Now().Add(kHour));
        // It verifies under the configured key, and under no other.
        SetTokenKey("configured-key-123");
        if (GetIDFromToken(token).value != "u7") ExitWith(4);
        SetTokenKey("x");
        if (GetIDFromToken(token).ok()) ExitWith(5);
        for (const auto& line : capture.log().lines()) {
          if (line.message.find("token-key") != std::string::npos) ExitWith(6);  // no warning
          if (line.message.find("configured-key-123") != std::string::npos) ExitWith(7);
        }
        ExitWith(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The claims are "e", "u" and "p", the mark of the stored password.
TEST(SessionToken, MakeTokenCountsWholeMinutesFromTheEpoch) {
  SetTokenKey(testing::kTenCharTokenKey);
  struct Case {
    Duration after_epoch;
    int64_t e;
  };
  const Case cases[] = {
      {kHour * 24 * 30 + kSecond * 30, 30 * 24 * 60},
      {kMinute * 3 - kNanosecond, 2},
      {kSecond * 59, 0},
      {-kSecond * 90, -1},  // cut toward zero
  };
  for (const auto& c : cases) {
    std::string token = MakeToken("u", "pw", tokenEpoch().Add(c.after_epoch));
    size_t a = token.find('.');
    size_t b = token.find('.', a + 1);
    ASSERT_NE(b, std::string::npos) << token;
    std::string claims_b64 = token.substr(a + 1, b - a - 1);
    std::optional<std::string> raw = Base64Decode(claims_b64, Base64Form::kUrl);
    ASSERT_TRUE(raw.has_value()) << claims_b64;
    auto [claims, err] = NewSVFromBuf(*raw);
    ASSERT_TRUE(err.ok()) << *raw;
    EXPECT_EQ(claims.AsInt64("e", -99), c.e);
    EXPECT_EQ(claims.StringByName("u", ""), "u");
    EXPECT_EQ(claims.StringByName("p", ""), TokenPassMark("u", "pw"));
    EXPECT_EQ(claims.Length(), 3);
  }
  // Its header names HS256, and the token verifies.
  std::string token = MakeToken("u", Time::Now().Add(kHour));
  EXPECT_EQ(token.substr(0, token.find('.')), Base64Encode(R"({"alg":"HS256","typ":"JWT"})", Base64Form::kUrl));
  EXPECT_EQ(GetIDFromToken(token).value, "u");
}

}  // namespace
}  // namespace gnss
