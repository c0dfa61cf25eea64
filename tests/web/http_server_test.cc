/*
 * Runs HttpServer on a local port and checks what a client sees on the wire. Most tests serve
 * Echo, which writes the parsed request back, so a reply shows both how the request was read and
 * how the answer was framed. Plain HTTP/1.1 is spoken through raw sockets, which allows pipelined,
 * malformed and half-sent requests; TLS and HTTP/2 go through the curl command. The TLS tests
 * share one certificate made for the suite.
 */
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "web/web_fixture.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::RawConnection;
using testing::RawExchange;
using testing::RawRequest;
using testing::RunCommand;
using testing::TempDir;
using testing::TestServer;

// Answers with what it was given: method, path, decoded query value "q",
// body length and body.
void Echo(ResponseWriter& w, HttpRequest& r) {
  // X-Proto returns the protocol as the server recorded it, which lets the HTTP/2 test tell that
  // the request really arrived as HTTP/2.0.
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Proto", r.proto);
  w.Write(r.method + " " + r.path + " q=" + r.QueryValue("q") + " len=" + std::to_string(r.body.size()) + "\n" +
          r.body);
}

TEST(HttpServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  TestServer server(Echo);
  // All three requests go out as one text, so the server has to find where each ends: the second
  // by its Content-Length of 3. The last asks for the close that ends the exchange. "%20" and "+"
  // must both decode to a space.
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

TEST(HttpServerTest, ChunkedBodyIsJoined) {
  TestServer server(Echo);
  // The chunks of 3 and 4 bytes make the 7 that Echo reports; the chunk of size 0 ends the body.
  auto replies = RawExchange(server.port(),
                             "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                             "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "POST /c q= len=7\nabcdefg");
}

TEST(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  TestServer server(Echo);
  RawConnection conn(server.port());
  // Only the headers are sent here. The body follows after the 100 has been read, so a server that
  // waited for the body first would fail the test.
  conn.Send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  HttpReply interim;
  ASSERT_TRUE(conn.Read(interim));
  EXPECT_EQ(interim.status, 100);
  conn.Send("hello");
  HttpReply reply;
  ASSERT_TRUE(conn.Read(reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "PUT /up q= len=5\nhello");
}

TEST(HttpServerTest, LimitsOnBodyAndHeaders) {
  HttpServerOptions options;
  options.max_body_bytes = 1000;
  options.max_header_bytes = 2000;
  TestServer server(Echo, options);
  // Declared too long: refused before any body byte is read, no 100 Continue.
  HttpReply declared = RawRequest(server.port(), "POST", "/", "Expect: 100-continue\r\nContent-Length: 1001\r\n");
  EXPECT_EQ(declared.status, 413);
  // A chunked body declares no total, so the bound is found only by counting: 3e8 is hexadecimal
  // for 1000, which just fits, and the one byte of the next chunk goes past it.
  auto chunked = RawExchange(server.port(),
                             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3e8\r\n" +
                                 std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
  ASSERT_EQ(chunked.size(), 1u);
  EXPECT_EQ(chunked[0].status, 413);
  // Exactly 1000 bytes still pass: the bound is inclusive.
  EXPECT_EQ(RawRequest(server.port(), "POST", "/", "", std::string(1000, 'a')).status, 200);
  EXPECT_EQ(RawRequest(server.port(), "GET", "/", "X-Big: " + std::string(2100, 'h') + "\r\n").status, 431);
}

TEST(HttpServerTest, MalformedRequestGets400) {
  TestServer server(Echo);
  // Two faults in one request: a control byte in the target and a header line without a colon.
  auto replies = RawExchange(server.port(), "GET /\x01 HTTP/1.1\r\nHost x\r\n\r\n");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 400);
  // "%zz" is no percent escape; the target is refused rather than passed on undecoded.
  EXPECT_EQ(RawRequest(server.port(), "GET", "/a%zz").status, 400);
}

TEST(HttpServerTest, HeadSendsTheLengthWithoutTheBody) {
  TestServer server(Echo);
  RawConnection conn(server.port());
  conn.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Were a HEAD body sent, the second reply would not parse.
  HttpReply head, get;
  ASSERT_TRUE(conn.Read(head, true));
  // The length is that of the body Echo wrote for the HEAD, 17 bytes, although none of them is
  // sent.
  EXPECT_EQ(head.Header("content-length"), std::to_string(std::string("HEAD /h q= len=0\n").size()));
  ASSERT_TRUE(conn.Read(get));
  EXPECT_EQ(get.body, "GET /g q= len=0\n");
}

TEST(HttpServerTest, SilentConnectionIsClosedAfterTheReadTimeout) {
  HttpServerOptions options;
  options.read_timeout = std::chrono::seconds(1);
  TestServer server(Echo, options);
  // Nothing is ever sent on this connection, so only the read timeout of one second can end it.
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.connected());
  EXPECT_TRUE(conn.ClosedByServer());
}

TEST(HttpServerTest, ListenFailuresAreErrors) {
  // This server holds its port for the whole test, which makes the second Listen on the same
  // address fail.
  TestServer first(Echo);
  HttpServerOptions options;
  options.addr = "127.0.0.1:" + std::to_string(first.port());
  HttpServer busy(options, Echo);
  Error err = busy.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("listen tcp 127.0.0.1:"), std::string::npos) << err.message();

  // Port 0 lets the system choose a free one, so the missing certificate is the only thing left to
  // fail.
  options.addr = "127.0.0.1:0";
  options.cert_file = "/nonexistent/cert.pem";
  HttpServer no_cert(options, Echo);
  EXPECT_EQ(no_cert.Listen().message(), "open /nonexistent/cert.pem: No such file or directory");
}

