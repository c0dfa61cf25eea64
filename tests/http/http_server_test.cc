#include "http/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "foundation/usable_cpus.h"
#include "http/file_server.h"
#include "support/cpu_mask.h"
#include "support/live_heap.h"
#include "support/log_capture.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"

extern char** environ;

namespace gnss {
namespace {

using testing::HttpReply;
using testing::RawConnection;
using testing::RawExchange;
using testing::RawRequest;
using testing::RawRequestFrom;
using testing::RunCommand;
using testing::TempDir;
using testing::TestServer;

// Answers with what it was given: method, path, decoded query value "q",
// body length and body.
void Echo(ResponseWriter& w, HttpRequest& r) {
  if (Error err = r.ReadBody()) return HttpError(w, err.message(), 500);  // the server answers instead
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Proto", r.proto);
  w.Write(r.method + " " + r.path + " q=" + r.QueryValue("q") + " len=" + std::to_string(r.body.size()) + "\n" +
          r.body);
}

TEST(HttpServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  TestServer server(Echo);
  auto replies = RawExchange(server.port(),
                             "GET /one?q=a%20b HTTP/1.1\r\nHost: x\r\n\r\n"
                             "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                             "GET /three?q=x+y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, "GET /one q=a b len=0\n");
  EXPECT_EQ(replies[1].body, "POST /two q= len=3\nabc");
  EXPECT_EQ(replies[2].body, "GET /three q=x y len=0\n");
  EXPECT_EQ(replies[0].Header("x-proto"), "HTTP/1.1");
  EXPECT_FALSE(replies[0].Header("date").empty());
}

// Each request of a connection is read into what the one before used (its
// fields, body and reply kept for their room), and over plain TCP only what
// the socket holds once it is readable: the requests of one connection, whole,
// in pieces after a wait, or with the next one in the same piece, each get
// their own fields, body and reply headers.
TEST(HttpServerTest, RequestsOfAConnectionInPiecesGetOnlyTheirOwnFields) {
  TestServer server([](ResponseWriter& w, HttpRequest& r) {
    if (Error err = r.ReadBody()) return HttpError(w, err.message(), 500);
    if (r.path == "/one") w.Header().Set("X-First", "1");
    w.Write(r.method + " " + r.path + " a=" + r.headers.Get("X-A") + " body=" + r.body);
  });
  RawConnection conn(server.port());
  auto send_in_pieces = [&](const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) {
      conn.Send(piece);
      // The server reads each piece apart.
      ASSERT_TRUE(testing::AwaitTrue([&] { return conn.ReadByServer(); }));
    }
  };
  HttpReply reply;
  conn.Send("POST /one HTTP/1.1\r\nHost: x\r\nX-A: first\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.body, "POST /one a=first body=abc");
  EXPECT_EQ(reply.Header("x-first"), "1");

  send_in_pieces({"GE", "T /two HTTP/1.1\r\nHo", "st: x\r\n", "\r\n"});
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.body, "GET /two a= body=");
  EXPECT_EQ(reply.Header("x-first"), "");

  // A chunk-size line and the last chunk's end split between reads.
  send_in_pieces({"POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1",
                  "0\r\n0123456789abcdef\r\n0\r", "\n\r\n"});
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.body, "POST /three a= body=0123456789abcdef");

  // A body split between reads, the next request in the same piece as its end.
  send_in_pieces({"POST /four HTTP/1.1\r\nHost: x\r\nX-A: 4\r\nContent-Length: 6\r\n\r\nabc",
                  "defGET /five HTTP/1.1\r\nHost: x\r\n\r\n"});
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.body, "POST /four a=4 body=abcdef");
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.body, "GET /five a= body=");

  // A request line of a later HTTP/1 version, split.
  send_in_pieces({"GET /six HTTP/1.", "2\r", "\nHost: x\r\n\r\n"});
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.body, "GET /six a= body=");
  EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 "));

  // The last chunk's line read on its own, then one byte of the trailer
  // (each piece sent at once, not joined behind the first).
  conn.NoDelay();
  send_in_pieces({"POST /seven HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X", "-T: 1\r\n\r\n"});
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.body, "POST /seven a= body=");
}

// A reply on a connection that ends after it ("Connection: close") arrives
// whole, then the server closes, whatever the client sent after its request:
// a socket closed with bytes still unread would be reset, and the reply's
// tail still in the send buffer lost.
TEST(HttpServerTest, ReplyBeforeCloseArrivesWholeWhateverFollowsTheRequest) {
  const std::string big(8u << 20, 'x');  // far beyond what the socket buffers hold
  TestServer server([&](ResponseWriter& w, HttpRequest&) { w.Write(big); });
  struct Case {
    std::string name, after;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"a pipelined request", "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"more than one read takes", std::string(32u << 10, 'j')},
  };
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // Padded to the size of the server's first read, so that it has read the
  // request and nothing after it: what follows waits unread in the socket.
  const std::string padded = request + "X-Pad: " + std::string(4096 - request.size() - 11, 'p') + "\r\n\r\n";
  for (const auto& c : cases) {
    for (const auto& req : {request + "\r\n", padded}) {
      SCOPED_TRACE(c.name + (req == padded ? ", padded request" : ""));
      auto replies = RawExchange(server.port(), req + c.after);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].body.size(), big.size());
      EXPECT_TRUE(replies[0].body == big);
    }
  }
}

// The reply head: the request's HTTP version, the connection kept or ended
// as HTTP/1.0 and 1.1 each say, the server's own framing fields (a
// handler's Content-Length, Transfer-Encoding and Connection are not sent
// as such), one Date.
TEST(HttpServerTest, ReplyHeadFollowsTheRequestVersionAndFraming) {
  TestServer server([](ResponseWriter& w, HttpRequest& r) {
    if (r.path == "/fields") {
      w.Header().Set("Content-Length", "99");
      w.Header().Set("Transfer-Encoding", "chunked");
      w.Header().Set("Connection", "keep-alive");
      w.Header().Set("Date", "Tue, 15 Dec 2026 19:22:17 GMT");
      w.Header().Set("X-A", "b");
    }
    if (r.path == "/close") w.Header().Set("Connection", "close");
    if (r.path == "/none") return w.WriteHeader(204);
    w.Write("hi");
  });
  struct Case {
    std::string name, request, status_line;
    std::vector<std::string> lines;   // in the head
    std::vector<std::string> absent;  // field names not in the head
    bool closes;
  };
  const std::string host = "Host: x\r\n";
  const Case cases[] = {
      {"1.1", "GET / HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK", {"Content-Length: 2"}, {"Connection"}, false},
      {"1.1 close",
       "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n",
       "HTTP/1.1 200 OK",
       {"Connection: close"},
       {},
       true},
      {"1.2 as 1.1", "GET / HTTP/1.2\r\n" + host, "HTTP/1.1 200 OK", {"Content-Length: 2"}, {"Connection"}, false},
      {"1.0", "GET / HTTP/1.0\r\n", "HTTP/1.0 200 OK", {"Content-Length: 2"}, {"Connection"}, true},
      {"1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n",
       "HTTP/1.0 200 OK",
       {"Connection: keep-alive"},
       {},
       false},
      {"handler's framing fields",
       "GET /fields HTTP/1.1\r\n" + host,
       "HTTP/1.1 200 OK",
       {"Content-Length: 2", "Date: Tue, 15 Dec 2026 19:22:17 GMT", "X-A: b"},
       {"Transfer-Encoding", "Connection"},
       false},
      {"handler closes", "GET /close HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK", {"Connection: close"}, {}, true},
      {"no content", "GET /none HTTP/1.1\r\n" + host, "HTTP/1.1 204 No Content", {}, {"Content-Length"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.Send(c.request + "\r\n");
    HttpReply reply;
    ASSERT_TRUE(conn.Read(reply));
    std::string head = reply.head + "\r\n";
    EXPECT_TRUE(head.starts_with(c.status_line + "\r\n")) << head;
    for (const auto& line : c.lines) EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    for (const auto& name : c.absent) EXPECT_EQ(head.find("\r\n" + name + ":"), std::string::npos) << name;
    std::size_t dates = 0;
    for (std::size_t at = head.find("\r\nDate: "); at != std::string::npos; at = head.find("\r\nDate: ", at + 1))
      ++dates;
    EXPECT_EQ(dates, 1u);
    EXPECT_EQ(reply.body, c.status_line.ends_with("204 No Content") ? "" : "hi");
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedByServer());
    } else {
      conn.Send(c.request + "\r\n");  // the connection serves another request
      EXPECT_TRUE(conn.Read(reply));
    }
  }
}

