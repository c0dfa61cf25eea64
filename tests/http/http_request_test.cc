/*
 * Tests pieces of the HTTP code directly, with no listening server: date texts, the header a
 * response writer has fixed for sending, the splitting of a request target, and sending a file
 * range to a socket. The tests share no state, and the one that changes a process-wide signal
 * action puts it back at its end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "http/http_server.h"
#include "http/internal/server_shared.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

// What the C library writes for the same instant.
std::string LibcDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // Day and month names follow the locale; in the "C" locale, in which a program starts, they are
  // the English ones HTTP uses.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

TEST(HttpDateTest, FormatsEveryInstantAsTheCLibraryDoes) {
  struct Case {
    std::time_t t;
    std::string text;
  };
  // Covers both sides of the epoch, where times turn negative, and leap days, including that of
  // the century year 2000.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},           {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},  {1797362537, "Tue, 15 Dec 2026 19:22:17 GMT"},
      {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpDate(c.t), c.text) << c.t;
    std::time_t back = 0;
    ASSERT_TRUE(ParseHttpDate(c.text, back)) << c.text;
    EXPECT_EQ(back, c.t) << c.text;
  }
  // The fixed seed gives the same instants in each run, so a failure can be repeated.
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int64_t> any(-62135596800, 253402300799);  // years 1 to 9999
  for (int i = 0; i < 10000; ++i) {
    std::time_t t = static_cast<std::time_t>(any(gen));
    ASSERT_EQ(HttpDate(t), LibcDate(t)) << t;
  }
}

TEST(ResponseWriterTest, HeaderChangesAfterTheFirstWriteAreKeptButNotSent) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> first_write;
  };
  // Each of these calls must fix the header if it comes first. The FileBody has no real
  // descriptor, as nothing is sent here.
  const Case cases[] = {
      {"WriteHeader", [](ResponseWriter& w) { w.WriteHeader(201); }},
      {"Write", [](ResponseWriter& w) { w.Write("body"); }},
      {"WriteFile", [](ResponseWriter& w) { w.WriteFile(std::make_shared<FileBody>(-1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    w.Header().Set("A", "1");
    w.Header().Set("Content-Type", "text/plain");
    EXPECT_EQ(w.SentHeader().Get("A"), "1");  // before the first write: what would be sent now
    c.first_write(w);
    EXPECT_EQ(w.SentHeader().Get("A"), "1");
    // One change, one addition and one removal, to show that the sent header is a separate copy.
    w.Header().Set("A", "2");
    w.Header().Set("B", "3");
    w.Header().Del("Content-Type");
    EXPECT_EQ(w.SentHeader().Get("A"), "1");
    EXPECT_FALSE(w.SentHeader().Has("B"));
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain");
    EXPECT_EQ(w.Header().Get("A"), "2");
    EXPECT_EQ(w.Header().Get("B"), "3");
    EXPECT_FALSE(w.Header().Has("Content-Type"));
  }
}

// HTTP/2 hands the target over as a view of req.target itself; short texts
// live inside the string object, longer ones on the heap, where the old
// buffer is freed by the assignment.
TEST(SplitRequestTargetTest, ATargetViewingTheRequestsOwnTextSplitsAsACopyDoes) {
  // In libstdc++ 15 characters are the longest text kept inside the string object, and 16 the
  // shortest on the heap.
  for (size_t length : {size_t{15}, size_t{16}, size_t{200}}) {
    // The slash and "?a=1" take five characters: for 15 that is 1 + 10 + 4.
    std::string path = std::string("/").append(length - 5, 'p');
    std::string target = path + "?a=1";
    ASSERT_EQ(target.size(), length);
    HttpRequest copy;
    ASSERT_TRUE(SplitRequestTarget(target, copy));
    HttpRequest aliased;
    aliased.target = target;
    ASSERT_TRUE(SplitRequestTarget(aliased.target, aliased)) << length;
    EXPECT_EQ(aliased.target, target);
    EXPECT_EQ(aliased.path, copy.path);
    EXPECT_EQ(aliased.path, path);
    EXPECT_EQ(aliased.raw_query, "a=1");
  }
}

// A file sent to a peer that has gone must fail that reply alone: sendfile
// raises SIGPIPE, whose default action would end the whole server.
TEST(FileBodyTest, SendingToAPeerThatHasGoneFailsWithEpipeAndTheProcessGoesOn) {
  // If SIGPIPE were already ignored in this process, the test would pass without proving anything,
  // so the default action is set first.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &before), 0);
  testing::TempDir dir;
  dir.Write("f.bin", std::string(256 << 10, 'x'));
  int fd = ::open((dir.path() + "/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileBody body(fd);
  body.AddRange(0, 256 << 10);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  for (int i = 0; i < 3; ++i) {
    // Cleared so that an EPIPE left from the round before cannot pass for this one.
    errno = 0;
    EXPECT_EQ(body.SendTo(pair[0], 0, 64 << 10), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  // A signal that was merely blocked during the send would still be pending and would strike once
  // unblocked, so none may be left.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(pair[0]);
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace gnss
