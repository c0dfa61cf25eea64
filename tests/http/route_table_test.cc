/*
 * Checks how requests find their handler, in tables built by each test and in the process-wide
 * default router, through direct lookups and raw requests to a TestServer. The handlers made by
 * Named write back their name and the path they received, so one response body shows both which
 * route won and whether the path was changed on the way. Local tables vanish with their test, but
 * the default router keeps its routes until the process ends, so tests that touch it take fresh
 * paths when repeated.
 */
#include "http/route_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/panic.h"
#include "http/internal/server_shared.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::RawRequest;
using testing::TempDir;
using testing::TestServer;

// A handler that answers with its name and the path it was given.
HttpHandler Named(const std::string& name) {
  // The name is captured by value because the handler outlives this call. A request for "/x" to
  // Named("first") yields the body "first /x".
  return [name](ResponseWriter& w, HttpRequest& r) { w.Write(name + " " + r.path); };
}

HttpHandler Served(const GoHttpServeMux& mux) {
  // The table is held by reference, so it must outlive the server: callers declare the table
  // first, and locals are destroyed in reverse order.
  return [&mux](ResponseWriter& w, HttpRequest& r) { mux.Serve(w, r); };
}

TEST(RouteTableTest, FirstRegistrationOfAPatternStays) {
  GoHttpServeMux mux("");
  EXPECT_TRUE(mux.RegisterHandler("/x", Named("first")));
  EXPECT_FALSE(mux.RegisterHandler("/x", Named("second")));
  EXPECT_TRUE(mux.RegisterHandleFunc("/d/", Named("dir")));
  EXPECT_FALSE(mux.RegisterHandleFunc("/d/", Named("dir2")));
  TestServer server(Served(mux));
  EXPECT_EQ(RawRequest(server.port(), "GET", "/x").body, "first /x");
  EXPECT_EQ(RawRequest(server.port(), "GET", "/d/y").body, "dir /d/y");
}

TEST(RouteTableTest, ExactPathsThenLongestPrefix) {
  // Both orders are tried because a table that took the first fitting prefix would pass in one of
  // them. "/a/b/c" fits "/a/" and "/a/b/" and must reach "ab" either way.
  for (bool short_first : {true, false}) {
    SCOPED_TRACE(short_first ? "/a/ registered first" : "/a/b/ registered first");
    GoHttpServeMux mux("");
    ASSERT_TRUE(mux.RegisterHandler("/", Named("root")));
    ASSERT_TRUE(mux.RegisterHandler("/api/web/", Named("api")));
    ASSERT_TRUE(mux.RegisterHandler("/api/web/sys/login", Named("login")));
    if (short_first) {
      ASSERT_TRUE(mux.RegisterHandler("/a/", Named("a")));
      ASSERT_TRUE(mux.RegisterHandler("/a/b/", Named("ab")));
    } else {
      ASSERT_TRUE(mux.RegisterHandler("/a/b/", Named("ab")));
      ASSERT_TRUE(mux.RegisterHandler("/a/", Named("a")));
    }
    // A pattern ending in a slash covers what lies beneath it, one without covers just itself. So
    // "/api/web/sys/login/x" falls back to "/api/web/", "/api/web" lacks the final slash and goes
    // to the root, and "/a/bc" reaches "/a/" because "/a/b/" is no prefix of it.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/web/", "api"},
        {"/api/web/x/list", "api"},
        {"/api/web", "root"},
        {"/api/web/sys/login", "login"},
        {"/api/web/sys/login/x", "api"},
        {"/a/b/c", "ab"},
        {"/a/b", "a"},
        {"/a/bc", "a"},
        {"/index.html", "root"},
    };
    for (const auto& [path, want] : cases) {
      std::string pattern;
      const HttpHandler* h = mux.match(path, &pattern);
      ASSERT_NE(h, nullptr) << path;
      ResponseWriter w;
      HttpRequest r;
      // The handler runs without a server here, so the path it echoes has to be set by hand.
      r.path = path;
      (*h)(w, r);
      EXPECT_EQ(w.body(), want + " " + path);
    }
  }
}

