#include "web/replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/user_db_fixture.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::JsonAscii;
using testing::RawRequest;
using testing::TestServer;

// Each shared reply on a path of its own, as a handler writes it. The
// expected texts are written out here, not taken from the header: clients
// match them byte for byte.
TEST(Replies, SharedRepliesAnswerTheirExactTexts) {
  const std::map<std::string, std::function<void(HttpRec&)>> routes = {
      {"/login-again", ReplyLoginAgain},
      {"/token-bad", ReplyTokenBad},
      {"/prepare-db", ReplyPrepareDBFailed},
      {"/empty-list", ReplyEmptyList},
      {"/token-missing", ReplyTokenMissing},
      {"/token-user-unknown", ReplyTokenUserUnknown},
      {"/token-failure", [](HttpRec& rec) { ReplyTokenFailure(rec, "TOKEN expired"); }},
      {"/failure", [](HttpRec& rec) { ReplyFailure(rec, 504, "查询数量超出"); }},
      // the engine's members stand before the envelope's, and "code" keeps its place
      {"/failure-joined",
       [](HttpRec& rec) {
         rec.SetValues("code", 0, "errsql", "SELECT 1");
         ReplyFailure(rec, 20000, "缺少指定更新主键!!!");
       }},
      // members the handler set before stay in front
      {"/joined",
       [](HttpRec& rec) {
         rec.SetValues("list", 1, "code", 0);
         ReplyPrepareDBFailed(rec);
       }},
      // a request answered already keeps its first reply
      {"/twice",
       [](HttpRec& rec) {
         ReplyEmptyList(rec);
         ReplyPrepareDBFailed(rec);
       }},
  };
  TestServer server([&routes](ResponseWriter& w, HttpRequest& r) {
    auto rec = NewHttpRec(&w, &r);
    routes.at(r.path)(*rec);
  });
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/login-again", R"({"code":-1,"msg":"请重新登录！！"})"},
      {"/token-bad", R"({"code":-1,"msg":"token异常!"})"},
      {"/prepare-db", R"({"code":-1,"msg":"准备数据库时出现了异常!"})"},
      {"/empty-list", R"({"code":16,"msg":"未查询到！"})"},
      {"/token-missing", R"({"code":-1,"msg":"认证失败: 缺少token参数","errcode":10002})"},
      {"/token-user-unknown", R"({"code":-1,"msg":"TOKEN无效!!!","errcode":10002})"},
      {"/token-failure", R"({"code":-1,"msg":"TOKEN expired","errcode":10002})"},
      {"/failure", R"({"code":-1,"errcode":504,"msg":"查询数量超出"})"},
      {"/failure-joined", R"({"code":-1,"errsql":"SELECT 1","errcode":20000,"msg":"缺少指定更新主键!!!"})"},
      {"/joined", R"({"list":1,"code":-1,"msg":"准备数据库时出现了异常!"})"},
      {"/twice", R"({"code":16,"msg":"未查询到！"})"},
  };
  ASSERT_EQ(std::size(cases), routes.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = RawRequest(server.port(), "GET", c.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, JsonAscii(c.want));
  }
}

}  // namespace
}  // namespace gnss
