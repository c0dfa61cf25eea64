#include "web/http_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

class HttpStartTest : public ::testing::Test {
 protected:
  // The start step's own lines ("启动..."): other threads of the test
  // process (a user cache loading, say) may log meanwhile.
  std::vector<std::string> StartLines() {
    std::vector<std::string> lines;
    for (const auto& line : capture_.log().lines()) {
      if (line.message.starts_with("启动")) lines.push_back(line.message);
    }
    return lines;
  }
  testing::LogCapture capture_;
};

SuperValue Conf(const std::string& json) {
  return NewSVObjectFromBufIfErrThenNew(json);
}

// The server's body bound of a request: the keyed one for the paths that
// the application names, the open one for every other path and for every
// preflight, and never more than the keyed one.
TEST(BodyBoundForTest, KeyedPathsTakeTheKeyedBoundAndEveryOtherRequestTheOpenOne) {
  auto bound = BodyBoundFor([](std::string_view path) { return path == "/keyed"; }, 100, 1000);
  struct Case {
    std::string method, path;
    size_t bytes;
  };
  const Case cases[] = {
      {"POST", "/keyed", 1000}, {"GET", "/keyed", 1000}, {"OPTIONS", "/keyed", 100},
      {"POST", "/open", 100},   {"POST", "/", 100},
  };
  for (const Case& c : cases) EXPECT_EQ(bound(c.method, c.path), c.bytes) << c.method << " " << c.path;
  EXPECT_EQ(BodyBoundFor({}, 100, 1000)("POST", "/keyed"), 100u);  // none named: every path is open
  EXPECT_EQ(BodyBoundFor({}, 5000, 1000)("POST", "/open"), 1000u);
}

TEST_F(HttpStartTest, NoAddressStartsNothing) {
  EXPECT_FALSE(StartHttpSvrFromConfEx(Conf("{}")));
  EXPECT_FALSE(StartHttpSvrFromConfEx(Conf(R"({"http":{"addr":"","ssl-certfile":"x.pem"}})")));
  HttpServeEnd end = RunHttpSvrFromConf(Conf("{}"));
  EXPECT_FALSE(end.started);
  EXPECT_TRUE(end.err.ok());
  EXPECT_TRUE(StartLines().empty());
}

// The failure is logged and returned, so the start can end as a failure.
TEST_F(HttpStartTest, PlainListenFailureIsLoggedAndReturned) {
  testing::TestServer busy([](ResponseWriter&, HttpRequest&) {});
  std::string addr = "127.0.0.1:" + std::to_string(busy.port());
  HttpServeEnd end = RunHttpSvrFromConf(Conf(R"({"http":{"addr":")" + addr + R"(","ssl-certfile":""}})"));
  EXPECT_TRUE(end.started);
  EXPECT_TRUE(end.err.message().starts_with("listen tcp " + addr)) << end.err.message();
  auto lines = StartLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "启动Http服务:" + addr);
  EXPECT_EQ(lines[1], "启动Http服务失败:" + end.err.message());
}

TEST_F(HttpStartTest, CertificateWithoutKeyFailsHttps) {
  testing::TempDir dir;
  std::string cert, key;
  ASSERT_TRUE(testing::MakeTestCertificate(dir, cert, key));
  EXPECT_TRUE(StartHttpSvrFromConfEx(Conf(R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + cert + R"("}})")));
  auto lines = StartLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "启动HTTPS服务:127.0.0.1:0");
  EXPECT_EQ(lines[1], "启动HTTPS服务失败:open : No such file or directory");
}

}  // namespace
}  // namespace gnss
