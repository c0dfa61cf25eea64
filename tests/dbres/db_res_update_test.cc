#include "dbres/db_res_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_source.h"
#include "dbres/db_res.h"
#include "dbres/db_res_fixture.h"
#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "support/log_capture.h"
#include "support/user_db_fixture.h"

namespace gnss {
namespace {

using testing::DBResServerTest;

class DBResUpdateTest : public DBResServerTest {
 protected:
  std::string Update(const std::string& body, const std::string& query = "") { return Post("/u" + query, body).body; }
  std::string Row(int fid) {
    return Cell(
        Sprintf("SELECT CONCAT_WS('|', fid, fname, IFNULL(fdesc, '-'), IFNULL(ftime, '-')) FROM items WHERE fid = %d",
                static_cast<int64_t>(fid)));
  }
};

TEST_F(DBResUpdateTest, EachWriteKind) {
  struct Step {
    std::string body, query, want;
    int fid;
    std::string row;  // the row afterwards ("<none>" when gone)
  };
  const Step steps[] = {
      {R"({"__resid":"items","__type":2,"data":{"fid":100,"fname":"a"}})", "", R"({"code":0,"upcnt":1})", 100,
       "100|a|-|-"},
      {R"({"__resid":"items","__type":1,"data":{"fid":100,"fname":"b"}})", "", R"({"code":0,"upcnt":1})", 100,
       "100|b|-|-"},
      // an update that changes nothing
      {R"({"__resid":"items","__type":1,"data":{"fid":100,"fname":"b"}})", "", R"({"code":0,"upcnt":0})", 100,
       "100|b|-|-"},
      // upsert: inserted, then updated
      {R"({"__resid":"items","__type":0,"data":{"fid":101,"fname":"u"}})", "", R"({"code":0,"upcnt":1})", 101,
       "101|u|-|-"},
      {R"({"__resid":"items","data":{"fid":101,"fname":"v"}})", "", R"({"code":0,"upcnt":1})", 101, "101|v|-|-"},
      // URL parameters data.<name> override the body
      {R"({"__resid":"items","__type":1,"data":{"fid":100,"fname":"a"}})", "?data.fname=c", R"({"code":0,"upcnt":1})",
       100, "100|c|-|-"},
      // the record is the body itself without "data"
      {R"({"__resid":"items","__type":1,"fid":100,"fname":"d"})", "", R"({"code":0,"upcnt":1})", 100, "100|d|-|-"},
      {R"({"__resid":"items","__type":3,"data":{"fid":100}})", "", R"({"code":0,"upcnt":1})", 100, "<none>"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body + s.query);
    EXPECT_EQ(Update(s.body, s.query), s.want);
    EXPECT_EQ(Row(s.fid), s.row);
  }
}

TEST_F(DBResUpdateTest, RefusedWrites) {
  struct Step {
    std::string body, want;
  };
  const Step steps[] = {
      {R"({"__resid":"items","__type":1,"data":{"fname":"x"}})",
       R"({"code":-1,"errcode":20000,"msg":"更新参数不完整:缺少更新主键对应的值!"})"},
      {R"({"__resid":"upd_no_keys","__type":0,"data":{"fid":1,"fname":"x"}})",
       R"({"code":-1,"errcode":20000,"msg":"缺少指定更新主键!!!"})"},
      {R"({"__resid":"items","__type":3,"data":{}})", R"({"code":-1,"errcode":20000,"msg":"缺少指定删除条件!!!"})"},
      {R"({"__resid":"items_fixed","__type":2,"data":{"fid":1}})",
       R"({"code":-1,"errcode":503,"msg":"对应的数据资源[items_fixed], $update配置不完整"})"},
      // a definition without a table never takes the request's
      {R"({"__resid":"upd_no_table","__type":2,"table":"items","data":{"fid":300,"fname":"x"}})",
       R"({"code":-1,"errcode":503,"msg":"对应的数据资源[upd_no_table], $update配置不完整"})"},
      {R"({"__resid":"upd_no_table","__type":2,"data":{"fid":300,"fname":"x","table":"items"}})",
       R"({"code":-1,"errcode":503,"msg":"对应的数据资源[upd_no_table], $update配置不完整"})"},
      {R"({"__resid":"items","__type":2,"__dbname":"a;b","data":{"fid":301}})",
       R"({"code":-1,"errcode":503,"msg":"数据库名不合法[a;b]"})"},
      {R"({"__type":2,"data":{"fid":301}})", R"({"code":-1,"errcode":503,"msg":"请指定资源ID(resid)[]"})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    std::string got = Update(s.body);
    auto [reply, err] = NewSVFromBuf(got);
    ASSERT_FALSE(err) << got;
    auto want = NewSVFromBuf(s.want).value;
    EXPECT_EQ(reply.Length(), 3) << got;
    for (const char* key : {"code", "errcode", "msg"}) {
      EXPECT_EQ(reply.StringByName(key, "?"), want.StringByName(key, "!")) << key << " in " << got;
    }
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM items"), "25");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM items WHERE fname = 'x'"), "0");
}

TEST_F(DBResUpdateTest, InsertIfEmptyAndExtras) {
  EXPECT_EQ(Update(R"({"__resid":"upd_ifempty","__type":2,"data":{"fid":7,"fname":"seven"}})"),
            R"({"code":0,"upcnt":1})");  // an update although "add" was asked
  EXPECT_EQ(Row(7), "7|seven|-|-");
  EXPECT_EQ(Update(R"({"__resid":"upd_ifempty","__type":3,"data":{"fid":7}})"), R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Row(7), "<none>");

  // "insert" and "update" come from the definition, never from the request;
  // ignored fields stay unchanged on update
  EXPECT_EQ(Update(R"({"__resid":"upd_extra","__type":2,"data":{"fid":200,"fname":"n","__insert":{"fdesc":"mine"}}})"),
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Row(200), "200|n|ins|-");
  EXPECT_EQ(Update(R"({"__resid":"upd_extra","__type":1,"data":{"fid":200,"fname":"m","__update":{"fname":"z"}}})"),
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Row(200), "200|n|upd|-");
  EXPECT_EQ(Update(R"({"__resid":"items","__type":1,"data":{"fid":200,"fname":"k","__update":{"fdesc":"mine"}}})"),
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Row(200), "200|k|upd|-");
}

TEST_F(DBResUpdateTest, DateTimeFields) {
  int64_t unix = 1700000000;  // 2023-11-15 06:13:20 in Asia/Shanghai (the tests' zone)
  struct Step {
    std::string value, want;
  };
  const Step steps[] = {
      {std::to_string(unix), "2023-11-15 06:13:20"},
      {R"("2024-02-03 04:05:06")", "2024-02-03 04:05:06"},
      {R"("2024/02/04 04:05:06")", "2024-02-04 04:05:06"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    EXPECT_EQ(Update(R"({"__resid":"upd_ftime","__type":1,"data":{"fid":9,"ftime":)" + s.value + "}}"),
              R"({"code":0,"upcnt":1})");
    EXPECT_EQ(Cell("SELECT ftime FROM items WHERE fid = 9"), s.want);
  }
  // values that read as no time are written unchanged (the server refuses them)
  std::string got = Update(R"({"__resid":"upd_ftime","__type":1,"data":{"fid":9,"ftime":"soon"}})");
  EXPECT_TRUE(got.starts_with(R"({"code":-1,"errcode":504,)")) << got;
  // null is left out of the record by the record helper
  EXPECT_EQ(Update(R"({"__resid":"upd_ftime","__type":1,"data":{"fid":9,"fname":"nt","ftime":null}})"),
            R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Row(9), "9|nt|-|2024-02-04 04:05:06");
}

TEST_F(DBResUpdateTest, TraceAndErrorStatements) {
  EXPECT_EQ(Update(R"({"__resid":"upd_trace","__type":2,"data":{"fid":400,"fname":"t"}})"),
            "{\"code\":0,\"upcnt\":1,\"tracesql\":\"INSERT INTO items (fid,fname) VALUES(400,'t');\\r\\n\\r\\n\"}");
  std::string got = Update(R"({"__resid":"upd_trace","__type":2,"data":{"fid":400,"fname":"t"}})");
  EXPECT_TRUE(got.starts_with(
      R"j({"errsql":"INSERT INTO items (fid,fname) VALUES(400,'t')","code":-1,"errcode":504,"msg":"Error 1062)j"))
      << got;

  // an application that answers the database's failures in its own text:
  // no statement goes with it; the record helper's refusals keep theirs
  AnswerFailuresWith("fixed");
  EXPECT_EQ(Update(R"({"__resid":"upd_trace","__type":2,"data":{"fid":400,"fname":"t"}})"),
            R"({"code":-1,"errcode":504,"msg":"fixed"})");
  EXPECT_EQ(Update(R"({"__resid":"upd_trace","__type":1,"data":{"fid":400}})"),
            testing::JsonAscii(R"({"code":-1,"errcode":504,"msg":"请指定更新的数据"})"));
  const std::vector<std::string> asked = FailuresAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("Error 1062")) << asked[0];
}

// A client's value is as long as the body limit lets it be: the failure's
// line keeps the log's bound, the statement's head and the error.
TEST_F(DBResUpdateTest, AFailingWriteOfAHugeValueLogsABoundedLine) {
  ASSERT_EQ(Update(R"({"__resid":"upd_trace","__type":2,"data":{"fid":401,"fname":"t"}})").substr(0, 12),
            R"({"code":0,"u)");
  testing::LogCapture capture;
  const std::string huge(200000, 'x');
  std::string got =
      Update(R"({"__resid":"upd_trace","__type":2,"data":{"fid":401,"fname":"t","fdesc":")" + huge + "\"}}");
  EXPECT_NE(got.find("\"errcode\":504"), std::string::npos) << got.substr(0, 200);
  const auto lines = capture.log().LinesOfType("DB");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].message.size(), kLoggedTextBound);
  EXPECT_TRUE(lines[0].message.starts_with("sql:INSERT INTO items")) << lines[0].message.substr(0, 100);
  EXPECT_NE(lines[0].message.find("err:Error "), std::string::npos) << lines[0].message.substr(0, 100);
}