TEST(HttpServerTest, ChunkedBodyIsJoined) {
  TestServer server(Echo);
  auto replies = RawExchange(server.port(),
                             "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "POST /c q= len=7\nabcdefg");
}

TEST(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  TestServer server(Echo);
  RawConnection conn(server.port());
  conn.Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  HttpReply interim;
  ASSERT_TRUE(conn.Read(interim));
  EXPECT_EQ(interim.status, 100);
  conn.Send("hello");
  HttpReply reply;
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "PUT /up q= len=5\nhello");

  // HTTP/1.0 knows no "100 Continue": the expectation is ignored, the body
  // that follows at once read.
  auto replies =
      RawExchange(server.port(), "PUT /up HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, "PUT /up q= len=5\nhello");
}

TEST(HttpServerTest, LimitsOnBodyAndHeaders) {
  HttpServerOptions options;
  options.max_body_bytes = 1000;
  options.max_header_bytes = 2000;
  TestServer server(Echo, options);
  // Declared too long: refused before any body byte is read, no 100 Continue.
  HttpReply declared = RawRequest(server.port(), "POST", "/", "Expect: 100-continue\r\nContent-Length: 1001\r\n");
  EXPECT_EQ(declared.status, 413);
  auto chunked = RawExchange(server.port(),
                             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3e8\r\n" +
                                 std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
  ASSERT_EQ(chunked.size(), 1u);
  EXPECT_EQ(chunked[0].status, 413);
  EXPECT_EQ(RawRequest(server.port(), "POST", "/", "", std::string(1000, 'a')).status, 200);
  EXPECT_EQ(RawRequest(server.port(), "GET", "/", "X-Big: " + std::string(2100, 'h') + "\r\n").status, 431);
  // The bound is of the whole head, also when one read brings all of it.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  for (std::size_t size : {std::size_t{2000}, std::size_t{2001}}) {
    SCOPED_TRACE(size);
    auto replies = RawExchange(server.port(), start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n", 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, size <= 2000 ? 200 : 431);
  }
}

// The bound of a body follows from its request's head: "/open" takes 100
// bytes, every other path the server's 1000. A declared length past it is
// refused before any body byte (no "100 Continue"), chunks as they pass it.
TEST(HttpServerTest, ABodyPastTheBoundOfItsRequestsHeadIsRefused) {
  HttpServerOptions options;
  options.max_body_bytes = 1000;
  options.body_bound = [](std::string_view, std::string_view path) -> std::size_t {
    return path == "/open" ? 100 : SIZE_MAX;
  };
  TestServer server(Echo, options);
  auto chunked = [&](const std::string& target, size_t size) {
    char chunk_line[32];
    std::snprintf(chunk_line, sizeof chunk_line, "%zx\r\n", size);
    std::vector<HttpReply> replies =
        RawExchange(server.port(),
                    "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_line +
                        std::string(size, 'a') + "\r\n0\r\n\r\n",
                    1);
    return replies.empty() ? 0 : replies[0].status;
  };
  struct Case {
    std::string target;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {"/open", 100, 200},   {"/open", 101, 413},   {"/open?q=1", 101, 413},
      {"/keyed", 1000, 200}, {"/keyed", 1001, 413},  // the server's bound caps the head's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    HttpReply declared = RawRequest(server.port(), "POST", c.target,
                                    "Expect: 100-continue\r\nContent-Length: " + std::to_string(c.size) + "\r\n");
    EXPECT_EQ(declared.status, c.status == 200 ? 100 : 413);
    EXPECT_EQ(RawRequest(server.port(), "POST", c.target, "", std::string(c.size, 'a')).status, c.status);
    EXPECT_EQ(chunked(c.target, c.size), c.status);
  }
}

// The exchange of a request is kept for later ones with the room of its
// texts up to 64 KiB: a large body and a large reply leave nothing behind.
TEST(HttpServerTest, LargeBodiesAndRepliesLeaveNoRoomBehind) {
  TestServer server([](ResponseWriter& w, HttpRequest& r) {
    if (r.ReadBody()) return;
    w.Write(std::string(r.body.size(), 'r'));
  });
  // What the first requests make once (the loop threads' buffers) is not a body's.
  for (int i = 0; i < 4; ++i) RawRequest(server.port(), "POST", "/", "", "warm");
  const std::string body(8u << 20, 'b');
  const std::size_t before = testing::LiveHeapBytes();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(RawRequest(server.port(), "POST", "/", "", body).body.size(), body.size());
  // An exchange goes back to its pool once its reply is written.
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(10),
                                       [&] { return testing::LiveHeapBytes() < before + (4u << 20); }))
      << "live heap grew from " << before << " to " << testing::LiveHeapBytes();
}

// A burst's exchanges (requests served at once on one loop) are kept for
// later requests within the loop's bound of 1 MiB, and freed once no
// request needed them for a whole turn of exchange_give_back.
TEST(HttpServerTest, ExchangesOfABurstAreBoundedAndFreedOnceIdle) {
  struct Case {
    const char* name;
    std::size_t reply_bytes;
    int at_once;
    std::chrono::milliseconds give_back;
    std::size_t most_kept;  // after the burst, before any turn
    bool freed;
  };
  const Case cases[] = {
      {"small replies are kept", 10, 16, std::chrono::hours(1), 16, false},
      {"large replies within the loop's bytes", 60u << 10, 32, std::chrono::hours(1), 16, false},
      {"and freed once idle", 10, 16, std::chrono::milliseconds(1), 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions options;
    options.io_threads = 1;
    options.exchange_give_back = c.give_back;
    std::atomic<int> in{0};
    // Every request waits for the others, so their exchanges are all in use at once.
    TestServer server(
        [&](ResponseWriter& w, HttpRequest&) {
          ++in;
          (void)testing::AwaitTrue([&] { return in.load() >= c.at_once; });
          w.Write(std::string(c.reply_bytes, 'r'));
        },
        options);
    {
      std::vector<std::unique_ptr<testing::JoinedThread>> clients;
      for (int i = 0; i < c.at_once; ++i) {
        clients.push_back(std::make_unique<testing::JoinedThread>(
            [&] { EXPECT_EQ(RawRequest(server.port(), "GET", "/").body.size(), c.reply_bytes); }));
      }
    }
    if (c.freed) {
      EXPECT_TRUE(testing::AwaitTrue([&] { return server.server().KeptExchanges() == 0; }));
      continue;
    }
    // Given back after each reply is written, which the client may see first.
    EXPECT_TRUE(testing::AwaitTrue([&] { return server.server().KeptExchanges() > 0; }));
    EXPECT_LE(server.server().KeptExchanges(), c.most_kept);
  }
}

TEST(HttpServerTest, MalformedRequestGets400) {
  TestServer server(Echo);
  auto replies = RawExchange(server.port(), "GET /\x01 HTTP/1.1\r\nHost x\r\n\r\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 400);
  EXPECT_EQ(RawRequest(server.port(), "GET", "/a%zz").status, 400);
}

TEST(HttpServerTest, HeadSendsTheLengthWithoutTheBody) {
  TestServer server(Echo);
  RawConnection conn(server.port());
  conn.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Were a HEAD body sent, the second reply would not parse.
  HttpReply head, get;
  ASSERT_TRUE(conn.Read(head, true));
  EXPECT_EQ(head.Header("content-length"), std::to_string(std::string("HEAD /h q= len=0\n").size()));
  ASSERT_TRUE(conn.Read(get));
  EXPECT_EQ(get.body, "GET /g q= len=0\n");
}

TEST(HttpServerTest, SilentConnectionIsClosedAfterTheReadTimeout) {
  HttpServerOptions options;
  options.read_timeout = std::chrono::seconds(1);
  TestServer server(Echo, options);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.connected());
  EXPECT_TRUE(conn.ClosedByServer());
}

// The read and write time-outs apply while a read or a write waits, never
// while the handler runs: a handler that outlasts them still answers, and a
// peer that stops reading a long reply is dropped.
TEST(HttpServerTest, TimeOutsHoldWhileReadingAndWritingOnly) {
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  HttpServerOptions options;
  options.read_timeout = kTimeout;
  options.write_timeout = kTimeout;
  const std::string big(32u << 20, 'x');  // far beyond what the socket buffers hold
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        if (r.path == "/slow") {
          std::this_thread::sleep_for(2 * kTimeout);  // the handler's own time is the point here
          return w.Write("late");
        }
        w.Write(big);
      },
      options);
  {
    RawConnection conn(server.port());
    conn.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    HttpReply reply;
    ASSERT_TRUE(conn.Read(reply));
    EXPECT_EQ(reply.body, "late");
  }
  {
    RawConnection conn(server.port());
    conn.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(3 * kTimeout);  // a reader that stalls past the write time-out
    HttpReply reply;
    EXPECT_FALSE(conn.Read(reply));  // the server closed before the reply was whole
  }
}

// Echo, except that paths under /noread answer "ok" and leave the body unread.
void EchoOrIgnoreBody(ResponseWriter& w, HttpRequest& r) {
  if (!r.path.starts_with("/noread")) return Echo(w, r);
  w.Write("ok " + r.path);
}

std::vector<int> Statuses(const std::vector<HttpReply>& replies) {
  std::vector<int> out;
  for (const auto& r : replies) out.push_back(r.status);
  return out;
}

// A chunk-size line and a trailer are gathered whole before they are parsed:
// one that never ends is cut off at about a header's size (400 and close)
// instead of being held without bound.
TEST(HttpServerTest, EndlessChunkLinesAndTrailersEndTheRequest) {
  TestServer server(EchoOrIgnoreBody);
  const std::string endless(1u << 20, 'a');
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"chunk extension, body read", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + endless},
      {"chunk extension, body unread",
       "POST /noread HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + endless},
      {"trailer", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + endless},
      // A chunk at the body's bound whose line is read anew with each read.
      {"open quote in a chunk extension",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000000;x=\"\r\n" + endless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.Send(c.bytes);
    HttpReply reply;
    ASSERT_TRUE(conn.Read(reply));
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(conn.ClosedByServer());
  }
}

// The head, each chunk-size line with its extensions and the trailer may
// each be the header limit long, counted exactly: the head from the request
// line's first byte to its blank line, a chunk-size line to its CRLF, the
// trailer from after the last chunk's line to its blank line. One at the
// limit is served; one a byte longer is refused (the head 431, the others
// 400) and its connection ends, whether it came whole or in several reads.
TEST(HttpServerTest, HeadChunkLinesAndTrailerHoldTheHeaderLimitExactly) {
  constexpr std::size_t kLimit = 4096;
  HttpServerOptions options;
  options.max_header_bytes = kLimit;
  TestServer server(Echo, options);
  // Fields of `size` bytes with their CRLFs, about a hundred bytes each:
  // the parser takes each field whole as it comes.
  auto fields = [](std::size_t size) {
    std::string out;
    for (int i = 0; out.size() + 200 <= size; ++i)
      out += "X-F" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
    return out + "X-Last: " + std::string(size - out.size() - 10, 'l') + "\r\n";
  };
  auto chunk_line = [](char size_digit, std::size_t size) {
    return std::string{size_digit} + ";x=" + std::string(size - 6, 'e') + "\r\n";
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string request_line = "GET /h HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::function<std::string(std::size_t)> request;  // with its measured part `size` bytes long
    std::string body;                                 // Echo's when served
    int refused;
  };
  const Case cases[] = {
      {"head", [&](std::size_t size) { return request_line + fields(size - request_line.size() - 2) + "\r\n"; },
       "GET /h q= len=0\n", 431},
      {"first chunk-size line", [&](std::size_t size) { return chunked + chunk_line('3', size) + "abc\r\n0\r\n\r\n"; },
       "POST / q= len=3\nabc", 400},
      {"later chunk-size line",
       [&](std::size_t size) { return chunked + "3\r\nabc\r\n" + chunk_line('3', size) + "def\r\n0\r\n\r\n"; },
       "POST / q= len=6\nabcdef", 400},
      {"last chunk's line", [&](std::size_t size) { return chunked + "3\r\nabc\r\n" + chunk_line('0', size) + "\r\n"; },
       "POST / q= len=3\nabc", 400},
      {"trailer", [&](std::size_t size) { return chunked + "3\r\nabc\r\n0\r\n" + fields(size - 2) + "\r\n"; },
       "POST / q= len=3\nabc", 400},
      {"trailer after a last chunk's line at the limit",
       [&](std::size_t size) { return chunked + "3\r\nabc\r\n" + chunk_line('0', kLimit) + fields(size - 2) + "\r\n"; },
       "POST / q= len=3\nabc", 400},
  };
  constexpr std::size_t kPiece = 1000;
  for (const auto& c : cases) {
    for (std::size_t size : {kLimit, kLimit + 1}) {
      for (bool in_pieces : {false, true}) {
        SCOPED_TRACE(c.name + ", " + std::to_string(size) + (in_pieces ? " bytes in pieces" : " bytes"));
        const std::string bytes = c.request(size);
        RawConnection conn(server.port());
        for (std::size_t at = 0; at < bytes.size(); at += in_pieces ? kPiece : bytes.size()) {
          conn.Send(bytes.substr(at, in_pieces ? kPiece : bytes.size()));
          if (in_pieces) {
            ASSERT_TRUE(testing::AwaitTrue([&] { return conn.ReadByServer(); }));
          }
        }
        HttpReply reply;
        ASSERT_TRUE(conn.Read(reply));
        if (size == kLimit) {
          EXPECT_EQ(reply.status, 200);
          EXPECT_EQ(reply.body, c.body);
        } else {
          EXPECT_EQ(reply.status, c.refused);
          EXPECT_TRUE(conn.ClosedByServer());
        }
      }
    }
  }
}

