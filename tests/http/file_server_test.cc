/*
 * Requests to the static file handler are compared with the exact status, body and headers it
 * should give. The FileServerTest cases share one file tree and one server, built once and then
 * just read, so their order does not matter. Tests that switch the root or need large files build
 * their own tree and server. Requests go over real sockets, except where a test lowers the
 * process's descriptor limit and so calls the handler on its own thread. The streaming tests
 * measure this process's memory while clients leave replies unread, which works because the server
 * runs in the same process.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "http/route_table.h"
#include "support/live_heap.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::RawRequest;
using testing::TempDir;
using testing::TestServer;

// The tree and the server are built once for the suite because no test here changes them. A test
// that must alter files has to make its own TempDir, or it would disturb the others.
class FileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    outside_ = new TempDir();
    root_->Write("index.html", "<p>home</p>");
    root_->Write("a.txt", "0123456789");
    root_->Write("zero.txt", "");
    root_->Write("sub/index.html", "<p>sub</p>");
    root_->Write("sub/b.js", "var b;");
    // The explicit length keeps the leading zero byte; a string built from the literal alone would
    // stop there and be empty.
    root_->Write("blob.unknownext", std::string("\x00\x01\x02", 3));
    std::filesystem::create_directories(root_->path() + "/empty");
    outside_->Write("secret.txt", "secret");
    // Two ways out of the root: a link that is itself the last segment, and below it a linked
    // folder with the file inside. A check of the last segment alone would miss the second.
    std::filesystem::create_symlink(outside_->path() + "/secret.txt", root_->path() + "/link_out");
    std::filesystem::create_symlink(outside_->path(), root_->path() + "/dir_out");
    // A relative link is resolved from the folder that holds it, so this one names the root's own
    // a.txt.
    std::filesystem::create_symlink("a.txt", root_->path() + "/link_in.txt");
    // Links that stay inside the root, however they are written, are followed.
    std::filesystem::create_symlink(root_->path() + "/a.txt", root_->path() + "/abs_in.txt");
    // The link's name has no extension, so the name asked for gives no media type.
    std::filesystem::create_symlink("index.html", root_->path() + "/page_link");
    std::filesystem::create_symlink("sub", root_->path() + "/sub_link");
    std::filesystem::path root(root_->path());
    // Climbs out of the root and comes back by the root's own name: for a root /tmp/x the link
    // reads ../x/a.txt and ends at /tmp/x/a.txt. Refusing a link just because it contains ".."
    // would fail this case.
    std::filesystem::create_symlink("../" + root.filename().string() + "/a.txt", root_->path() + "/up_and_in.txt");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
    // request for it must get its 404 without such a wait.
    ASSERT_EQ(mkfifo((root_->path() + "/fifo").c_str(), 0644), 0);
    // The hidden files' texts contain "dot-", the marker that the dot-file test looks for in
    // replies.
    root_->Write(".env", "SECRET=dot-env");
    root_->Write(".git/config", "[core] dot-git");
    root_->Write(".git/index.html", "<p>dot-git</p>");
    root_->Write("a/.hidden/x", "dot-hidden");
    root_->Write("a/x.y.txt", "dots inside");
    root_->Write("a/.profile", "dot-profile");
    // Started last, once the whole tree is in place.
    server_ = new TestServer(NewFileServer(root_->path()));
  }
  // The server goes first, as its handler serves from the root's folder.
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    delete outside_;
  }
  // The headers are raw lines, so a caller ends each one with "\r\n".
  static HttpReply Get(const std::string& target, const std::string& headers = "", const std::string& method = "GET") {
    return RawRequest(server_->port(), method, target, headers);
  }

  // Pointers, so that the folders and the server are made and destroyed by the suite's hooks and
  // not during static initialisation.
  static inline TempDir* root_ = nullptr;
  static inline TempDir* outside_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

TEST_F(FileServerTest, PathsTypesIndexesAndRedirects) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // checked unless "*"
    // Just the headers listed are compared; an empty map checks none.
    std::map<std::string, std::string> headers;
  };
  // The redirects are relative to the URL asked for: "sub/" from /sub leads to /sub/, "./" from
  // /index.html leads to /, and "../a.txt" from /a.txt/ leads to /a.txt. A query is carried along,
  // as /sub?x=1 shows.
  const Case cases[] = {
      {"/", 200, "<p>home</p>", {{"content-type", "text/html; charset=utf-8"}}},
      {"/a.txt", 200, "0123456789", {{"content-type", "text/plain; charset=utf-8"}, {"accept-ranges", "bytes"}}},
      {"/sub/", 200, "<p>sub</p>", {}},
      {"/sub/b.js", 200, "var b;", {{"content-type", "text/javascript; charset=utf-8"}}},
      {"/link_in.txt", 200, "0123456789", {}},
      {"/abs_in.txt", 200, "0123456789", {}},
      {"/up_and_in.txt", 200, "0123456789", {}},
      {"/page_link", 200, "<p>home</p>", {{"content-type", "text/html; charset=utf-8"}}},  // the type of the target
      {"/sub_link/", 200, "<p>sub</p>", {}},
      {"/sub_link/b.js", 200, "var b;", {{"content-type", "text/javascript; charset=utf-8"}}},
      {"/sub_link", 301, "", {{"location", "sub_link/"}}},
      {"/fifo", 404, "404 page not found\n", {}},
      {"/blob.unknownext", 200, "*", {{"content-type", "application/octet-stream"}}},
      {"/sub", 301, "", {{"location", "sub/"}}},
      {"/sub?x=1", 301, "", {{"location", "sub/?x=1"}}},
      {"/index.html", 301, "", {{"location", "./"}}},
      {"/a.txt/", 301, "", {{"location", "../a.txt"}}},
      {"/missing", 404, "404 page not found\n", {{"content-type", "text/plain; charset=utf-8"}}},
      {"/empty/", 404, "404 page not found\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.Header(name), value) << name;
  }
}

// No router stands in front here, so the handler itself has to refuse these targets. For example
// /sub/%2E%2E/%2e%2e/secret.txt decodes to /sub/../../secret.txt, one level above the root.
TEST_F(FileServerTest, NoPathLeavesTheRoot) {
  for (const char* target :
       {"/../", "/../secret.txt", "/%2e%2e/secret.txt", "/sub/%2E%2E/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt",
        "/link_out", "/dir_out/secret.txt", "/a.txt%00", "/..\\secret.txt"}) {
    SCOPED_TRACE(target);
    HttpReply r = Get(target);
    EXPECT_EQ(r.status, 404);
    // The word is the outside file's content and also part of several names asked for, so an error
    // text that echoed the path would fail here too.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

// A name that begins with "." is no page, in whatever segment and however
// it was written; a dot inside a name is an ordinary file.
TEST_F(FileServerTest, DotFilesAndFoldersAreNotServed) {
  // The same folder is served a second time behind a router, so that both ways to the handler are
  // held to the same answers.
  ServeMux mux;
  mux.Handle("/", NewFileServer(root_->path()));
  TestServer routed(mux.AsHandler());
  // Some of these would redirect if the name were visible: /.git is a folder without its slash,
  // and /a/.hidden/x/ a file with one. A 301 would reveal that the name exists.
  for (const char* target :
       {"/.env", "/.git/config", "/.git/", "/.git", "/.git/index.html", "/a/.hidden/x", "/a/.hidden/", "/a/.profile",
        "/%2eenv", "/%2Egit/config", "/a/%2ehidden/x", "/a/%2Eprofile", "/.git/config?x=1", "/a/.hidden/x/"}) {
    SCOPED_TRACE(target);
    for (int port : {server_->port(), routed.port()}) {
      HttpReply r = RawRequest(port, "GET", target);
      EXPECT_EQ(r.status, 404) << port;
      // The reply is the same as for a missing file, so a client cannot tell hidden from absent.
      EXPECT_EQ(r.body, "404 page not found\n") << port;
      EXPECT_EQ(r.body.find("dot-"), std::string::npos) << port;
    }
  }
  // The counterpart: a rule that refused dots anywhere in a name would fail here.
  HttpReply inside = Get("/a/x.y.txt");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "dots inside");
}

// The router cleans the path before the file handler sees it. In /sub/../../secret.txt the first
// ".." cancels sub and the second has nothing left to remove, which leaves /secret.txt, sent back
// as a redirect. Following it asks for a file inside the root, which does not exist. Encoded dots
// are redirected as well, while the handler without a router answers the same target with 404.
TEST_F(FileServerTest, TraversalThroughTheRoutersIsCleanedOrRefused) {
  ServeMux mux;
  HttpHandler files = NewFileServer(root_->path());
  mux.Handle("/", files);
  TestServer server(mux.AsHandler());
  HttpReply dots = RawRequest(server.port(), "GET", "/sub/../../secret.txt");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.Header("location"), "/secret.txt");
  EXPECT_EQ(RawRequest(server.port(), "GET", "/secret.txt").status, 404);
  EXPECT_EQ(RawRequest(server.port(), "GET", "/%2e%2e/secret.txt").status, 301);
}

// A file that cannot be opened because the process is out of descriptors is
// an overload (503, try again), not a server fault (500). The handler is
// called on this thread, so the test holds every descriptor it may have.
TEST_F(FileServerTest, OutOfDescriptorsAnswers503) {
  HttpHandler files = NewFileServer(root_->path(), std::chrono::milliseconds(0));
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  ResponseWriter w;
  HttpRequest r;
  // Filled in by hand, as no server parses a request here.
  r.method = "GET";
  r.path = "/a.txt";
  r.target = "/a.txt";
  // A limit below every descriptor: filling the table up to a limit would
  // let another thread of the process free a slot by closing one.
  struct rlimit low = old_limit;
  // Just the soft limit is lowered; the hard one stays, so raising it again needs no privilege. At
  // zero no new descriptor can be given out, while those already open keep working.
  low.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  files(w, r);
  // Restored before the checks, because the limit holds for the whole process, including the
  // threads of the shared server.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(w.status(), 503);
  // A fresh writer, since the first holds the 503. The same handler then succeeds, so the failure
  // was not remembered.
  ResponseWriter again;
  files(again, r);
  EXPECT_EQ(again.status(), 200);
}

// A root named by a link follows the link as it is switched, and a root
// gone gives 404, also on a loop thread that has served from the old root:
// at once with no recheck interval, within the interval otherwise.
TEST(FileServerRootTest, RootNamedByALinkFollowsItAsItChanges) {
  for (auto recheck : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    SCOPED_TRACE(recheck.count());
    TempDir base;
    base.Write("v1/a.txt", "one");
    base.Write("v2/a.txt", "two");
    base.Write("v2/sub/index.html", "sub two");
    // The handler is given the link's own path, not the folder behind it, so it can notice when
    // the link is switched.
    const std::string current = base.path() + "/current";
    std::filesystem::create_symlink("v1", current);
    HttpServerOptions options;
    // With a single loop thread, the thread that served the old root must also answer after the
    // switch. With more, a request could land on one that had not opened the old root yet.
    options.io_threads = 1;
    TestServer server(NewFileServer(current, recheck), options);
    // The reply once it has become the expected one (at once when nothing is held over).
    auto get = [&](const std::string& target, int status, const std::string& body) {
      // Declared outside the wait, so that the checks below see the last reply even when the wait
      // runs out.
      HttpReply r;
      (void)testing::AwaitTrueWithin(std::chrono::seconds(5), [&] {  // the checks below say it
        r = RawRequest(server.port(), "GET", target);
        // With a zero interval the wait ends after one request, so the first reply must already be
        // right. With 50 ms the request is repeated for up to five seconds until it matches.
        return (r.status == status && r.body == body) || recheck.count() == 0;
      });
      EXPECT_EQ(r.status, status) << target;
      EXPECT_EQ(r.body, body) << target;
    };
    const std::string not_found = "404 page not found\n";
    get("/a.txt", 200, "one");
    get("/a.txt", 200, "one");
    get("/sub/", 404, not_found);

    // Switched the way a release is put live: a new link renamed over the old.
    std::filesystem::create_symlink("v2", current + ".new");
    // Rename replaces the old link in one step, so there is no moment without a root. Creating a
    // link over an existing name would fail instead.
    std::filesystem::rename(current + ".new", current);
    get("/a.txt", 200, "two");
    get("/sub/", 200, "sub two");

    // The link still says v2, which is now gone, so it dangles. The old folder lives on as v3, and
    // a handler that kept holding it would go on answering "two".
    std::filesystem::rename(base.path() + "/v2", base.path() + "/v3");
    get("/a.txt", 404, not_found);
    // The root can be opened again but is empty, so the file is still missing.
    std::filesystem::create_directories(base.path() + "/v2");
    get("/a.txt", 404, not_found);
    // The text differs from the "two" that is still in v3, so a reply from the old folder cannot
    // pass.
    base.Write("v2/a.txt", "new two");
    get("/a.txt", 200, "new two");
  }
}

TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: sent whole
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"bytes=abc", 416, "invalid range\n", ""},
      {"BYTES=2-4", 206, "234", "bytes 2-4/10"},  // a unit's name in any case
      {"items=0-1", 200, "0123456789", ""},       // another unit: ignored
      {"0-1", 200, "0123456789", ""},             // no unit: ignored
      {"bytesx=0-1", 200, "0123456789", ""},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},  // no byte asked for
      {"bytes=-0,2-3", 206, "23", "bytes 2-3/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    HttpReply r = Get("/a.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-range"), c.content_range);
  }
  // No range of an empty file can be satisfied.
  for (std::string range : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"}) {
    SCOPED_TRACE("empty " + range);
    HttpReply r = Get("/zero.txt", "Range: " + range + "\r\n");
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.Header("content-range"), "bytes */0");
  }
  // Without a Range header an empty file is an ordinary success.
  EXPECT_EQ(Get("/zero.txt").status, 200);
}