TEST_F(DBResUpdateTest, TransactionRollsBackEverythingOnFailure) {
  // A hook writes on the engine's connection first; the engine's own insert
  // then fails (duplicate key), so both are rolled back together.
  hook_ = [](int64_t action, const std::vector<AnyValue>& args) -> std::pair<bool, AnyValue> {
    if (action == ActionBeforeInsert) {
      DAOHelper* dao = DAOHelperOf(args.at(0));
      EXPECT_FALSE(dao->Conn()->ExecSql("INSERT INTO items (fid, fname) VALUES (500, 'hook')").err);
    }
    return {false, AnyValue()};
  };
  std::string got = Update(R"({"__resid":"upd_trans","__type":2,"data":{"fid":1,"fname":"dup"}})");
  EXPECT_TRUE(got.starts_with(R"({"code":-1,"errcode":504,)")) << got;
  EXPECT_EQ(Row(500), "<none>");
  // without "trans" the hook's row stays
  got = Update(R"({"__resid":"items","__type":2,"data":{"fid":1,"fname":"dup"}})");
  EXPECT_TRUE(got.starts_with(R"({"code":-1,"errcode":504,)")) << got;
  EXPECT_EQ(Row(500), "500|hook|-|-");
  // and with "trans" a successful write is committed with the hook's
  Exec("DELETE FROM items WHERE fid = 500");
  EXPECT_EQ(Update(R"({"__resid":"upd_trans","__type":2,"data":{"fid":501,"fname":"ok"}})"), R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Row(500), "500|hook|-|-");
  EXPECT_EQ(Row(501), "501|ok|-|-");
}