// Framing that could smuggle a request (a body whose end is unknown, two
// Host fields) answers 400, a coding the server does not decode 501, and
// the connection ends unread; an HTTP/1 version after 1.1 is served as 1.1.
TEST(HttpServerTest, RequestFramingFaultsAreRefusedAndTheConnectionEnds) {
  TestServer server(EchoOrIgnoreBody);
  struct Case {
    std::string name, bytes;
    std::vector<int> statuses;  // every reply until the server closed
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, {400}},
      {"coding list",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {501}},
      {"unknown coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo ,, Chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {501}},
      {"coding after chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggled, {400}},
      {"chunked and a length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {400}},
      {"coding list and a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled,
       {400}},
      {"unknown coding in http/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {501}},
      {"http/1.9 without host", "GET / HTTP/1.9\r\n\r\n" + smuggled, {400}},  // as 1.1
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, {400}},
      {"two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400}},
      {"no host", "GET / HTTP/1.1\r\n\r\n" + smuggled, {400}},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, {400}},
      {"two hosts in http/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n" + smuggled, {400}},
      // HTTP/1.0 has no chunked framing: served, but the connection ends.
      {"http/1.0 chunked keeps no connection",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       {200}},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", {200}},
      {"bad chunk size, body read",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       {400}},
      {"bad chunk end, body read",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       {400}},
      {"bad chunk, body unread",
       "POST /noread HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       {400}},
      {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200}},
      {"empty line between",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       {200, 200}},
      {"bare LF line first", "\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200}},
      {"two empty lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = RawExchange(server.port(), c.bytes);
    EXPECT_EQ(Statuses(replies), c.statuses);
    for (const auto& r : replies) EXPECT_EQ(r.body.find("smuggled"), std::string::npos);
  }
}

TEST(HttpServerTest, UnreadBodiesAreDiscarded) {
  TestServer server(EchoOrIgnoreBody);
  auto replies = RawExchange(server.port(),
                             "POST /noread/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                             "POST /noread/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nGET\r\n0\r\n\r\n"
                             "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, "ok /noread/a");
  EXPECT_EQ(replies[1].body, "ok /noread/b");
  EXPECT_EQ(replies[2].body, "GET /c q= len=0\n");

  // A peer waiting for "100 Continue" gets the reply instead, and the connection ends.
  RawConnection conn(server.port());
  conn.Send("PUT /noread HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  HttpReply reply;
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("connection"), "close");
  EXPECT_TRUE(conn.ClosedByServer());
}

// Uploads that trickle in hold no handler place: their bodies are read
// before their handlers run, so other requests are served meanwhile, and
// each upload is answered once its body is whole.
TEST(HttpServerTest, SlowUploadsHoldNoHandlerPlace) {
  HttpServerOptions options;
  options.max_handlers = 2;
  options.max_queued_requests = 0;  // a request finding no place gets 503 at once
  TestServer server(Echo, options);
  struct Upload {
    std::string start, rest, body;
  };
  const Upload uploads[] = {
      {"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", "cdefghij", "abcdefghij"},
      {"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "cde\r\n0\r\n\r\n", "abcde"},
  };
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int round = 0; round < 2; ++round) {  // twice the handler places
    for (const auto& u : uploads) {
      conns.push_back(std::make_unique<RawConnection>(server.port()));
      conns.back()->Send(u.start);
    }
  }
  HttpReply other = RawRequest(server.port(), "GET", "/other");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "GET /other q= len=0\n");
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const Upload& u = uploads[i % 2];
    SCOPED_TRACE(u.start);
    conns[i]->Send(u.rest);
    HttpReply reply;
    ASSERT_TRUE(conns[i]->Read(reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "POST /up q= len=" + std::to_string(u.body.size()) + "\n" + u.body);
  }
}

// A request must be whole within the request read time-out however often
// its bytes come: a peer sending a byte now and then, each well within the
// read time-out, is cut off without a reply.
TEST(HttpServerTest, TricklingRequestIsCutOffAfterTheRequestReadTimeOut) {
  HttpServerOptions options;
  options.read_timeout = std::chrono::seconds(20);
  options.request_read_timeout = std::chrono::seconds(1);
  TestServer server(Echo, options);
  struct Case {
    std::string name, start, trickled;  // trickled a byte each 50 ms: about 5 s
  };
  const std::string slow(100, 'a');
  const Case cases[] = {
      {"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", slow + "\r\n\r\n"},
      {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", slow},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n",
       slow + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.Send(c.start);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (char ch : c.trickled) {
        if (stop) return;
        conn.Send(std::string(1, ch));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the peer's pace is the point here
      }
    });
    HttpReply reply;
    EXPECT_FALSE(conn.Read(reply)) << "answered " << reply.status;
    stop = true;
    trickle.join();
  }
}

// A body must bring its share (body_bytes_per_head_timeout) within each
// head time-out: one trickled slower, plain, chunked or after "100
// Continue", is cut off within about one head time-out, long before the read
// and request time-outs, without a reply and with its handler storing
// nothing; one on a slow link that keeps the pace is served.
TEST(HttpServerTest, BodiesSlowerThanTheirShareEachHeadTimeOutAreCutOff) {
  using std::chrono::milliseconds;
  HttpServerOptions options;
  options.head_timeout = std::chrono::seconds(1);
  options.body_bytes_per_head_timeout = 64;
  options.read_timeout = std::chrono::seconds(60);
  options.request_read_timeout = std::chrono::seconds(60);
  std::atomic<int> stored{0};
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        if (Error err = r.ReadBody()) return HttpError(w, err.message(), 500);  // the server answers instead
        ++stored;
        w.Write("stored " + std::to_string(r.body.size()));
      },
      options);
  const std::string body(320, 'a');
  const std::string sized = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 320\r\n";
  struct Case {
    std::string name, head, body;
    std::size_t piece;  // bytes sent each `every`
    milliseconds every;
    bool served;
  };
  const Case cases[] = {
      {"trickled", sized + "\r\n", body, 1, milliseconds(50), false},
      {"trickled chunks", "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "140\r\n" + body + "\r\n0\r\n\r\n", 1, milliseconds(50), false},
      {"trickled after 100 Continue", sized + "Expect: 100-continue\r\n\r\n", body, 1, milliseconds(50), false},
      {"a slow link", sized + "\r\n", body, 32, milliseconds(100), true},  // 320 bytes a head time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    conn.Send(c.head);
    HttpReply reply;
    if (c.head.find("100-continue") != std::string::npos) {
      ASSERT_TRUE(conn.Read(reply));
      EXPECT_EQ(reply.status, 100);
    }
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    testing::JoinedThread trickle(
        [&] {
          for (std::size_t at = 0; at < c.body.size() && !stop; at += c.piece) {
            conn.Send(c.body.substr(at, c.piece));
            std::this_thread::sleep_for(c.every);  // the peer's pace is the point here
          }
        },
        [&] { stop = true; });
    EXPECT_EQ(conn.Read(reply), c.served) << "answered " << reply.status;
    if (c.served) {
      EXPECT_EQ(reply.body, "stored 320");
    } else {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the whole trickle: 16 s
    }
  }
  EXPECT_EQ(stored, 1);
}

// A body sent only after "100 Continue" is read when its handler asks, and
// the handler keeps its place meanwhile: at most half of the places wait so,
// a handler past that share gets 503 instead, and the other places serve.
TEST(HttpServerTest, HandlersWaitingForContinuedBodiesTakeAtMostHalfThePlaces) {
  HttpServerOptions options;
  options.max_handlers = 2;
  options.max_queued_requests = 0;
  TestServer server(Echo, options);
  const std::string expecting = "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  RawConnection first(server.port());
  first.Send(expecting);
  HttpReply interim;
  ASSERT_TRUE(first.Read(interim));
  EXPECT_EQ(interim.status, 100);
  RawConnection second(server.port());
  second.Send(expecting);
  HttpReply refused;
  ASSERT_TRUE(second.Read(refused));
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_EQ(RawRequest(server.port(), "GET", "/other").status, 200);
  first.Send("hello");
  HttpReply reply;
  ASSERT_TRUE(first.Read(reply));
  EXPECT_EQ(reply.body, "PUT /up q= len=5\nhello");
  // The share is given back: the next one waits for its body again.
  RawConnection third(server.port());
  third.Send(expecting);
  ASSERT_TRUE(third.Read(interim));
  EXPECT_EQ(interim.status, 100);
}

TEST(HttpServerTest, BodiesInFlightAreBounded) {
  HttpServerOptions options;
  options.max_bodies_bytes = 1000;
  TestServer server(Echo, options);
  EXPECT_EQ(RawRequest(server.port(), "POST", "/", "", std::string(900, 'a')).status, 200);
  HttpReply over = RawRequest(server.port(), "POST", "/", "", std::string(1500, 'a'));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, "503 Service Unavailable");
  // What the refused body held was given back.
  EXPECT_EQ(RawRequest(server.port(), "POST", "/", "", std::string(900, 'a')).status, 200);
}

TEST(HttpServerTest, BusyHandlerPoolRefusesBeyondItsQueue) {
  testing::Gate gate;
  std::atomic<int> started{0};
  HttpServerOptions options;
  options.max_handlers = 1;
  options.max_queued_requests = 0;
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        ++started;
        if (r.path == "/block") gate.Wait();
        w.Write("done " + r.path);
      },
      options);
  RawConnection blocked(server.port());
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::AwaitTrue([&] { return started == 1; });
  HttpReply refused = RawRequest(server.port(), "GET", "/other");
  EXPECT_EQ(refused.status, 503);
  gate.Open();
  HttpReply done;
  ASSERT_TRUE(blocked.Read(done));
  EXPECT_EQ(done.body, "done /block");
  // The connection with the refused request is usable.
  EXPECT_EQ(RawRequest(server.port(), "GET", "/again").body, "done /again");
}