TEST(RouteTableTest, TableWithoutRootAnswersNotFound) {
  GoHttpServeMux mux("");
  ASSERT_TRUE(mux.RegisterHandler("/only", Named("only")));
  EXPECT_EQ(mux.match("/other"), nullptr);
  TestServer server(Served(mux));
  HttpReply r = RawRequest(server.port(), "GET", "/other");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(RawRequest(server.port(), "GET", "/only").body, "only /only");
}

TEST(RouteTableTest, PrefixTableSeesThePathWithoutItsPrefix) {
  // The default router lives for the process: a fresh mount point on every run.
  static int run = 0;
  const std::string place = "/prefixed-table" + std::to_string(run++);
  // The final slash is dropped from the mount point, which is why the second table below, given
  // without it, counts as the same place.
  auto mux = NewGoHttpServeMux(place + "/");
  EXPECT_EQ(mux->prefixPattern(), place);
  EXPECT_FALSE(mux->isRootPattern());
  ASSERT_TRUE(mux->RegisterHandler("/x", Named("x")));
  TestServer server(DefaultServeMux().AsHandler());
  // The request enters through the default router, and the table's handler sees "/x": the mount
  // prefix and the query are both gone from the path.
  EXPECT_EQ(RawRequest(server.port(), "GET", place + "/x?k=v").body, "x /x");
  EXPECT_EQ(RawRequest(server.port(), "GET", place + "/y").status, 404);
  // A second table at the same place is a programming error.
  EXPECT_THROW(NewGoHttpServeMux(place), PanicFault);
}

TEST(RouteTableTest, HandlerFaultEndsOnlyItsRequest) {
  GoHttpServeMux mux("");
  // What was written before a fault is still sent with status 200; a fault before any write gives
  // an empty 200. The request for "/ok" at the end shows the server survived both.
  ASSERT_TRUE(mux.RegisterHandler("/half", [](ResponseWriter& w, HttpRequest&) {
    w.Write("written before the fault");
    Panic("handler fault");
  }));
  ASSERT_TRUE(mux.RegisterHandler("/none", [](ResponseWriter&, HttpRequest&) { Panic("fault before any write"); }));
  ASSERT_TRUE(mux.RegisterHandler("/ok", Named("ok")));
  TestServer server(Served(mux));
  HttpReply half = RawRequest(server.port(), "GET", "/half");
  EXPECT_EQ(half.status, 200);
  EXPECT_EQ(half.body, "written before the fault");
  HttpReply none = RawRequest(server.port(), "GET", "/none");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(RawRequest(server.port(), "GET", "/ok").body, "ok /ok");
}

TEST(RouteTableTest, DefaultTableAndWebRoot) {
  // Another test in the same process may already have made the table, so the refusals can be
  // checked just when it is absent.
  if (!DefaultHttpHandleMap()) {
    // Before the table exists, registering on it is a programming error.
    EXPECT_THROW((void)gohttp::HandleFunc("/early", Named("early")), PanicFault);
    EXPECT_THROW((void)StartWebRoot("/", "webroot/"), PanicFault);
  }
  CheckDefaultHttpServeMux();
  auto table = DefaultHttpHandleMap();
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->isRootPattern());
  CheckDefaultHttpServeMux();
  EXPECT_EQ(DefaultHttpHandleMap(), table);

  // The table lives for the process, and the web root's folder as long: a
  // repeat registers a fresh path and finds the web root mounted.
  static int run = 0;
  static TempDir root;
  const std::string path = "/api/web/sys/Tokentest" + (run == 0 ? "" : std::to_string(run));
  root.Write("index.html", "<p>root</p>");
  root.Write("a/b.js", "var b;");
  EXPECT_TRUE(gohttp::HandleFunc(path, Named("token")));
  EXPECT_FALSE(gohttp::Handle(path, Named("again")));
  // The first run mounts the folder and must succeed, since the file requests below depend on it.
  // A repeat in the same process gets the error for a second mount and goes on with the folder
  // already there.
  if (run++ == 0) {
    ASSERT_FALSE(StartWebRoot("/", root.path()));
  } else {
    EXPECT_EQ(StartWebRoot("/", root.path()).message(), "route registered twice: /");
  }
  TestServer server(DefaultServeMux().AsHandler());
  EXPECT_EQ(RawRequest(server.port(), "GET", path).body, "token " + path);
  EXPECT_EQ(RawRequest(server.port(), "GET", "/a/b.js").body, "var b;");
  EXPECT_EQ(RawRequest(server.port(), "GET", "/").body, "<p>root</p>");
  EXPECT_EQ(RawRequest(server.port(), "GET", "/a/missing.js").status, 404);
}