// Makes the certificate once for all tests of the suite. The directory is held by a static pointer
// so that it lasts from the first test to the last and is deleted in TearDownTestSuite.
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

TEST_F(HttpsServerTest, Http11OverTls) {
  TestServer server(Echo, TlsOptions());
  // -k makes curl accept the test certificate. -w prints the negotiated version after the body,
  // hence the "|1.1" at the end.
  auto r = RunCommand("curl -sk --http1.1 -w '|%{http_version}' '" + server.Url("/t?q=1", true) + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "GET /t q=1 len=0\n|1.1");
}

TEST_F(HttpsServerTest, Http2PostByAlpn) {
  TestServer server(Echo, TlsOptions());
  TempDir body;
  // HTTP/2 begins with a connection window of 65,535 bytes, so curl can send all 200,000 only if
  // the server keeps enlarging it as it reads.
  body.Write("body.bin", std::string(200000, 'z'));  // larger than one flow-control window
  // "-D -" puts the reply's headers on the same output as the body, so one string holds all that
  // is checked.
  auto r = RunCommand("curl -sk --http2 -D - -w '|%{http_version}' --data-binary @" + body.path() + "/body.bin '" +
                      server.Url("/post?q=h2", true) + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-proto: HTTP/2.0"), std::string::npos);
  EXPECT_NE(r.out.find("POST /post q=h2 len=200000\nzzz"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("|2"));
}

TEST_F(HttpsServerTest, Http2StreamsOfOneConnectionDoNotWaitForEachOther) {
  // These are declared before the server, whose handlers use them by reference, and so are
  // destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  bool fast_done = false;
  std::set<std::string> peers;
  TestServer server(
      [&](ResponseWriter& w, HttpRequest& r) {
        // Waiting on cv releases this mutex, so the slow handler does not keep the fast one out.
        // If /fast comes first, the flag is already set and /slow passes at once.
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
        // After 20 seconds without the fast stream the handler answers "slow-blocked;", so a
        // server that runs streams one by one fails the test instead of hanging it.
        w.Write(ok ? "slow-ok;" : "slow-blocked;");
      },
      TlsOptions());
  auto r = RunCommand("curl -sk --no-progress-meter --http2 --parallel --parallel-max 2 '" + server.Url("/slow", true) +
                      "' '" + server.Url("/fast", true) + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("slow-ok;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fast;"), std::string::npos) << r.out;
  // One peer address means one connection. With two, both requests would pass without showing
  // anything about streams.
  EXPECT_EQ(peers.size(), 1u) << "curl used more than one connection";
}

}  // namespace
}  // namespace gnss
