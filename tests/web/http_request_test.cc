/*
 * Checks the HTTP date text of an instant: HttpDate and ParseHttpDate against fixed pairs in both
 * directions, then HttpDate alone against strftime for random instants.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

#include "web/http_server_internal.h"

namespace gnss {
namespace {

// What the C library writes for the same instant.
std::string LibcDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime takes %a and %b from the current locale, so this matches only while the process keeps
  // English names.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

TEST(HttpDateTest, FormatsEveryInstantAsTheCLibraryDoes) {
  struct Case {
    std::time_t t;
    std::string text;
  };
  // The edges: instants before 1970, both ends of a leap day, and 2100, which is no leap year.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {1797362537, "Tue, 15 Dec 2026 19:22:17 GMT"},
      {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpDate(c.t), c.text) << c.t;
    std::time_t back = 0;
    ASSERT_TRUE(ParseHttpDate(c.text, back)) << c.text;
    EXPECT_EQ(back, c.t) << c.text;
  }
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int64_t> any(-62135596800, 253402300799);  // years 1 to 9999
  for (int i = 0; i < 10000; ++i) {
    std::time_t t = static_cast<std::time_t>(any(gen));
    ASSERT_EQ(HttpDate(t), LibcDate(t)) << t;
  }
}

}  // namespace
}  // namespace gnss