TEST(HttpServerTest, SlowHandlerDoesNotHoldUpOtherConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool fast_done = false;
  TestServer server([&](ResponseWriter& w, HttpRequest& r) {
    std::unique_lock lock(mu);
    if (r.path == "/fast") {
      fast_done = true;
      cv.notify_all();
      return w.Write("fast");
    }
    w.Write(cv.wait_for(lock, std::chrono::seconds(20), [&] { return fast_done; }) ? "slow-ok" : "slow-blocked");
  });
  RawConnection slow(server.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(RawRequest(server.port(), "GET", "/fast").body, "fast");
  HttpReply r;
  ASSERT_TRUE(slow.Read(r));
  EXPECT_EQ(r.body, "slow-ok");
}

// Handlers run on the loop thread that read their request; each of these
// waits until every one of them has started, which only happens when a
// waiting handler's loop goes on serving the other connections meanwhile
// (handed to another thread), whether the handler reads a body or not.
TEST(HttpServerTest, HandlersWaitingOnOneLoopHoldUpNoOtherConnection) {
  struct Case {
    std::size_t io_threads;
    bool with_body;
  };
  const Case cases[] = {{1, false}, {1, true}, {2, false}, {2, true}};
  constexpr int kConnections = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "io_threads " << c.io_threads << (c.with_body ? " with body" : " no body"));
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    HttpServerOptions options;
    options.io_threads = c.io_threads;
    TestServer server(
        [&](ResponseWriter& w, HttpRequest& r) {
          if (Error err = r.ReadBody()) return HttpError(w, err.message(), 500);
          std::unique_lock lock(mu);
          ++started;
          cv.notify_all();
          bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started >= kConnections; });
          w.Write((all ? "all " : "blocked ") + r.body);
        },
        options);
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < kConnections; ++i) {
      conns.push_back(std::make_unique<RawConnection>(server.port()));
      std::string body = c.with_body ? std::string("b").append(std::to_string(i)) : "";
      conns.back()->Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    }
    for (int i = 0; i < kConnections; ++i) {
      HttpReply r;
      ASSERT_TRUE(conns[i]->Read(r));
      EXPECT_EQ(r.body, "all " + (c.with_body ? "b" + std::to_string(i) : std::string()));
    }
  }
}

// Every loop accepts on the one listening socket; once the server is gone
// no descriptor of that socket is left open (new connections are refused).
TEST(HttpServerTest, EveryLoopAcceptsAndTheListenerEndsWithTheServer) {
  for (std::size_t loops : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << loops << " loops");
    HttpServerOptions options;
    options.io_threads = loops;
    int port = 0;
    {
      TestServer server(Echo, options);
      port = server.port();
      std::vector<std::unique_ptr<RawConnection>> conns;
      for (int i = 0; i < 20; ++i) {
        conns.push_back(std::make_unique<RawConnection>(port));
        conns.back()->Send("GET /c?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      }
      for (int i = 0; i < 20; ++i) {
        HttpReply r;
        ASSERT_TRUE(conns[i]->Read(r));
        EXPECT_EQ(r.body, "GET /c q=" + std::to_string(i) + " len=0\n");
      }
    }
    EXPECT_FALSE(RawConnection(port).connected());
  }
}

// Without io_threads a server runs one event loop per CPU the process may
// use, counted on the thread that makes it (whose mask the loops' threads
// inherit): made on a thread confined to one CPU it has one loop whatever
// the machine's count, and its start says where the count came from.
TEST(HttpServerTest, EventLoopsFollowTheCpusTheThreadMayUse) {
  const std::vector<int> cpus = testing::ThreadMaskCpus();
  ASSERT_FALSE(cpus.empty());
  struct Case {
    std::vector<int> cpus;
    std::size_t io_threads;
    std::string line;
  };
  std::vector<Case> cases = {
      {{cpus.back()}, 0, "http: 1 event loop (affinity mask of 1 CPU)"},
      {{cpus.back()}, 3, "http: 3 event loops (set by the server's options)"},
  };
  if (cpus.size() >= 2) {
    // A quota on the machine running the test may lower two to one.
    UsableCpuCount two = CombineCpuBounds(2, CgroupCpuQuota());
    cases.push_back({{cpus[0], cpus[1]},
                     0,
                     Sprintf(two.count == 1 ? "http: %d event loop (%s)" : "http: %d event loops (%s)", two.count,
                             two.Describe())});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::LogCapture capture;
    testing::RunOnCpus(c.cpus, [&] {
      HttpServerOptions options;
      options.addr = "127.0.0.1:0";
      options.io_threads = c.io_threads;
      HttpServer server(options, Echo);
      ASSERT_FALSE(server.Listen());
    });
    std::vector<std::string> loop_lines;
    for (const auto& line : capture.log().lines()) {
      if (line.message.find(" event loop") != std::string::npos) loop_lines.push_back(line.message);
    }
    EXPECT_EQ(loop_lines, std::vector<std::string>{c.line});
  }
}

// A connection's socket is close-on-exec from its accept on: a process the
// service starts inherits no peer's socket (which would keep it open past
// the server's close). The handler looks up its own connection's socket.
TEST(HttpServerTest, AcceptedSocketsAreCloseOnExec) {
  TestServer server([](ResponseWriter& w, HttpRequest& r) {
    std::string found = "none";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
      char host[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
      if (std::string(host) + ":" + std::to_string(ntohs(peer.sin_port)) != r.remote_addr) continue;
      found = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? "close-on-exec" : "inherited";
    }
    w.Write(found);
  });
  EXPECT_EQ(RawRequest(server.port(), "GET", "/").body, "close-on-exec");
}

TEST(HttpServerTest, PortAloneListensOnIpv6AndIpv4) {
  HttpServerOptions options;
  options.addr = ":0";
  HttpServer server(options, Echo);
  ASSERT_FALSE(server.Listen());
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });
  std::string port = std::to_string(server.Port());
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto r = RunCommand("curl -sg --max-time 20 'http://" + host + ":" + port + "/v'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "GET /v q= len=0\n");
  }
  server.Shutdown();
  serving.join();
}

TEST(HttpHeadersTest, ControlBytesAndBadNamesAreRefused) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  const Case cases[] = {
      {"X-A", "plain value", true},
      {"X-A", "tab\tinside", true},
      {"X-A", "caf\xc3\xa9", true},
      {"X-A", "a\r\nSet-Cookie: x=1", false},
      {"X-A", "a\nb", false},
      {"X-A", "a\rb", false},
      {"X-A", std::string("a\0b", 3), false},
      {"X-A", "a\x7f", false},
      {"X A", "v", false},
      {"X-A:", "v", false},
      {"", "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    HttpHeaders h;
    EXPECT_EQ(h.Set(c.name, c.value), c.ok);
    EXPECT_EQ(h.Add(c.name, c.value), c.ok);
    EXPECT_EQ(h.fields().size(), c.ok ? 2u : 0u);
  }
  // A refused Set leaves the old value in place.
  HttpHeaders h;
  h.Set("Location", "/a");
  EXPECT_FALSE(h.Set("Location", "/b\r\nX: y"));
  EXPECT_EQ(h.Get("Location"), "/a");
}

// Fields cleared keep their slots for the next fields; Set, Del and Clear
// leave only what they should, also for a value taken from a field of the
// same headers while the list grows.
TEST(HttpHeadersTest, FieldsFilledAgainHoldOnlyWhatWasSet) {
  auto listed = [](const HttpHeaders& h) {
    std::string out;
    for (const auto& [name, value] : h.fields()) out += name + "=" + value + ";";
    return out;
  };
  HttpHeaders h;
  for (const char* f : {"A", "B", "a", "C"}) h.Add(f, f);
  h.Set("A", "5");  // the first A takes the value, the later a goes
  EXPECT_EQ(listed(h), "A=5;B=B;C=C;");
  h.Del("b");
  EXPECT_EQ(listed(h), "A=5;C=C;");
  for (int i = 0; i < 20; ++i) {
    std::string name = "X";  // appended, not prefixed: GCC 12 warns falsely on "X" + text
    name += std::to_string(i);
    h.Set(name, *h.Find("A"));
  }
  EXPECT_EQ(h.Get("X19"), "5");
  EXPECT_EQ(h.fields().size(), 22u);
  h.Clear();
  EXPECT_FALSE(h.Has("A"));
  h.Add("E", "6");
  h.Set("F", "7");
  EXPECT_EQ(listed(h), "E=6;F=7;");
}

// The server runs in a program of its own (fd_limit_server) under a limit of
// 64 descriptors, and prints its port.
TEST(HttpServerTest, DescriptorExhaustionIsSurvived) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = GNSS_FD_LIMIT_SERVER;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  FILE* child_out = fdopen(out[0], "r");
  int port = 0;
  char line[512];
  while (port == 0 && std::fgets(line, sizeof line, child_out) != nullptr) std::sscanf(line, "port=%d", &port);
  ASSERT_GT(port, 0);
  {
    // Far more connections than the child has descriptors, each with a request.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 300; ++i) {
      flood.push_back(std::make_unique<RawConnection>(port));
      flood.back()->Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    HttpReply first;
    EXPECT_TRUE(flood.front()->Read(first));
    EXPECT_EQ(first.status, 200);
  }
  // The flood is gone: the child is alive and answers.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  EXPECT_EQ(RawRequest(port, "GET", "/after").body, "GET /after q= len=0\n");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::fclose(child_out);
}

