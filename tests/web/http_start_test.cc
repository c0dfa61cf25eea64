#include "web/http_start.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "foundation/logger.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

// Keeps every formatted log line for the test to read.
class CapturingLogger : public ILogger {
 public:
  void Close() override {}
  void Log(const LogCall& call) override {
    std::lock_guard lock(mu_);
    lines_.push_back(FormLogMessage(call.format, call.values));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class HttpStartTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(log_); }
  void TearDown() override { SetLogger(DefaultLogger::Instance()); }
  std::shared_ptr<CapturingLogger> log_ = std::make_shared<CapturingLogger>();
};

SuperValue Conf(const std::string& json) {
  return NewSVObjectFromBufIfErrThenNew(json);
}

TEST_F(HttpStartTest, NoAddressStartsNothing) {
  EXPECT_FALSE(StartHttpSvrFromConfEx(Conf("{}")));
  EXPECT_FALSE(StartHttpSvrFromConfEx(Conf(R"({"http":{"addr":"","ssl-certfile":"x.pem"}})")));
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(HttpStartTest, PlainListenFailureIsLogged) {
  testing::TestServer busy([](ResponseWriter&, HttpRequest&) {});
  std::string addr = "127.0.0.1:" + std::to_string(busy.port());
  EXPECT_TRUE(StartHttpSvrFromConfEx(Conf(R"({"http":{"addr":")" + addr + R"(","ssl-certfile":""}})")));
  auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "启动Http服务:" + addr);
  EXPECT_TRUE(lines[1].starts_with("启动Http服务失败:listen tcp " + addr)) << lines[1];
}

TEST_F(HttpStartTest, CertificateWithoutKeyFailsHttps) {
  testing::TempDir dir;
  std::string cert, key;
  ASSERT_TRUE(testing::MakeTestCertificate(dir, cert, key));
  EXPECT_TRUE(StartHttpSvrFromConfEx(Conf(R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + cert + R"("}})")));
  auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "启动HTTPS服务:127.0.0.1:0");
  EXPECT_EQ(lines[1], "启动HTTPS服务失败:open : No such file or directory");
}

}  // namespace
}  // namespace gnss