TEST(RouteTableTest, DefaultRouterSendsUncleanPathsToTheirCleanForm) {
  // A trailing slash survives cleaning, and ".." at the root has nowhere to climb: "/../../x"
  // becomes "/x". "/a/b/.." gives "/a", while "/a/b/../" gives "/a/".
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},        {"", "/"},          {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"}, {"/../../x", "/x"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanUrlPath(in), want) << in;

  ServeMux mux;
  mux.Handle("/", Named("root"));
  // This router panics on a repeated pattern, where GoHttpServeMux returns false.
  EXPECT_THROW(mux.Handle("/", Named("again")), PanicFault);
  TestServer server(mux.AsHandler());
  HttpReply r = RawRequest(server.port(), "GET", "/a//b?q=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/a/b?q=1");
}

TEST(RouteTableTest, RedirectsCarryNoInjectedHeaderOrMarkup) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  TestServer server(mux.AsHandler());
  struct Case {
    std::string target, location, href;  // href: the location as the HTML body writes it
  };
  // Each target has a doubled slash or a ".." so that it draws a redirect. Encoded line breaks
  // stay encoded in the location, so they cannot start a header line. "%27" comes back as a plain
  // quote in the header, and the body writes it as "&#39;", just as it writes "&" as "&amp;".
  const Case cases[] = {
      {"//%0d%0aSet-Cookie:a=b", "/%0D%0ASet-Cookie:a=b", "/%0D%0ASet-Cookie:a=b"},
      {"//%0aSet-Cookie:a=b", "/%0ASet-Cookie:a=b", "/%0ASet-Cookie:a=b"},
      {"//x/%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "/x/%22%3E%3Cscript%3Ealert(1)%3C/script%3E",
       "/x/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
      {"/a/..//%27onmouseover=%27x", "/'onmouseover='x", "/&#39;onmouseover=&#39;x"},
      {"//b?q=%22%3E%3Cscript%3E", "/b?q=%22%3E%3Cscript%3E", "/b?q=%22%3E%3Cscript%3E"},
      {"//c%20d?x=1&y", "/c%20d?x=1&y", "/c%20d?x=1&amp;y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = RawRequest(server.port(), "GET", c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("location"), c.location);
    EXPECT_EQ(r.Header("set-cookie"), "");
    EXPECT_EQ(r.body, "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n");
  }
  // Escaping of the body itself, for a location holding markup characters.
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
}

TEST(RouteTableTest, LookupsRunWhileRoutesAreAdded) {
  GoHttpServeMux mux("");
  ASSERT_TRUE(mux.RegisterHandler("/fixed", Named("fixed")));
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(mux.RegisterHandler("/r" + std::to_string(i), Named("r")));
    done = true;
  });
  int misses = 0;
  while (!done) {
    // "/fixed" was registered before the thread started, so a null here would mean that a lookup
    // saw the table in the middle of a change.
    if (mux.match("/fixed") == nullptr) ++misses;
  }
  adder.join();
  EXPECT_EQ(misses, 0);
  EXPECT_NE(mux.match("/r299"), nullptr);
}

}  // namespace
}  // namespace gnss