// Echo, but for "/ws", which is upgraded to a WebSocket connection that
// ignores what it is sent.
void EchoOrUpgrade(ResponseWriter& w, HttpRequest& r) {
  if (r.path != "/ws") return Echo(w, r);
  if (!r.AcceptWebSocket(WebSocketHandlers{})) HttpError(w, "not a websocket request", 400);
}

constexpr char kUpgradeRequest[] =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A connection from the source address that the server has taken: its
// request ("/ws": an upgrade) has been answered, and it stays open.
std::unique_ptr<RawConnection> Taken(int port, const std::string& source, const std::string& path = "/a") {
  auto conn = std::make_unique<RawConnection>(port, source);
  conn->Send(path == "/ws" ? std::string(kUpgradeRequest) : "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply reply;
  EXPECT_TRUE(conn->Read(reply)) << source << path;
  EXPECT_EQ(reply.status, path == "/ws" ? 101 : 200) << source << path;
  return conn;
}

// One address holds at most its bound of connections, an upgraded one
// among them: the next one from it is closed as it is accepted, before it
// sends anything, while other addresses are served; once one of its
// connections goes, it is served again. The refusals are logged.
TEST(HttpServerTest, ConnectionsPastTheBoundOfTheirAddressAreClosedAtOnce) {
  testing::LogCapture capture;
  HttpServerOptions options;
  options.max_conns_per_address = 3;
  TestServer server(EchoOrUpgrade, options);
  const int port = server.port();
  std::vector<std::unique_ptr<RawConnection>> held;
  held.push_back(Taken(port, "127.0.0.2"));
  held.push_back(Taken(port, "127.0.0.2"));
  held.push_back(Taken(port, "127.0.0.2", "/ws"));
  for (int i = 0; i < 3; ++i) {
    RawConnection past(port, "127.0.0.2");
    ASSERT_TRUE(past.connected());
    EXPECT_TRUE(past.ClosedByServer()) << i;
  }
  EXPECT_EQ(RawRequestFrom("127.0.0.3", port, "GET", "/other").body, "GET /other q= len=0\n");
  // Written once the connection is closed.
  EXPECT_TRUE(testing::AwaitTrue(
      [&] { return !capture.log().Find("127.0.0.2 holds 3, the bound of one client address").message.empty(); }));

  held.pop_back();  // the WebSocket connection ends
  EXPECT_TRUE(testing::AwaitTrue([&] { return RawRequestFrom("127.0.0.2", port, "GET", "/again").status == 200; }));
}

// The server as a whole holds at most its bound: past it, with none of its
// connections idle (upgraded ones never are), every address is refused by a
// close, and it serves again as connections go.
TEST(HttpServerTest, ConnectionsPastTheServersBoundAreClosedAtOnceUntilSomeGo) {
  testing::LogCapture capture;
  HttpServerOptions options;
  options.max_connections = 4;
  TestServer server(EchoOrUpgrade, options);
  const int port = server.port();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 2; i < 6; ++i) held.push_back(Taken(port, "127.0.0." + std::to_string(i), "/ws"));
  for (const char* source : {"127.0.0.2", "127.0.0.9"}) {
    RawConnection past(port, source);
    ASSERT_TRUE(past.connected());
    EXPECT_TRUE(past.ClosedByServer()) << source;
  }
  EXPECT_TRUE(testing::AwaitTrue([&] {
    return !capture.log()
                .Find(
                    "4 are open, the bound of the server (the descriptor limit less descriptor-reserve), "
                    "none of them idle")
                .message.empty();
  }));
  held.erase(held.begin(), held.begin() + 2);
  EXPECT_TRUE(testing::AwaitTrue([&] { return RawRequestFrom("127.0.0.9", port, "GET", "/back").status == 200; }));
}

// One network (a /24) holds at most its bound over its addresses: the next
// connection from it is closed as it is accepted while another network is
// served, and the refusals are logged with the network's bound.
TEST(HttpServerTest, ConnectionsPastTheBoundOfTheirNetworkAreClosedAtOnce) {
  testing::LogCapture capture;
  HttpServerOptions options;
  options.max_conns_per_address = 2;
  options.max_conns_per_network = 3;
  TestServer server(EchoOrUpgrade, options);
  const int port = server.port();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) held.push_back(Taken(port, source));
  RawConnection past(port, "127.0.0.4");
  ASSERT_TRUE(past.connected());
  EXPECT_TRUE(past.ClosedByServer());
  EXPECT_EQ(RawRequestFrom("127.0.1.4", port, "GET", "/other").body, "GET /other q= len=0\n");
  EXPECT_TRUE(testing::AwaitTrue([&] {
    return !capture.log()
                .Find("127.0.0.0/24 holds 3, the bound of one network (max-conns-per-network)")
                .message.empty();
  }));
  held.pop_back();
  EXPECT_TRUE(testing::AwaitTrue([&] { return RawRequestFrom("127.0.0.4", port, "GET", "/again").status == 200; }));
}

// At the server's bound a new connection is served in the place of the
// connection idle the longest (a kept connection waiting for its next
// request), not refused: each new one closes the next oldest, and a
// connection that served a request meanwhile is idle anew from then.
TEST(HttpServerTest, AtTheBoundTheLongestIdleConnectionGivesWayToANewOne) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.head_timeout = std::chrono::seconds(60);  // no idle one is closed for its time here
  TestServer server(EchoOrUpgrade, options);
  const int port = server.port();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 2; i < 6; ++i) held.push_back(Taken(port, "127.0.0." + std::to_string(i)));
  // .3 serves again: .4 is then idle the longest after .2.
  held[1]->Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply reply;
  ASSERT_TRUE(held[1]->Read(reply));
  held.push_back(Taken(port, "127.0.1.9"));  // from another network
  EXPECT_TRUE(held[0]->ClosedByServer());
  held.push_back(Taken(port, "127.0.1.10"));
  EXPECT_TRUE(held[2]->ClosedByServer());
  for (std::size_t i : {1u, 3u, 4u, 5u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i]->PendingBytes(), 0u);
    held[i]->Send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held[i]->Read(reply));
    EXPECT_EQ(reply.body, "GET /still q= len=0\n");
  }
}

// Past half the server's bound an idle connection waits for its next
// request no longer than the head time-out; at half or below it waits the
// read time-out.
TEST(HttpServerTest, PastHalfTheBoundIdleConnectionsWaitOnlyTheHeadTimeOut) {
  constexpr auto kHead = std::chrono::seconds(1);
  HttpServerOptions options;
  options.max_connections = 6;
  options.head_timeout = kHead;
  options.read_timeout = std::chrono::seconds(60);
  options.request_read_timeout = std::chrono::seconds(60);
  TestServer server(EchoOrUpgrade, options);
  const int port = server.port();
  std::unique_ptr<RawConnection> kept = Taken(port, "127.0.0.2");
  std::this_thread::sleep_for(kHead * 3 / 2);  // idle past the head time-out at 1 of 6: the point here
  kept->Send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply reply;
  ASSERT_TRUE(kept->Read(reply));
  EXPECT_EQ(reply.status, 200);

  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> upgraded;
  for (int i = 3; i < 7; ++i) upgraded.push_back(Taken(port, "127.0.0." + std::to_string(i), "/ws"));  // 5 of 6
  std::unique_ptr<RawConnection> later = Taken(port, "127.0.0.7");
  EXPECT_TRUE(kept->ClosedByServer());
  EXPECT_TRUE(later->ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the read time-out is 60 s
}

// A new connection owes its first byte, and every request its whole head,
// within the head time-out, far shorter than the read time-out; a kept
// connection may wait idle for its next request as long as the read
// time-out allows.
TEST(HttpServerTest, HeadsThatDoNotArriveInTimeAreCutOffAtTheHeadTimeOut) {
  constexpr auto kHead = std::chrono::seconds(1);
  HttpServerOptions options;
  options.head_timeout = kHead;
  options.read_timeout = std::chrono::seconds(60);
  options.request_read_timeout = std::chrono::seconds(60);
  TestServer server(Echo, options);
  struct Case {
    std::string name, answered, sent;  // a request answered first, then what is sent
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"half a head", "", "GET /half HTTP/1.1\r\nHost: x\r\nX-Half: "},
      {"a kept connection's next head", "GET /first HTTP/1.1\r\nHost: x\r\n\r\n", "GET /next HTTP/1.1\r\nHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    if (!c.answered.empty()) {
      conn.Send(c.answered);
      HttpReply reply;
      ASSERT_TRUE(conn.Read(reply));
      std::this_thread::sleep_for(2 * kHead);  // idle past the head time-out: the point here
    }
    auto start = std::chrono::steady_clock::now();
    conn.Send(c.sent);
    EXPECT_TRUE(conn.ClosedByServer());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kHead - std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::seconds(10));  // the read time-outs are 60 s
  }
}

TEST(HttpServerTest, ListenFailuresAreErrors) {
  TestServer first(Echo);
  HttpServerOptions options;
  options.addr = "127.0.0.1:" + std::to_string(first.port());
  HttpServer busy(options, Echo);
  Error err = busy.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("listen tcp 127.0.0.1:"), std::string::npos) << err.message();

  options.addr = "127.0.0.1:0";
  options.cert_file = "/nonexistent/cert.pem";
  HttpServer no_cert(options, Echo);
  EXPECT_EQ(no_cert.Listen().message(), "open /nonexistent/cert.pem: No such file or directory");
}

