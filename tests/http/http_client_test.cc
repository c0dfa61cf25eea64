/*
 * Checks which proxy an outgoing request takes, first by asking ProxyForUrl under different
 * environments, then with real requests to two local servers, one of which plays the proxy. The
 * environment belongs to the whole process, so ScopedEnv objects set it and put it back, and
 * nested ones must end in reverse order, as the blocks here ensure.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http_server.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::TestServer;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable. Names in one list must be distinct, since the destructor
  // restores them front to back.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // Copied before the change, as setenv may invalidate the pointer from getenv. No value means
      // the variable was unset, which differs from empty.
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientProxy, FromTheEnvironmentInEitherCase) {
  // Removes both spellings, so that the settings of the machine running the test have no say.
  ScopedEnv clear({{"HTTP_PROXY", nullptr},
                   {"http_proxy", nullptr},
                   {"HTTPS_PROXY", nullptr},
                   {"https_proxy", nullptr},
                   {"NO_PROXY", nullptr},
                   {"no_proxy", nullptr}});
  EXPECT_EQ(ProxyForUrl("http://res.example.com/plug/do"), "");
  {
    ScopedEnv env({{"HTTP_PROXY", "http://upper:3128"}, {"https_proxy", "http://lower:3128"}});
    EXPECT_EQ(ProxyForUrl("http://res.example.com/plug/do"), "http://upper:3128");
    EXPECT_EQ(ProxyForUrl("https://res.example.com/"), "http://lower:3128");
    EXPECT_EQ(ProxyForUrl("http://127.0.0.1:8080/"), "");  // loopback never
    EXPECT_EQ(ProxyForUrl("http://localhost/"), "");
    EXPECT_EQ(ProxyForUrl("http://[::1]:80/"), "");
  }
  {
    // "example.com" covers its subdomains but not notexample.com, and "host:8080" that port alone.
    ScopedEnv env({{"http_proxy", "http://lower:3128"}, {"NO_PROXY", "example.com, .internal,host:8080"}});
    EXPECT_EQ(ProxyForUrl("http://res.example.com/"), "");
    EXPECT_EQ(ProxyForUrl("http://example.com/"), "");
    EXPECT_EQ(ProxyForUrl("http://a.internal/"), "");
    EXPECT_EQ(ProxyForUrl("http://host:8080/"), "");
    EXPECT_EQ(ProxyForUrl("http://host:9090/"), "http://lower:3128");
    EXPECT_EQ(ProxyForUrl("http://notexample.com/"), "http://lower:3128");
  }
  {
    ScopedEnv env({{"HTTP_PROXY", "http://upper:3128"}, {"no_proxy", "*"}});
    EXPECT_EQ(ProxyForUrl("http://res.example.com/"), "");
  }
}

TEST(HttpClientProxy, IsUsedButNeverForLoopback) {
  TestServer resources([](ResponseWriter& w, HttpRequest&) { w.Write(R"([{"id":"dl","conf":{}}])"); });
  // A second server plays a proxy: a proxied request carries the whole URL
  // in its request line.
  std::string seen;
  TestServer proxy([&](ResponseWriter& w, HttpRequest& r) {
    seen = r.target;
    w.Write("[]");
  });
  // The temporary string lives until the constructor is done, and setenv copies it.
  ScopedEnv env({{"HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str()},
                 {"NO_PROXY", nullptr},
                 {"no_proxy", nullptr}});
  auto [direct, err] = HttpGet(resources.Url("/res"), std::chrono::seconds(10));
  EXPECT_FALSE(err);
  EXPECT_EQ(direct.body, R"([{"id":"dl","conf":{}}])");
  EXPECT_EQ(seen, "");
  // The .invalid domain is reserved and does not resolve, so a 200 must have come through the
  // proxy.
  auto [via, err2] = HttpGet("http://res.invalid/plug/do?id=x", std::chrono::seconds(10));
  EXPECT_FALSE(err2) << err2.message();
  EXPECT_EQ(via.status, 200);
  EXPECT_EQ(seen, "http://res.invalid/plug/do?id=x");
}

}  // namespace
}  // namespace gnss