// The two ranges ask for 2 + 2 bytes, less than the ten of the file, so they are sent as parts.
// The server picks the boundary, so the test reads it from the header and rebuilds the whole body
// from it, down to the closing "--".
TEST_F(FileServerTest, MultipleRangesAreMultipart) {
  HttpReply r = Get("/a.txt", "Range: bytes=0-1,5-6\r\n");
  ASSERT_EQ(r.status, 206);
  std::string type = r.Header("content-type");
  // Must hold before the boundary is cut out: with no "=" in the text, npos + 1 wraps to 0 and the
  // whole header would be taken as the boundary.
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(r.body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                        "\r\n--" +
                        boundary +
                        "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                        "\r\n--" +
                        boundary + "--\r\n");
}

// The validators come from a plain reply, because the file is written anew for each run and its
// date changes with it.
TEST_F(FileServerTest, ConditionalRequests) {
  HttpReply plain = Get("/a.txt");
  const std::string etag = plain.Header("etag");
  const std::string modified = plain.Header("last-modified");
  // An empty validator would turn the cases below into headers without a value, which test
  // something else.
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  const std::string before = "Sat, 01 Jan 2000 00:00:00 GMT";
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  // If-None-Match compares weakly, so the W/ form of the tag matches as well and gives 304.
  // If-Range does not fail on a mismatch: it drops the range and the whole file comes with 200.
  // If-Match and If-Unmodified-Since refuse with 412.
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304, ""},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304, ""},
      {"If-None-Match: \"other\"\r\n", 200, "0123456789"},
      {"If-Modified-Since: " + modified + "\r\n", 304, ""},
      {"If-Modified-Since: " + before + "\r\n", 200, "0123456789"},
      {"If-Unmodified-Since: " + before + "\r\n", 412, ""},
      {"If-Unmodified-Since: " + modified + "\r\n", 200, "0123456789"},
      {"If-Match: \"other\"\r\n", 412, ""},
      {"If-Match: " + etag + "\r\n", 200, "0123456789"},
      {"Range: bytes=0-0\r\nIf-Range: " + etag + "\r\n", 206, "0"},
      {"Range: bytes=0-0\r\nIf-Range: \"other\"\r\n", 200, "0123456789"},
      {"Range: bytes=0-0\r\nIf-Range: " + modified + "\r\n", 206, "0"},
      {"Range: bytes=0-0\r\nIf-Range: " + before + "\r\n", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpReply r = Get("/a.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // 304 is an answer for GET and HEAD; with another method the same match is a failed
  // precondition.
  EXPECT_EQ(Get("/a.txt", "If-None-Match: " + etag + "\r\n", "POST").status, 412);
}

// The length is that of the body a GET would bring: 10 for the whole file, 3 for bytes 1 to 3.
TEST_F(FileServerTest, HeadHasTheHeadersWithoutTheBody) {
  HttpReply r = Get("/a.txt", "", "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "10");
  EXPECT_EQ(r.body, "");
  HttpReply range = Get("/a.txt", "Range: bytes=1-3\r\n", "HEAD");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Header("content-length"), "3");
}

// The resident memory of this process.
std::size_t ResidentBytes() {
  // The first two numbers are the total and the resident size in pages; the first is read just to
  // reach the second. If the file cannot be read, the result is 0.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Ten readers ask for 100 MiB each. Loading the file for each of them would take about 1000 MiB,
// and a single full copy would already reach the limit checked at the end.
TEST(FileStreamingTest, LargeFileToStalledReadersKeepsMemoryBounded) {
  TempDir dir;
  dir.Write("big.bin", "");
  // Growing the file fills it with zeros without writing 100 MiB from the test.
  std::filesystem::resize_file(std::filesystem::path(dir.path()) / "big.bin", 100u << 20);
  TestServer server(NewFileServer(dir.path()));
  std::size_t before = ResidentBytes();
  std::vector<std::unique_ptr<testing::RawConnection>> readers;
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<testing::RawConnection>(server.port()));
    readers.back()->Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Every reader has its reply coming (and then reads nothing more).
  (void)testing::AwaitTrueWithin(  // the checks below say it
      std::chrono::seconds(60),
      [&] {
        return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->PendingBytes() >= (64u << 10); });
      },
      std::chrono::milliseconds(5));
  for (auto& r : readers) EXPECT_GE(r->PendingBytes(), 64u << 10);
  // Measured while the connections are still open; closing them would let go of what the server
  // holds for them.
  std::size_t after = ResidentBytes();
  EXPECT_LT(after, before + (100u << 20)) << "resident grew from " << before << " to " << after;
}