// Every form of the listen address is read the same way: a port out of
// range is refused (not taken modulo 65536: "127.0.0.1:80800" once listened
// on 15264), and so is anything but digits after the last colon.
TEST(HttpServerTest, ListenAddressesAreCheckedInEveryForm) {
  struct Case {
    std::string addr;
    std::string host;  // when taken
    int port;          // when taken; -1: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {":8080", "", 8080, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"localhost:00080", "localhost", 80, ""},
      {"[]:80", "", 80, ""},
      {":80800", "", -1, R"(listen tcp ":80800": port "80800" is no number from 0 to 65535)"},
      {"127.0.0.1:80800", "", -1, R"(listen tcp "127.0.0.1:80800": port "80800" is no number from 0 to 65535)"},
      {"[::1]:65536", "", -1, R"(listen tcp "[::1]:65536": port "65536" is no number from 0 to 65535)"},
      {"127.0.0.1:99999999999999999999", "", -1,
       R"(listen tcp "127.0.0.1:99999999999999999999": port "99999999999999999999" is no number from 0 to 65535)"},
      {"127.0.0.1:8080 ", "", -1, R"(listen tcp "127.0.0.1:8080 ": blank or control character in address)"},
      {" :8080", "", -1, R"(listen tcp " :8080": blank or control character in address)"},
      {"127.0.0.1:80\t", "", -1, R"(listen tcp "127.0.0.1:80\t": blank or control character in address)"},
      {"127.0.0.1:+80", "", -1, R"(listen tcp "127.0.0.1:+80": port "+80" is no number from 0 to 65535)"},
      {"127.0.0.1:-1", "", -1, R"(listen tcp "127.0.0.1:-1": port "-1" is no number from 0 to 65535)"},
      {"127.0.0.1:http", "", -1, R"(listen tcp "127.0.0.1:http": port "http" is no number from 0 to 65535)"},
      {"127.0.0.1:", "", -1, R"(listen tcp "127.0.0.1:": port "" is no number from 0 to 65535)"},
      {"127.0.0.1", "", -1, R"(listen tcp "127.0.0.1": missing port in address)"},
      {"", "", -1, R"(listen tcp "": missing port in address)"},
      {"[::1]", "", -1, R"(listen tcp "[::1]": missing port in address)"},
      {"[::1:80", "", -1, R"(listen tcp "[::1:80": missing ']' in address)"},
      {"::1:80", "", -1, R"(listen tcp "::1:80": too many colons in address (an IPv6 host goes in brackets))"},
      {"a]b:80", "", -1, R"(listen tcp "a]b:80": unexpected '[' or ']' in address)"},
  };
  for (const Case& c : cases) {
    auto [parsed, err] = ParseListenAddress(c.addr);
    if (c.port < 0) {
      EXPECT_EQ(err.message(), c.error) << c.addr;
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.addr << ": " << err.message();
    EXPECT_EQ(parsed.host, c.host) << c.addr;
    EXPECT_EQ(parsed.port, c.port) << c.addr;
  }
  // The server refuses them before it binds anything.
  HttpServerOptions options;
  options.addr = "127.0.0.1:80800";
  HttpServer server(options, Echo);
  EXPECT_EQ(server.Listen().message(), cases[6].error);
}

class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(testing::MakeTestCertificate(*dir_, cert_, key_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static HttpServerOptions TlsOptions() {
    HttpServerOptions options;
    options.cert_file = cert_;
    options.key_file = key_;
    return options;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string cert_, key_;
};

// What every HTTP/2 test client below starts with: a TLS connection to
// 127.0.0.1 on the port of its first argument that chose "h2", and the
// client side of the protocol with its preface queued (not yet sent).
constexpr char kH2ClientPrologue[] = R"(
import socket, ssl, sys
import h2.config, h2.connection, h2.errors, h2.events, h2.exceptions, h2.settings
port = int(sys.argv[1])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="127.0.0.1")
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
)";

// Writes a test client made of the prologue and its own lines.
void WriteH2Client(const TempDir& dir, const std::string& name, const char* body) {
  dir.Write(name, std::string(kH2ClientPrologue) + body);
}

// An HTTP/2 client that opens one stream and then stalls it: "silent" sends
// the request headers without ending the stream and nothing more; "window"
// asks for a reply with a stream window of 0 and never opens it. Prints the
// server's stream limit and what ended the stream, with the seconds it took.
constexpr char kStallingH2Client[] = R"(
import time
mode = sys.argv[2]
if mode == "window":
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
sock.sendall(conn.data_to_send())
conn.send_headers(1, [(":method", "GET" if mode == "window" else "POST"), (":path", "/big"),
                      (":scheme", "https"), (":authority", "127.0.0.1")], end_stream=(mode == "window"))
sock.sendall(conn.data_to_send())
start = time.monotonic()
sock.settimeout(15)
ended = None
try:
    while ended is None:
        data = sock.recv(65536)
        if not data:
            ended = "connection closed"
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RemoteSettingsChanged):
                setting = ev.changed_settings.get(h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS)
                if setting is not None:
                    print("max streams", setting.new_value)
            elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                ended = type(ev).__name__
        sock.sendall(conn.data_to_send())
except socket.timeout:
    ended = "nothing"
print(ended, "within 5 s" if time.monotonic() - start < 5 else "late")
)";

TEST_F(HttpsServerTest, Http2StalledStreamsEndAfterTheTimeOut) {
  WriteH2Client(*dir_, "h2stall.py", kStallingH2Client);
  HttpServerOptions options = TlsOptions();
  options.read_timeout = std::chrono::seconds(1);
  options.write_timeout = std::chrono::seconds(1);
  options.max_concurrent_streams = 7;
  TestServer server([](ResponseWriter& w, HttpRequest&) { w.Write(std::string(200000, 'b')); }, options);
  for (std::string mode : {"silent", "window"}) {
    SCOPED_TRACE(mode);
    auto r =
        RunCommand("/usr/bin/python3 " + dir_->path() + "/h2stall.py " + std::to_string(server.port()) + " " + mode);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "max streams 7\nStreamReset within 5 s\n");
  }
}

// An HTTP/2 client whose first stream carries a header list far past the
// server's limit (many fields, each indexed once and then sent as a one-byte
// reference to the table entry), then a plain second stream on the same
// connection. Prints what ended each stream.
constexpr char kLargeHeaderH2Client[] = R"(
sock.sendall(conn.data_to_send())
base = [(":method", "GET"), (":path", "/h"), (":scheme", "https"), (":authority", "127.0.0.1")]
conn.send_headers(1, base + [("x-big", "v" * 3000)] * 400, end_stream=True)
conn.send_headers(3, base, end_stream=True)
sock.sendall(conn.data_to_send())
sock.settimeout(10)
ended = {}
while len(ended) < 2:
    data = sock.recv(65536)
    if not data:
        break
    for ev in conn.receive_data(data):
        if isinstance(ev, h2.events.StreamReset):
            ended[ev.stream_id] = "reset"
        elif isinstance(ev, h2.events.ResponseReceived):
            ended[ev.stream_id] = dict(ev.headers)[b":status"].decode()
        elif isinstance(ev, h2.events.ConnectionTerminated):
            ended[0] = "goaway"
    sock.sendall(conn.data_to_send())
print(ended.get(1), ended.get(3))
)";

TEST_F(HttpsServerTest, Http2HeaderListPastTheLimitResetsItsStreamOnly) {
  WriteH2Client(*dir_, "h2big.py", kLargeHeaderH2Client);
  std::atomic<int> handled{0};
  TestServer server(
      [&](ResponseWriter& w, HttpRequest&) {
        ++handled;
        w.Write("ok");
      },
      TlsOptions());
  auto r = RunCommand("/usr/bin/python3 " + dir_->path() + "/h2big.py " + std::to_string(server.port()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "reset 200\n");
  EXPECT_EQ(handled.load(), 1);
}

// An HTTP/2 client that opens a stream in each round and resets the one of
// the round before (whose handler has started by then), as the "rapid
// reset" attack does; prints whether the server sent it away.
constexpr char kRapidResetH2Client[] = R"(
rounds = int(sys.argv[2])
sock.sendall(conn.data_to_send())
base = [(":method", "GET"), (":path", "/slow"), (":scheme", "https"), (":authority", "127.0.0.1")]
ended = "not sent away"
sock.settimeout(0.05)
try:
    prev = None
    for i in range(rounds):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, base, end_stream=True)
        if prev is not None:
            try:
                conn.reset_stream(prev, h2.errors.ErrorCodes.CANCEL)
            except h2.exceptions.StreamClosedError:
                pass  # refused by the server already
        prev = sid
        sock.sendall(conn.data_to_send())
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        if not data:
            ended = "closed"
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ConnectionTerminated):
                ended = "goaway"
        if ended != "not sent away":
            break
except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
    ended = "closed"
print(ended)
)";

TEST_F(HttpsServerTest, Http2StreamsResetInRoundsRunNoMoreHandlersThanTheStreamLimit) {
  WriteH2Client(*dir_, "h2reset.py", kRapidResetH2Client);
  HttpServerOptions options = TlsOptions();
  options.max_concurrent_streams = 8;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0, started = 0;
  TestServer server(
      [&](ResponseWriter& w, HttpRequest&) {
        std::unique_lock lock(mu);
        ++started;
        most = std::max(most, ++running);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        --running;
        w.Write("late");
      },
      options);
  auto r = RunCommand("/usr/bin/python3 " + dir_->path() + "/h2reset.py " + std::to_string(server.port()) + " 400");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == "goaway\n" || r.out == "closed\n") << r.out;
  std::lock_guard lock(mu);
  EXPECT_LE(most, 8);
  EXPECT_GE(started, 1);
}

// An HTTP/2 client that sends request bodies without ending them: "cap"
// one body of 300 KB on stream 1, "share" 60 KB on each of streams 1 and 3,
// to the path of its third argument ("/up" without one). Prints, per
// stream, the status answered and whether the stream was reset.
constexpr char kBodyH2Client[] = R"(
mode = sys.argv[2]
path = sys.argv[3] if len(sys.argv) > 3 else "/up"
sock.sendall(conn.data_to_send())
base = [(":method", "POST"), (":path", path), (":scheme", "https"), (":authority", "127.0.0.1")]
streams = [1] if mode == "cap" else [1, 3]
left = {sid: (300000 if mode == "cap" else 60000) for sid in streams}
for sid in streams:
    conn.send_headers(sid, base)
seen = {sid: "" for sid in streams}
sock.settimeout(1)
def pump():
    for sid in streams:
        while left[sid] > 0:
            try:
                n = min(left[sid], 16384, conn.local_flow_control_window(sid))
            except (h2.exceptions.StreamClosedError, KeyError):
                left[sid] = 0
                break
            if n <= 0:
                break
            conn.send_data(sid, b"u" * n)
            left[sid] -= n
    sock.sendall(conn.data_to_send())
