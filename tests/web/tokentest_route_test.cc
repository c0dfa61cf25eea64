#include "web/tokentest_route.h"

#include <gtest/gtest.h>

#include <string>

#include "http/route_table.h"
#include "support/log_capture.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/session_token.h"

namespace gnss {
namespace {

using testing::TestServer;

// The route on an application table of the test's own (the process's
// default table would hold it from an earlier run), with the users in a real
// database.
class TokentestRouteTest : public testing::UserDbTest {
 protected:
  void SetUp() override {
    UserDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetTokenKey(testing::kTenCharTokenKey);
  }
};

TEST_F(TokentestRouteTest, WithCurlAndAKeyNeverLogged) {
  testing::LogCapture capture;
  ServeMux router;
  ASSERT_FALSE(MountRoutes(*NewGoHttpServeMuxOn(router, "/"), {TokentestRoutes()}));
  TestServer app(router.AsHandler());
  const std::string fresh = UserId("new");
  AddUser(fresh, "pw", "3");
  const std::string token = MakeToken(fresh, Time::Now().Add(kHour * 24 * 30));
  testing::CommandResult r = testing::RunCommand("curl -s 'http://127.0.0.1:" + std::to_string(app.port()) +
                                                 "/api/web/sys/Tokentest?token=" + token + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, R"({"code":0,"phonenumber":")" + fresh + R"("})");
  for (const auto& line : capture.log().lines())
    EXPECT_EQ(line.message.find(testing::kTenCharTokenKey), std::string::npos);
}

}  // namespace
}  // namespace gnss