// A reader that stops reading a large file holds its connection and the
// open file, and no piece of the file in the server's memory: plain HTTP
// sends files straight from the page cache.
TEST(FileStreamingTest, StalledReadersHoldNoPieceOfTheFile) {
  constexpr int kReaders = 16;
  TempDir dir;
  dir.Write("small.txt", "warm");
  dir.Write("big.bin", "");
  std::filesystem::resize_file(std::filesystem::path(dir.path()) / "big.bin", 64u << 20);
  TestServer server(NewFileServer(dir.path()));
  // What the first requests make once (a thread's root, the date text) is not a reader's.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(RawRequest(server.port(), "GET", "/small.txt").body, "warm");
  // The live heap is compared here, not resident memory, as the limit per reader is far smaller
  // than in the test above.
  std::size_t before = testing::LiveHeapBytes();
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    // A bare socket allows the receive buffer to be set before connect, when the TCP window is
    // settled. It also adds no client-side buffer to the heap being measured.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;  // a small window: the server's side fills at once
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    readers.push_back(fd);
  }
  // Each reply's body has begun to come (and is then read no further).
  for (int fd : readers) {
    EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] {
      int n = 0;
      // FIONREAD counts the waiting bytes without taking them, so the reader stays stalled. The
      // small receive buffer limits how much can arrive, hence the low threshold.
      return ::ioctl(fd, FIONREAD, &n) == 0 && n >= 1024;
    }));
  }
  std::size_t after = testing::LiveHeapBytes();
  // The sizes are unsigned: if the heap had shrunk, the difference would wrap to a huge number, so
  // that case counts as 0.
  std::size_t per_reader = after > before ? (after - before) / kReaders : 0;
  // 32 KiB for each of 16 readers is 512 KiB in total; a server keeping a 64 KiB piece per reader
  // would fail.
  EXPECT_LT(per_reader, 32u << 10) << "each stalled reader holds " << per_reader << " bytes";
  for (int fd : readers) ::close(fd);
}