try:
    pump()
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ResponseReceived):
                seen[ev.stream_id] += dict(ev.headers)[b":status"].decode()
            elif isinstance(ev, h2.events.StreamReset):
                seen[ev.stream_id] += " reset"
        pump()
except socket.timeout:
    pass
print(";".join(str(sid) + ":" + seen[sid] for sid in streams))
)";

TEST_F(HttpsServerTest, Http2BodiesPastTheirCapOrTheConnectionsShareAreRefusedAtOnce) {
  WriteH2Client(*dir_, "h2body.py", kBodyH2Client);
  HttpServerOptions options = TlsOptions();
  options.max_body_bytes = 100000;
  options.max_bodies_bytes = 800000;  // a connection's share: 100,000
  TestServer server(EchoOrIgnoreBody, options);
  auto run = [&](const std::string& mode) {
    return RunCommand("/usr/bin/python3 " + dir_->path() + "/h2body.py " + std::to_string(server.port()) + " " + mode)
        .out;
  };
  EXPECT_EQ(run("cap"), "1:413 reset\n");
  std::string share = run("share");
  EXPECT_TRUE(share == "1:;3:503 reset\n" || share == "1:503 reset;3:\n") << share;
}

// The bound of a stream's body follows from its head, as over HTTP/1.1:
// past it the stream is answered 413 and reset, the rest never read.
TEST_F(HttpsServerTest, Http2BodiesPastTheBoundOfTheirHeadAreRefusedAtOnce) {
  WriteH2Client(*dir_, "h2body.py", kBodyH2Client);
  HttpServerOptions options = TlsOptions();
  options.max_body_bytes = 1000000;
  options.body_bound = [](std::string_view, std::string_view path) -> std::size_t {
    return path == "/open" ? 1000 : SIZE_MAX;
  };
  TestServer server(EchoOrIgnoreBody, options);
  auto run = [&](const std::string& path) {
    return RunCommand("/usr/bin/python3 " + dir_->path() + "/h2body.py " + std::to_string(server.port()) + " cap " +
                      path)
        .out;
  };
  EXPECT_EQ(run("/open"), "1:413 reset\n");
  EXPECT_EQ(run("/up"), "1:\n");  // all 300 KB taken; the stream is never ended, so no answer
}

// What a handler takes of the bodies' budget for what it builds from the
// body counts with the bodies until its request or stream ends, and is then
// given back, over HTTP/2 as over HTTP/1.1.
TEST_F(HttpsServerTest, MemoryAHandlerTakesForABodyIsBoundedWithTheBodiesOverEitherProtocol) {
  HttpServerOptions options = TlsOptions();
  options.max_bodies_bytes = 1000;
  TestServer server(
      [](ResponseWriter& w, HttpRequest& r) {
        if (r.ReadBody()) return;
        const bool took = r.TakeBodyMemory(static_cast<std::size_t>(std::stoul(r.QueryValue("take"))));
        w.Write(took ? "took" : "refused");
      },
      options);
  TempDir body;
  body.Write("body.bin", std::string(300, 'b'));
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (const auto& [take, reply] : {std::pair{"600", "took"}, {"800", "refused"}, {"700", "took"}}) {
      auto r = RunCommand(std::string("curl -sk ") + proto + " --data-binary @" + body.path() + "/body.bin '" +
                          server.Url(std::string("/?take=") + take, true) + "'");
      EXPECT_EQ(r.out, reply) << proto << " " << take;
    }
  }
}

TEST_F(HttpsServerTest, EncryptedKeyIsRefusedWithoutAPrompt) {
  std::string key = dir_->path() + "/encrypted.pem";
  ASSERT_EQ(RunCommand("openssl pkey -in " + key_ + " -aes256 -passout pass:secret -out " + key).exit_code, 0);
  HttpServerOptions options = TlsOptions();
  options.addr = "127.0.0.1:0";
  options.key_file = key;
  HttpServer server(options, Echo);
  EXPECT_EQ(server.Listen().message(),
            "tls: key file " + key + " is encrypted; the server needs a key without a passphrase");
}

TEST_F(HttpsServerTest, Http11OverTls) {
  TestServer server(Echo, TlsOptions());
  auto r = RunCommand("curl -sk --http1.1 -w '|%{http_version}' '" + server.Url("/t?q=1", true) + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "GET /t q=1 len=0\n|1.1");
}

TEST_F(HttpsServerTest, Http2PostByAlpn) {
  TestServer server(Echo, TlsOptions());
  TempDir body;
  body.Write("body.bin", std::string(200000, 'z'));  // larger than one flow-control window
  auto r = RunCommand("curl -sk --http2 -D - -w '|%{http_version}' --data-binary @" + body.path() + "/body.bin '" +
                      server.Url("/post?q=h2", true) + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-proto: HTTP/2.0"), std::string::npos);
  EXPECT_NE(r.out.find("POST /post q=h2 len=200000\nzzz"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("|2"));
}

// A :path past the short-string length answers as over HTTP/1.1.
TEST_F(HttpsServerTest, Http2LongPathAnswersAsOverHttp11) {
  TestServer server(Echo, TlsOptions());
  const std::string path = "/api/web/sys/" + std::string(120, 'x');
  for (const char* proto : {"--http1.1", "--http2"}) {
    auto r = RunCommand(std::string("curl -sk ") + proto + " -w '|%{http_code}' '" +
                        server.Url(path + "?q=long", true) + "'");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "GET " + path + " q=long len=0\n|200") << proto;
  }
}

TEST_F(HttpsServerTest, Http2StreamsOfOneConnectionDoNotWaitForEachOther) {
  std::mutex mu;
  std::condition_variable cv;
  bool fast_done = false;
  std::set<std::string> peers;
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        std::unique_lock lock(mu);
        peers.insert(r.remote_addr);
        if (r.path == "/fast") {
          fast_done = true;
          cv.notify_all();
          w.Write("fast;");
          return;
        }
        // The slow stream finishes only once the fast one was served beside it.
        bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] { return fast_done; });
        w.Write(ok ? "slow-ok;" : "slow-blocked;");
      },
      TlsOptions());
  auto r = RunCommand("curl -sk --no-progress-meter --http2 --parallel --parallel-max 2 '" + server.Url("/slow", true) +
                      "' '" + server.Url("/fast", true) + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("slow-ok;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fast;"), std::string::npos) << r.out;
  // The handlers' threads filled the set; that they are done is known only
  // through curl's answer, so the set is read under their lock too.
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u) << "curl used more than one connection";
}

// Each stream's handler waits until all of them have started: they run on
// the connection's loop thread, so this needs the loop handed on to another
// thread, which goes on with the other streams, again and again.
TEST_F(HttpsServerTest, Http2StreamsWaitingForEachOtherAllRun) {
  constexpr int kStreams = 5;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  HttpServerOptions options = TlsOptions();
  options.io_threads = 1;
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started >= kStreams; });
        w.Write((all ? "all" : "blocked") + r.path + ";");
      },
      options);
  std::string urls;
  for (int i = 0; i < kStreams; ++i) urls += " '" + server.Url("/s" + std::to_string(i), true) + "'";
  auto r =
      RunCommand("curl -sk --no-progress-meter --http2 --parallel --parallel-max " + std::to_string(kStreams) + urls);
  EXPECT_EQ(r.exit_code, 0);
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_NE(r.out.find("all/s" + std::to_string(i) + ";"), std::string::npos) << r.out;
  }
}

// An HTTP/2 client asking for /big.bin on many streams with their windows
// shut; once the file named by its third argument exists it opens every
// window and prints, per stream, the bytes it got and how it ended.
constexpr char kFileH2Client[] = R"(
import os, time
streams, go = int(sys.argv[2]), sys.argv[3]
conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
sock.sendall(conn.data_to_send())
ids = []
for i in range(streams):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":path", "/big.bin"), (":scheme", "https"),
                            (":authority", "127.0.0.1")], end_stream=True)
    ids.append(sid)
sock.sendall(conn.data_to_send())
got = {sid: 0 for sid in ids}
ended = {}
opened = False
sock.settimeout(0.05)
deadline = time.monotonic() + 60
while len(ended) < len(ids) and time.monotonic() < deadline:
    if not opened and os.path.exists(go):
        opened = True
        for sid in ids:
            if sid not in ended:
                conn.increment_flow_control_window(1 << 24, stream_id=sid)
        sock.sendall(conn.data_to_send())
    try:
        data = sock.recv(65536)
    except socket.timeout:
        continue
    if not data:
        break
    for ev in conn.receive_data(data):
        if isinstance(ev, h2.events.DataReceived):
            got[ev.stream_id] += len(ev.data)
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            ended[ev.stream_id] = "ended"
        elif isinstance(ev, h2.events.StreamReset):
            ended[ev.stream_id] = "reset"
    sock.sendall(conn.data_to_send())
print(" ".join(str(got[sid]) + ":" + ended.get(sid, "open") for sid in ids))
)";

// The descriptors of this process open on the file.
int DescriptorsOn(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == path) ++n;
  }
  return n;
}

// File replies whose windows the peer keeps shut hold no descriptor: past
// a few per connection they wait with their files closed, and those
// waiting on a shut window let go of theirs too. Once the windows open,
// every reply is sent whole, each file opened again in its turn.
TEST_F(HttpsServerTest, Http2FileRepliesHoldTheirFilesOnlyWhileDataCanFlow) {
  constexpr int kStreams = 20;
  WriteH2Client(*dir_, "h2files.py", kFileH2Client);
  TempDir root;
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  root.Write("big.bin", content);
  const std::string big = std::filesystem::canonical(root.path() + "/big.bin").string();
  const std::string go = dir_->path() + "/go";
  std::filesystem::remove(go);
  HttpHandler files = NewFileServer(root.path());
  std::atomic<int> handled{0};
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        files(w, r);
        ++handled;
      },
      TlsOptions());
  testing::CommandResult result;
  std::atomic<bool> done{false};
  std::thread client([&] {
    result = RunCommand("/usr/bin/python3 " + dir_->path() + "/h2files.py " + std::to_string(server.port()) + " " +
                        std::to_string(kStreams) + " " + go);
    done = true;
  });
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return handled == kStreams; }));
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(10), [&] { return DescriptorsOn(big) == 0; }))
      << DescriptorsOn(big) << " descriptors still open on the file";
  std::ofstream(go).put('1');
  int most = 0;  // while every reply is sent
  while (!done) {
    most = std::max(most, DescriptorsOn(big));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.join();
  EXPECT_LE(most, 8);
  EXPECT_GE(most, 1);
  std::string expected;
  for (int i = 0; i < kStreams; ++i)
    expected.append(i ? " " : "").append(std::to_string(content.size())).append(":ended");
  EXPECT_EQ(result.out, expected + "\n");
  EXPECT_EQ(DescriptorsOn(big), 0);
}