TEST_F(DBResUpdateTest, ATransactionAnswersSuccessOnlyAfterItsCommit) {
  // A hook kills the engine's connection from outside once its statements
  // have run, so only the COMMIT fails: the request must answer a failure
  // and nothing may be written.
  struct Case {
    std::string name;
    int64_t kill_at;  // the action whose hook kills the connection
    std::string body;
    int fid;  // the row that must not be there
  };
  const Case cases[] = {
      {"after the write", ActionAfterUpdate, R"({"__resid":"upd_trans","__type":2,"data":{"fid":502,"fname":"x"}})",
       502},
      // the hook writes and refuses the engine's insert: its own row is lost
      {"refused insert", ActionBeforeInsert, R"({"__resid":"upd_trans","__type":2,"data":{"fid":503,"fname":"x"}})",
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hook_ = [&](int64_t action, const std::vector<AnyValue>& args) -> std::pair<bool, AnyValue> {
      if (action != c.kill_at) return {false, AnyValue()};
      DBConn* conn = DAOHelperOf(args.at(0))->Conn();
      bool refuse = action == ActionBeforeInsert;
      if (refuse) {
        EXPECT_FALSE(conn->ExecSql("INSERT INTO items (fid, fname) VALUES (500, 'hook')").err);
      }
      auto [id, err] = conn->GetFirstVal("SELECT CONNECTION_ID()");
      EXPECT_FALSE(err) << err.message();
      if (id) Exec(Sprintf("KILL CONNECTION %d", id->AsInt64(0)));
      if (refuse) return {true, AnyValue(false)};
      return {false, AnyValue()};
    };
    std::string got = Update(c.body);
    EXPECT_TRUE(got.starts_with(R"({"code":-1,"errcode":504,)")) << got;
    EXPECT_EQ(Row(c.fid), "<none>");
    EXPECT_EQ(Row(503), "<none>");
  }
}

TEST_F(DBResUpdateTest, ATransactionThatCannotBeginStopsTheWrite) {
  // A data source whose password the server refuses: the pool opens, the
  // transaction's first connection does not.
  std::string dsn = testing::MysqlConnString(database_);
  size_t colon = dsn.find(':');
  size_t at = dsn.find("@tcp(");
  ASSERT_TRUE(colon != std::string::npos && at != std::string::npos) << dsn;
  dsn.replace(colon + 1, at - colon - 1, "not-" + testing::MysqlPassword());
  ASSERT_TRUE(ConfigDatasourceAll("main", dsn, "mysql", "", "", ""));
  std::vector<int64_t> asked;
  // (The questions that hand the application no DAOHelper are left out.)
  hook_ = [&](int64_t action, const std::vector<AnyValue>&) -> std::pair<bool, AnyValue> {
    if (action != ActionGetDBRes && action != ActionFailureText) asked.push_back(action);
    return {false, AnyValue()};
  };
  std::string got = Update(R"({"__resid":"upd_trans","__type":2,"data":{"fid":504,"fname":"x"}})");
  EXPECT_TRUE(got.starts_with(R"({"code":-1,"errcode":504,)")) << got;
  EXPECT_NE(got.find("Access denied"), std::string::npos) << got;
  // nothing ran that a hook could have written outside the transaction
  EXPECT_EQ(asked, std::vector<int64_t>{});
}

TEST_F(DBResUpdateTest, HooksMayRefuseOrAnswer) {
  std::vector<std::string> asked;
  int64_t after_kind = -1;
  std::string after_url;
  hook_ = [&](int64_t action, const std::vector<AnyValue>& args) -> std::pair<bool, AnyValue> {
    asked.push_back(std::to_string(action));
    if (action == ActionBeforeInsert || action == ActionBeforeDelete) return {true, AnyValue(false)};
    if (action == ActionAfterUpdate) {
      after_url = args.at(1).AsText();
      after_kind = args.at(2).AsSigned();
      return {true, AnyValue(int64_t{1})};
    }
    return {false, AnyValue()};
  };
  EXPECT_EQ(Update(R"({"__resid":"items","__type":2,"data":{"fid":600}})"), "");
  EXPECT_EQ(Update(R"({"__resid":"items","__type":3,"data":{"fid":1}})"), "");
  EXPECT_EQ(Row(600), "<none>");
  EXPECT_EQ(Row(1), "1|n1|-|-");
  EXPECT_EQ(Update(R"({"__resid":"items","__type":1,"data":{"fid":1,"fname":"h"}})", "?x=1"), "");
  EXPECT_EQ(Row(1), "1|h|-|-");
  EXPECT_EQ(after_kind, 1);
  EXPECT_EQ(after_url, "/u?x=1");
  // no changed row: ActionAfterUpdate is not asked, the engine answers
  asked.clear();
  EXPECT_EQ(Update(R"({"__resid":"items","__type":1,"data":{"fid":1,"fname":"h"}})"), R"({"code":0,"upcnt":0})");
  EXPECT_EQ(asked, (std::vector<std::string>{"4097", "4098"}));
}

}  // namespace
}  // namespace gnss