// A file larger than one write arrives whole and exact in every form of
// reply: whole, one range, several ranges.
TEST(FileStreamingTest, LargeFilesArriveWholeInEveryForm) {
  TempDir dir;
  std::string content;
  // Counting numbers make a lost, repeated or shifted piece visible, which a run of equal bytes
  // could hide. The loop stops at 3000000 bytes or just above, so the ranges below lie inside the
  // file.
  for (int i = 0; content.size() < 3000000; ++i) content += std::to_string(i) + ",";
  dir.Write("big.txt", content);
  TestServer server(NewFileServer(dir.path()));
  HttpReply whole = RawRequest(server.port(), "GET", "/big.txt");
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not megabytes of
  // text.
  EXPECT_TRUE(whole.body == content) << whole.body.size() << " bytes of " << content.size();
  // Both ends are included: 2099999 - 100000 + 1 = 2000000 bytes, the count given to substr.
  HttpReply one = RawRequest(server.port(), "GET", "/big.txt", "Range: bytes=100000-2099999\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_TRUE(one.body == content.substr(100000, 2000000)) << one.body.size();
  // Two parts of 1000000 bytes each, together less than the file, so it is not sent whole instead.
  HttpReply several = RawRequest(server.port(), "GET", "/big.txt", "Range: bytes=0-999999,2000000-2999999\r\n");
  ASSERT_EQ(several.status, 206);
  std::string type = several.Header("content-type");
  std::string boundary = type.substr(type.find('=') + 1);
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_TRUE(several.body == "--" + boundary + "\r\nContent-Range: bytes 0-999999/" + std::to_string(content.size()) +
                                  "\r\n" + part + content.substr(0, 1000000) + "\r\n--" + boundary +
                                  "\r\nContent-Range: bytes 2000000-2999999/" + std::to_string(content.size()) +
                                  "\r\n" + part + content.substr(2000000, 1000000) + "\r\n--" + boundary + "--\r\n");
}

// The extension is matched in either case, and the charset is added to the text/ types but not to
// JSON or SVG. An unknown extension gives an empty string, while the file server answers such a
// file as application/octet-stream.
TEST(MediaTypeTest, SystemTableWithCharsetForTexts) {
  EXPECT_EQ(MediaTypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(MediaTypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(MediaTypeByExtension(".png"), "image/png");
  EXPECT_EQ(MediaTypeByExtension(".json"), "application/json");
  EXPECT_EQ(MediaTypeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(MediaTypeByExtension(".nosuchext"), "");
}

}  // namespace
}  // namespace gnss