// Over TLS a large file goes out piece by piece and arrives whole and exact.
TEST_F(HttpsServerTest, LargeFileOverTlsArrivesWhole) {
  TempDir root;
  std::string content;
  for (int i = 0; content.size() < 3000000; ++i) content += std::to_string(i) + ",";
  root.Write("big.txt", content);
  TestServer server(NewFileServer(root.path()), TlsOptions());
  TempDir out;
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    const std::string file = out.path() + "/got.txt";
    auto r = RunCommand(std::string("curl -sk ") + proto + " -o " + file + " -w '%{http_code}' '" +
                        server.Url("/big.txt", true) + "'");
    EXPECT_EQ(r.out, "200");
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == content) << got.size() << " bytes of " << content.size();
  }
}

// A reply whose window the peer keeps shut is reset after the stalled-window
// time-out, well before the write time-out.
TEST_F(HttpsServerTest, Http2ReplyWithItsWindowShutIsResetBeforeTheWriteTimeOut) {
  WriteH2Client(*dir_, "h2stall.py", kStallingH2Client);
  HttpServerOptions options = TlsOptions();
  options.max_concurrent_streams = 7;
  options.stalled_window_timeout = std::chrono::seconds(1);  // the write time-out stays at 120 s
  TestServer server([](ResponseWriter& w, HttpRequest&) { w.Write(std::string(200000, 'b')); }, options);
  auto r = RunCommand("/usr/bin/python3 " + dir_->path() + "/h2stall.py " + std::to_string(server.port()) + " window");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "max streams 7\nStreamReset within 5 s\n");
}

// An HTTP/2 client that completes its preface and settings and never sends
// a request: prints "closed" and whether within 10 s, or "open".
constexpr char kIdleH2Client[] = R"(
import time
sock.sendall(conn.data_to_send())
start = time.monotonic()
sock.settimeout(30)
try:
    while sock.recv(65536):
        pass
    ended = "closed"
except socket.timeout:
    ended = "open"
except OSError:
    ended = "closed"
print(ended, "within 10 s" if time.monotonic() - start < 10 else "late")
)";

// Over TLS the handshake, and over HTTP/2 the first request's header block,
// are owed within the head time-out too.
TEST_F(HttpsServerTest, TheHandshakeAndTheFirstHttp2HeadAreCutOffAtTheHeadTimeOut) {
  WriteH2Client(*dir_, "h2idle.py", kIdleH2Client);
  HttpServerOptions options = TlsOptions();
  options.head_timeout = std::chrono::seconds(1);
  options.read_timeout = std::chrono::seconds(60);
  TestServer server(Echo, options);
  {
    RawConnection silent(server.port());  // never begins its handshake
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  auto r = RunCommand("/usr/bin/python3 " + dir_->path() + "/h2idle.py " + std::to_string(server.port()));
  EXPECT_EQ(r.out, "closed within 10 s\n");
}

// An HTTP/2 client that opens a POST stream and sends its body a byte each
// 50 ms, never ending it: prints what ended the stream and whether within 5 s.
constexpr char kTricklingH2Client[] = R"(
import time
sock.sendall(conn.data_to_send())
conn.send_headers(1, [(":method", "POST"), (":path", "/up"), (":scheme", "https"), (":authority", "127.0.0.1")])
sock.sendall(conn.data_to_send())
sock.settimeout(0.05)
start = time.monotonic()
ended = None
while ended is None and time.monotonic() - start < 30:
    try:
        data = sock.recv(65536)
        if not data:
            ended = "connection closed"
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.StreamReset):
                ended = "StreamReset"
            elif isinstance(ev, h2.events.ResponseReceived):
                ended = "answered"
    except socket.timeout:
        conn.send_data(1, b"a")
    sock.sendall(conn.data_to_send())
print(ended, "within 5 s" if time.monotonic() - start < 5 else "late")
)";

// Over HTTP/2 a stream's body that comes slower than its share each head
// time-out is reset, and its handler never runs.
TEST_F(HttpsServerTest, Http2BodiesSlowerThanTheirShareEachHeadTimeOutAreReset) {
  WriteH2Client(*dir_, "h2trickle.py", kTricklingH2Client);
  HttpServerOptions options = TlsOptions();
  options.head_timeout = std::chrono::seconds(1);
  options.read_timeout = std::chrono::seconds(60);
  std::atomic<int> ran{0};
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        ++ran;
        Echo(w, r);
      },
      options);
  auto r = RunCommand("/usr/bin/python3 " + dir_->path() + "/h2trickle.py " + std::to_string(server.port()));
  EXPECT_EQ(r.out, "StreamReset within 5 s\n");
  EXPECT_EQ(ran, 0);
}

// Opens four TLS connections speaking the protocol of its second argument
// ("h2" or "http/1.1") from 127.0.0.2 to .5, one request each, then a fifth
// from another network, then asks whether the first was closed and has the
// second serve again. Prints the statuses and that.
constexpr char kReclaimedTlsClient[] = R"(
import socket, ssl, sys
import h2.config, h2.connection, h2.events
port, proto = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols([proto])

class Client:
    def __init__(self, source):
        raw = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        self.sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.sock.settimeout(10)
        self.next_id = 1
        if proto == "h2":
            self.h2 = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
            self.h2.initiate_connection()
            self.sock.sendall(self.h2.data_to_send())

    def get(self, path):
        if proto != "h2":
            self.sock.sendall(("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").encode())
            got = b""
            while b"\r\n\r\n" not in got:
                got += self.sock.recv(65536)
            head, _, body = got.partition(b"\r\n\r\n")
            fields = dict(l.split(b": ", 1) for l in head.split(b"\r\n")[1:])
            while len(body) < int(fields[b"Content-Length"]):
                body += self.sock.recv(65536)
            return head.split(b" ")[1].decode()
        sid = self.next_id
        self.next_id += 2
        self.h2.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "https"),
                                   (":authority", "127.0.0.1")], end_stream=True)
        self.sock.sendall(self.h2.data_to_send())
        status = None
        while True:
            data = self.sock.recv(65536)
            for ev in self.h2.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict(ev.headers)[b":status"].decode()
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    return status
            self.sock.sendall(self.h2.data_to_send())

    def closed(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                if proto == "h2" and any(isinstance(ev, h2.events.ConnectionTerminated)
                                         for ev in self.h2.receive_data(data)):
                    return True
        except socket.timeout:
            return False
        except OSError:
            return True

clients = [Client("127.0.0.%d" % i) for i in range(2, 6)]
print(" ".join(c.get("/a") for c in clients))
print(Client("127.0.1.9").get("/b"))
print(clients[0].closed(), clients[1].get("/c"))
)";

// At the bound a new TLS connection is served in the place of the one idle
// the longest: an HTTP/1.1 one waiting for its next request, or an HTTP/2
// one with no stream open.
TEST_F(HttpsServerTest, AtTheBoundTheLongestIdleTlsConnectionGivesWayToANewOne) {
  dir_->Write("reclaimed.py", kReclaimedTlsClient);
  HttpServerOptions options = TlsOptions();
  options.max_connections = 4;
  options.head_timeout = std::chrono::seconds(60);  // no idle one is closed for its time here
  for (const char* proto : {"h2", "http/1.1"}) {
    SCOPED_TRACE(proto);
    TestServer server(Echo, options);  // none of the last run's connections left
    auto r =
        RunCommand("/usr/bin/python3 " + dir_->path() + "/reclaimed.py " + std::to_string(server.port()) + " " + proto);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "200 200 200 200\n200\nTrue 200\n");
  }
}

// Tries each TLS offer on the port of its first argument: "tls1.3", or a
// TLS 1.2 cipher list in the client's order. Prints per offer the version
// and suite the server chose, or "refused".
constexpr char kTlsOfferClient[] = R"(
import socket, ssl, sys
port = int(sys.argv[1])
for offer in sys.argv[2:]:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if offer == "tls1.3":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    else:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(offer)
    try:
        with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="127.0.0.1") as s:
            print(offer, s.version(), s.cipher()[0])
    except (ssl.SSLError, ConnectionError):
        print(offer, "refused")
)";

// The suites of Mozilla's "intermediate" profile, in the server's order:
// CBC and static-RSA suites are refused, forward-secret AEAD ones pass, and
// of several the server's first is taken whatever the client's order.
TEST_F(HttpsServerTest, OnlyTheIntermediateProfilesSuitesAreTakenInTheServersOrder) {
  // An RSA key, which the static-RSA and the DHE suites need.
  const std::string cert = dir_->path() + "/rsa-cert.pem";
  const std::string key = dir_->path() + "/rsa-key.pem";
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + key +
                       " -out " + cert + " 2>/dev/null")
                .exit_code,
            0);
  dir_->Write("offer.py", kTlsOfferClient);
  HttpServerOptions options;
  options.cert_file = cert;
  options.key_file = key;
  TestServer server(Echo, options);
  struct Case {
    std::string offer, outcome;
  };
  const Case cases[] = {
      {"ECDHE-RSA-AES128-SHA", "refused"},     // CBC
      {"ECDHE-RSA-AES256-SHA384", "refused"},  // CBC
      {"AES128-GCM-SHA256", "refused"},        // static RSA
      {"AES256-GCM-SHA384", "refused"},        // static RSA
      {"ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"},
      {"DHE-RSA-AES256-GCM-SHA384", "TLSv1.2 DHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
      {"tls1.3", "TLSv1.3 TLS_AES_128_GCM_SHA256"},  // the client's own order puts AES-256 first
  };
  std::string offers;
  std::string expected;
  for (const auto& c : cases) {
    offers += " '" + c.offer + "'";
    expected += c.offer + " " + c.outcome + "\n";
  }
  auto r = RunCommand("/usr/bin/python3 " + dir_->path() + "/offer.py " + std::to_string(server.port()) + offers);
  EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace gnss
