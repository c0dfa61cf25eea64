#include "dbres/db_res.h"

#include <gtest/gtest.h>

#include "foundation/file_helpers.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::TempDir;
using testing::TestServer;

SuperValue Parse(const std::string& json) {
  auto [v, err] = NewSVFromBuf(json);
  EXPECT_FALSE(err) << json;
  return v;
}

// The definition's "sql" of "$sel", or "<none>" when the id has none.
std::string SqlOf(const std::string& id) {
  auto def = GetDBRes(id);
  if (!def) return "<none>";
  return def->StringByPath("$sel.sql", "");
}

TEST(DBResRegistry, ItemListForms) {
  struct Case {
    std::string file;
    int64_t count;
    std::vector<std::pair<std::string, std::string>> ids;  // id -> sql
  };
  const Case cases[] = {
      // an array: items with "id" and "conf"; one without "id" is skipped
      {R"([{"id":"f1a","conf":{"$sel":{"sql":"A"}}},{"x":1},{"id":"f1b","conf":{"$sel":{"sql":"B"}}}])",
       2,
       {{"f1a", "A"}, {"f1b", "B"}}},
      // "list" as an object: member names as ids, or the member's own "id"; "plugins" ignored
      {R"({"list":{"f2a":{"$sel":{"sql":"A"}},"f2b":{"id":"f2c","conf":{"$sel":{"sql":"C"}}}},
           "plugins":[{"id":"f2p","conf":{}}]})",
       2,
       {{"f2a", "A"}, {"f2c", "C"}, {"f2b", "<none>"}, {"f2p", "<none>"}}},
      // a top-level member beside "list" is not registered
      {R"({"f3a":{"$sel":{"sql":"A"}},"list":[{"id":"f3b","conf":{"$sel":{"sql":"B"}}}]})",
       1,
       {{"f3b", "B"}, {"f3a", "<none>"}}},
      {R"({"plugins":[{"id":"f4a","conf":{"$sel":{"sql":"A"}}}]})", 1, {{"f4a", "A"}}},
      // the object itself; the same id twice: the later one wins, both counted
      {R"({"f5a":{"$sel":{"sql":"A"}},"f5b":{"id":"f5a","conf":{"$sel":{"sql":"A2"}}}})", 2, {{"f5a", "A2"}}},
      // an id without "conf" is registered but has no definition
      {R"([{"id":"f6a"}])", 1, {{"f6a", "<none>"}}},
      {R"([])", 0, {}},
      {R"({"list":"text"})", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto [n, err] = RegisterDBResFromJson("", Parse(c.file), 101, "forms");
    EXPECT_FALSE(err);
    EXPECT_EQ(n, c.count);
    for (const auto& [id, sql] : c.ids) EXPECT_EQ(SqlOf(id), sql) << id;
  }
  DBResCleanEx(101, "forms");
  EXPECT_EQ(SqlOf("f1a"), "<none>");
}

TEST(DBResRegistry, PrefixesCleaningAndReplacing) {
  RegisterDBResListEx("p/", Parse(R"([{"id":"a","conf":{"$sel":{"sql":"A"}}}])"), 102, "");
  RegisterDBResEx("keep-type", Parse(R"({"$sel":{"sql":"T"}})"), 103, "");
  RegisterDBResEx("keep-group", Parse(R"({"$sel":{"sql":"G"}})"), 102, "other");
  EXPECT_EQ(SqlOf("p/a"), "A");
  EXPECT_EQ(SqlOf("a"), "<none>");
  DBResCleanEx(102, "");
  EXPECT_EQ(SqlOf("p/a"), "<none>");
  EXPECT_EQ(SqlOf("keep-type"), "T");
  EXPECT_EQ(SqlOf("keep-group"), "G");

  // A replacement swaps the whole set of its restype and group.
  RegisterDBResEx("old", Parse(R"({"$sel":{"sql":"O"}})"), 102, "");
  auto [n, err] = ReplaceDBResFromJson("", Parse(R"([{"id":"new","conf":{"$sel":{"sql":"N"}}}])"), 102, "");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(SqlOf("old"), "<none>");
  EXPECT_EQ(SqlOf("new"), "N");
  EXPECT_EQ(SqlOf("keep-group"), "G");
  DBResCleanEx(102, "");
  DBResCleanEx(102, "other");
  DBResCleanEx(103, "");

  // Every reader gets its own copy: a change to one is not seen by the next.
  RegisterDBResEx("copy", Parse(R"({"$sel":{"sql":"C"}})"), 104, "");
  GetDBRes("copy")->ForceByPath("$sel").SetString("sql", "changed");
  EXPECT_EQ(SqlOf("copy"), "C");
  DBResCleanEx(104, "");
}

TEST(DBResRegistry, Files) {
  TempDir dir;
  dir.Write("app.res", "\xEF\xBB\xBF[{\"id\":\"file-a\",\"conf\":{\"$sel\":{\"sql\":\"F\"}}}]");
  dir.Write("bad.res", "{not json");
  auto [n, err] = RegisterDBResFromFile("", dir.path() + "/app.res", 105, "");
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(SqlOf("file-a"), "F");
  for (const std::string name : {"bad.res", "missing.res"}) {
    auto [m, e] = RegisterDBResFromFile("", dir.path() + "/" + name, 105, "");
    EXPECT_TRUE(e) << name;
    EXPECT_EQ(m, 0);
  }
  EXPECT_EQ(SqlOf("file-a"), "F");
  DBResCleanEx(105, "");
}

// A local server playing the resource server.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>([](ResponseWriter& w, HttpRequest& r) {
      if (r.path == "/res") {
        w.Write(R"([{"id":"dl","conf":{}}])");
      } else if (r.path == "/fail") {
        w.Header().Set("Content-Type", "text/html");
        w.WriteHeader(500);
        w.Write("<html><body>broken</body></html>");
      } else if (r.path == "/moved") {
        w.Header().Set("Location", "/res");
        w.WriteHeader(302);
      } else {
        HttpNotFound(w);
      }
    });
  }
  std::string Url(const std::string& path) { return server_->Url(path); }
  std::unique_ptr<TestServer> server_;
};

TEST_F(DownloadTest, OnlyACompleteOkBodyReplacesTheFile) {
  TempDir dir;
  std::string file = dir.path() + "/app.res";
  dir.Write("app.res", "old");
  struct Case {
    std::string path, error, content;
  };
  const Case cases[] = {
      {"/fail", "500 Internal Server Error", "old"},
      {"/nothing", "404 Not Found", "old"},
      {"/res", "", R"([{"id":"dl","conf":{}}])"},
      {"/moved", "", R"([{"id":"dl","conf":{}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = DownResFromServ(Url(c.path), file);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(ReadFileData(file).value, c.content);
  }
}

TEST_F(DownloadTest, ClosedPortIsATransportError) {
  TempDir dir;
  int port = server_->port();
  server_.reset();
  Error err =
      DownResFromServ("http://127.0.0.1:" + std::to_string(port) + "/res?accesstoken=secret", dir.path() + "/x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
  EXPECT_FALSE(FileIsExists(dir.path() + "/x"));
}

}  // namespace
}  // namespace gnss
