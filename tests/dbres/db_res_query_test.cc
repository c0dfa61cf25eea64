#include "dbres/db_res_query.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dbres/db_res.h"
#include "dbres/db_res_fixture.h"
#include "foundation/format.h"
#include "support/log_capture.h"
#include "support/user_db_fixture.h"

namespace gnss {
namespace {

using testing::DBResServerTest;
using testing::HttpReply;
using testing::JsonAscii;

struct Case {
  std::string target;
  std::string body;
  std::string want;
};

// An expected reply ending in "msg": stands for its beginning (the database's
// own message follows).
void RunCases(const std::vector<Case>& cases, const std::function<HttpReply(const Case&)>& post) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    HttpReply r = post(c);
    EXPECT_EQ(r.status, 200);
    if (c.want.ends_with("\"msg\":")) {
      EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
}

class DBResQueryTest : public DBResServerTest {
 protected:
  void Check(const std::vector<Case>& cases) {
    RunCases(cases, [this](const Case& c) { return Post(c.target, c.body); });
  }
};

std::string Rows(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += ",";
    std::string name = i == 5 ? "O'Brien" : std::string("n").append(std::to_string(i));
    out += "{\"fid\":\"" + std::to_string(i) + "\",\"fname\":\"" + name + "\"}";
  }
  return "[" + out + "]";
}

TEST_F(DBResQueryTest, PagingAndCounts) {
  Check({
      // page 2 of 10: the window and the count of all 25 rows
      {"/q", R"({"__resid":"items","page":2,"pagesize":10})",
       R"({"allcount":25,"allpage":3,"data":)" + Rows(11, 20) + R"(,"code":0})"},
      {"/q?page=3&pagesize=10", R"({"__resid":"items"})",
       R"({"allcount":25,"allpage":3,"data":)" + Rows(21, 25) + R"(,"code":0})"},
      // reqcnt 0: the same rows, no count
      {"/q", R"({"__resid":"items","page":2,"pagesize":10,"reqcnt":0})",
       R"({"data":)" + Rows(11, 20) + R"(,"code":0})"},
      // no page: every row and no count
      {"/q", R"({"__resid":"items"})", R"({"data":)" + Rows(1, 25) + R"(,"code":0})"},
      // an explicit window takes the page's place
      {"/q", R"({"__resid":"items","posi":3,"num":2,"page":1})",
       R"({"allcount":25,"allpage":2,"data":)" + Rows(4, 5) + R"(,"code":0})"},
      // posi 0 and num 0: no LIMIT at all in kind 0
      {"/q", R"({"__resid":"items","posi":0,"num":0,"args":{"fid":"7"}})",
       R"({"data":)" + Rows(7, 7) + R"(,"code":0})"},
      // a page size below 1 counts no pages instead of dividing by zero
      {"/q", R"({"__resid":"items","page":1,"pagesize":0,"args":{"fid":"2"}})",
       R"({"allcount":1,"allpage":0,"data":)" + Rows(2, 2) + R"(,"code":0})"},
      {"/q", R"({"__resid":"items","page":1,"args":{"fid":"99"}})", R"({"allcount":0,"allpage":0,"data":[],"code":0})"},
  });
}

TEST_F(DBResQueryTest, SingleKeys) {
  Check({
      {"/q", R"({"__resid":"items","__single":"TRUE","args":{"fid":"3"}})",
       R"({"data":{"fid":"3","fname":"n3"},"code":0})"},
      {"/q", R"({"__resid":"items","__single":"row","page":1,"args":{"fid":"3"}})",
       R"({"row":{"fid":"3","fname":"n3"},"code":0})"},
      {"/q", R"({"__resid":"items","__single":"a.b","args":{"fid":"3"}})",
       R"({"a":{"b":{"fid":"3","fname":"n3"}},"code":0})"},
      {"/q", R"({"__resid":"items","single":"1","args":{"fid":"4"}})", R"({"data":{"fid":"4","fname":"n4"},"code":0})"},
      {"/q", R"({"__resid":"items","single":"no","args":{"fid":"4"}})", R"({"data":)" + Rows(4, 4) + R"(,"code":0})"},
      {"/q", R"({"__resid":"items","__single":"是","args":{"fid":"99"}})", R"({"data":{},"code":0})"},
  });
}

TEST_F(DBResQueryTest, RequestValuesAreAlwaysBound) {
  Check({
      // a quote inside a quoted literal of the template: one bound value
      {"/q", R"({"__resid":"items","args":{"fname":"O'B"}})", R"({"data":)" + Rows(5, 5) + R"(,"code":0})"},
      {"/q", R"({"__resid":"items","args":{"fname":"' or '1'='1"}})", R"({"data":[],"code":0})"},
      // a marker outside quotes: bound as well, never SQL of its own
      {"/q", R"({"__resid":"items","args":{"fid":"1 or 1=1"}})", R"({"data":)" + Rows(1, 1) + R"(,"code":0})"},
      // URL parameters args.<name> set the argument
      {"/q?args.fid=6", R"({"__resid":"items"})", R"({"data":)" + Rows(6, 6) + R"(,"code":0})"},
      // the argument object is the body itself without "args"
      {"/q", R"({"__resid":"items","fid":"8"})", R"({"data":)" + Rows(8, 8) + R"(,"code":0})"},
      // an empty argument adds no condition; fixed conditions always apply
      {"/q", R"({"__resid":"items_fixed","args":{"fname":""}})",
       R"({"data":[{"fid":"21"},{"fid":"22"},{"fid":"23"}],"code":0})"},
      {"/q", R"({"__resid":"items_fixed","args":{"fname":"n22"}})", R"({"data":[{"fid":"22"}],"code":0})"},
      // "where" inside a name counts as a WHERE clause: conditions join with AND
      {"/q", R"({"__resid":"items_somewhere","args":{"fid":"9"}})", R"({"code":-1,"errcode":504,"msg":)"},
  });
}

TEST_F(DBResQueryTest, OrderByOnlyAsColumnList) {
  Check({
      {"/q", R"({"__resid":"items","orderby":"fid desc","page":1,"pagesize":2,"reqcnt":0})",
       R"({"data":[{"fid":"25","fname":"n25"},{"fid":"24","fname":"n24"}],"code":0})"},
      {"/q?orderby=items.fname%20DESC,%20fid", R"({"__resid":"items","page":1,"pagesize":1,"reqcnt":0})",
       R"({"data":[{"fid":"5","fname":"O'Brien"}],"code":0})"},
      // anything else falls back to the definition's order
      {"/q", R"({"__resid":"items","orderby":"fid desc; drop table items","page":1,"pagesize":1,"reqcnt":0})",
       R"({"data":)" + Rows(1, 1) + R"(,"code":0})"},
      {"/q", R"j({"__resid":"items","orderby":"(fid)","page":1,"pagesize":1,"reqcnt":0})j",
       R"({"data":)" + Rows(1, 1) + R"(,"code":0})"},
      // only columns the list answers: fdesc (set on row 3 alone) is not one of them
      {"/q", R"({"__resid":"items","orderby":"fdesc desc","page":1,"pagesize":1,"reqcnt":0})",
       R"({"data":)" + Rows(1, 1) + R"(,"code":0})"},
      {"/q", R"({"__resid":"items","orderby":"FNAME desc, fdesc","page":1,"pagesize":1,"reqcnt":0})",
       R"({"data":)" + Rows(1, 1) + R"(,"code":0})"},
      {"/q", R"({"__resid":"items","orderby":"FNAME desc","page":1,"pagesize":1,"reqcnt":0})",
       R"({"data":[{"fid":"5","fname":"O'Brien"}],"code":0})"},
  });
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM items"), "25");
}

TEST_F(DBResQueryTest, StatementKinds) {
  Check({
      {"/q", R"({"__resid":"items_k1","args":{"fname":"n2"},"page":1,"pagesize":2})",
       R"({"allcount":7,"allpage":4,"data":[{"fid":"2","fname":"n2"},{"fid":"20","fname":"n20"}],"code":0,)"
       R"("tracesql":"select fid,fname from items where fname like ? order by fid  LIMIT 0, 2 "})"},
      // kind 1: posi 0 and num 0 still write the window
      {"/q", R"({"__resid":"items_k1","args":{"fname":"n2"},"posi":0,"num":0})",
       R"({"data":[],"code":0,"tracesql":"select fid,fname from items where fname like ? order by fid  LIMIT 0, 0 "})"},
      {"/q", R"({"__resid":"items_k2","args":{"fid":"3"},"page":1,"pagesize":2})",
       R"({"allcount":3,"allpage":2,"data":[{"fid":"3"},{"fid":"2"}],"code":0,)"
       R"("tracesql":"select fid from items where fid > 0  AND fid <= ? ORDER BY fid desc  LIMIT 0, 2 "})"},
      {"/q", R"({"__resid":"items_k2","args":{},"posi":24})",
       R"({"data":[{"fid":"1"}],"code":0,"tracesql":"select fid from items where fid > 0  ORDER BY fid desc  LIMIT 24, 20 "})"},
      // a control byte of the definition's own text is no placeholder
      {"/q", R"({"__resid":"stray_byte","args":{"fid":"2"}})", R"({"data":[{"v":"a\u0001b"}],"code":0})"},
      // kind 3 is no kind: nobody answers
      {"/q", R"({"__resid":"odd_kind"})", ""},
  });
}

TEST_F(DBResQueryTest, ConfParameters) {
  Check({
      {"/q", R"({"__resid":"items_conf","args":{"fid":"2","fname":"O'Brien"}})",
       R"({"data":[{"fid":"2","fname":"n2"},{"fid":"5","fname":"O'Brien"}],"code":0,)"
       R"("tracesql":"select fid,fname from items where fid = ? or fname = ?"})"},
      {"/q", R"({"__resid":"items_conf","args":{"fname":"n1"}})",
       JsonAscii(R"({"code":-1,"errcode":504,"msg":"[fid] 必须指定一个值","tracesql":""})")},
  });
}

TEST_F(DBResQueryTest, JsonFieldsAndRowLimit) {
  Check({
      {"/q", R"({"__resid":"items_json"})",
       R"({"data":[{"fid":"1","fjson":{"a":1}},{"fid":"2"},{"fid":"3","fjson":[1,2],"fdesc":"x"}],"code":0})"},
      {"/q", R"({"__resid":"big","args":{"count":"3000"},"__single":"1"})", R"({"data":{"n":"1"},"code":0})"},
      {"/q", R"({"__resid":"big","args":{"count":"3001"}})",
       JsonAscii(R"j({"code":-1,"errcode":504,"msg":"查询数量(3001)超出最大允许打包数量(3000)"})j")},
  });
}

TEST_F(DBResQueryTest, RequestsThatCannotBeServed) {
  Check({
      {"/q", R"({})", JsonAscii(R"({"code":-1,"errcode":503,"msg":"请指定资源ID(resid)[]"})")},
      {"/q", R"({"__resid":"nothing"})",
       JsonAscii(R"({"code":-1,"errcode":503,"msg":"无法找到对应的数据资源[nothing]"})")},
      {"/q", R"({"id":"no_conf"})", JsonAscii(R"({"code":-1,"errcode":503,"msg":"无法找到对应的数据资源[no_conf]"})")},
      {"/q", R"({"__resid":"upd_trace"})",
       JsonAscii(R"({"code":-1,"errcode":503,"msg":"配置非法[upd_trace],找不到对应的[$sel]配置"})")},
      // a database name that is more than a plain name never reaches the connection
      {"/q", R"({"__resid":"items","__dbname":"x?allowAllFiles=1"})",
       JsonAscii(R"({"code":-1,"errcode":503,"msg":"数据库名不合法[x?allowAllFiles=1]"})")},
      // the resource's own data source wins over the request's
      {"/q", R"({"__resid":"own_source","__datasource":"main"})", R"({"code":-1,"errcode":504,"msg":)"},
  });
}

// A marker of a resource's statements that nothing filled is the request's
// parameter error, and no statement runs: these resources read a table that
// does not exist, which only a statement that ran reports.
TEST_F(DBResQueryTest, AMarkerWithoutValueRunsNothing) {
  testing::LogCapture capture;
  auto missing = [](const std::string& name) {
    return JsonAscii(
        Sprintf(R"({"code":-1,"errcode":20000,"msg":"缺少参数[%s]: 资源语句的标记$%s$没有值"})", name, name));
  };
  const std::string ran = R"({"code":-1,"errcode":504,"msg":)";
  Check({
      // kind 0: only "conf" fills the statement; a condition's other markers
      {"/q", R"({"__resid":"marker_k0","args":{"fid":"1"}})", missing("fid")},
      {"/q", R"({"__resid":"marker_where","args":{"fname":"a"}})", missing("fdesc")},
      {"/q", R"({"__resid":"marker_where","args":{}})", ran},
      // kind 1: the request's arguments, in the list and in the count
      {"/q", R"({"__resid":"marker_k1","args":{"fid":"1"}})", missing("fname")},
      {"/q", R"({"__resid":"marker_k1","fid":"1","page":1})", missing("fname")},
      {"/q", R"({"__resid":"marker_k1","args":{"fid":"1","fname":"a"},"page":1})", missing("cnt")},
      {"/q?args.fname=a", R"({"__resid":"marker_k1","fid":"1"})", ran},
      // kind 2: the application's texts alone fill markers
      {"/q", R"({"__resid":"marker_k2","args":{"fid":"1","fdesc":"x"}})", missing("fdesc")},
      // a request value shaped like a marker is a value
      {"/q", R"({"__resid":"items","args":{"fname":"$fid$"}})", R"({"data":[],"code":0})"},
      {"/q", R"({"__resid":"items_k1","args":{"fname":"$fname$"}})",
       R"({"data":[],"code":0,"tracesql":"select fid,fname from items where fname like ? order by fid "})"},
  });
  int ran_statements = 0;
  for (const auto& line : capture.log().LinesOfType("DB")) ran_statements += line.message.starts_with("sql:");
  EXPECT_EQ(ran_statements, 2);
}

// An application may answer a failure of the database in its own text: the
// reply then carries that text and no statement, and the log the failure.
// The engine's and the record helper's own refusals keep their texts.
TEST_F(DBResQueryTest, AFailureOfTheDatabaseInTheApplicationsText) {
  Check({{"/q", R"({"__resid":"broken_trace"})", R"({"code":-1,"errcode":504,"msg":)"}});
  EXPECT_NE(Post("/q", R"({"__resid":"broken_trace"})").body.find(R"("tracesql":"select fid from no_such_table")"),
            std::string::npos);
  testing::LogCapture capture;
  AnswerFailuresWith("fixed");
  Check({
      {"/q", R"({"__resid":"broken_trace"})", R"({"code":-1,"errcode":504,"msg":"fixed"})"},
      {"/q", R"({"__resid":"marker_k1","args":{"fid":"1","fname":"a"}})", R"({"code":-1,"errcode":504,"msg":"fixed"})"},
      {"/q", R"({"__resid":"big","args":{"count":"3001"}})",
       JsonAscii(R"j({"code":-1,"errcode":504,"msg":"查询数量(3001)超出最大允许打包数量(3000)"})j")},
      {"/q", R"({"__resid":"items_conf","args":{"fname":"n1"}})",
       JsonAscii(R"({"code":-1,"errcode":504,"msg":"[fid] 必须指定一个值","tracesql":""})")},
  });
  const std::vector<std::string> asked = FailuresAsked();
  ASSERT_EQ(asked.size(), 2u);
  for (const std::string& text : asked) EXPECT_TRUE(text.starts_with("Error 1146")) << text;
  int logged = 0;
  for (const auto& line : capture.log().LinesOfType("DB"))
    logged += line.message.find("Error 1146") != std::string::npos;
  EXPECT_EQ(logged, 2);
}

// The peak resident size of this process so far, in KiB.
int64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(DBResQueryTest, AMillionRowListIsRefusedWithinTheRowsOfTheLimit) {
  // A million rows of 200 bytes each, made by the server: held whole they
  // would take hundreds of megabytes; the refusal reads 3001 of them.
  hook_ = [](int64_t action, const std::vector<AnyValue>& args) -> std::pair<bool, AnyValue> {
    if (action != ActionGetDBRes || args.at(0).AsText() != "million") return {false, AnyValue()};
    auto def = NewSVFromBuf(
        R"({"$sel":{"sql":"select seq as n, repeat('x', 200) as pad from seq_1_to_1000000",
                    "args":{"where":{"n":"seq > $n$"}}}})");
    return {true, AnyValue(std::make_shared<SuperValueObject>(def.value))};
  };
  const std::string refused =
      JsonAscii(R"j({"code":-1,"errcode":504,"msg":"查询数量(3001)超出最大允许打包数量(3000)"})j");
  const int64_t before = PeakResidentKiB();
  ASSERT_GT(before, 0);
  Check({
      {"/q", R"({"__resid":"million"})", refused},                   // text protocol
      {"/q", R"({"__resid":"million","args":{"n":"0"}})", refused},  // bound value: a prepared statement
      // the connections are fit for the next query
      {"/q", R"({"__resid":"million","args":{"n":"999998"},"__single":"1"})",
       R"({"data":{"n":"999999","pad":")" + std::string(200, 'x') + R"("},"code":0})"},
      {"/q", R"({"__resid":"items","args":{"fid":"7"}})", R"({"data":)" + Rows(7, 7) + R"(,"code":0})"},
  });
  // 3001 rows are well under a megabyte; the whole result would be far over 64.
  EXPECT_LT(PeakResidentKiB() - before, 64 * 1024);
}

TEST_F(DBResQueryTest, PageNumbersOutsideTheirRangeFromBodyOrURL) {
  // A number past 32 bits counts as not given, wherever it comes from; the
  // largest accepted ones multiply without overflow.
  const std::string all = R"({"data":)" + Rows(1, 25) + R"(,"code":0})";
  Check({
      {"/q", R"({"__resid":"items","page":4611686018427387905})", all},
      {"/q", R"({"__resid":"items","page":4611686018427387905,"pagesize":4611686018427387905})", all},
      {"/q", R"({"__resid":"items","page":2,"pagesize":-4611686018427387905})",
       R"({"allcount":25,"allpage":2,"data":)" + Rows(21, 25) + R"(,"code":0})"},
      {"/q", R"({"__resid":"items","page":1e300})", all},
      {"/q", R"({"__resid":"items","posi":-9223372036854775808,"page":-9223372036854775807})", all},
      {"/q?page=4611686018427387905", R"({"__resid":"items"})", all},
      {"/q", R"({"__resid":"items","page":2147483647,"pagesize":2147483647})",
       R"({"allcount":25,"allpage":1,"data":[],"code":0})"},
  });
}

TEST_F(DBResQueryTest, BytesThatMarkBoundValuesAreRefusedInRequestValues) {
  const std::string refused =
      JsonAscii(R"j({"code":-1,"errcode":503,"msg":"请求参数中含有不允许的控制字符(\\x01或\\x02)"})j");
  Check({
      {"/q", R"({"__resid":"items","args":{"fid":"\u00010\u0002"}})", refused},
      {"/q", R"({"__resid":"items","args":{"fname":"a\u0002"}})", refused},
      {"/q", R"({"__resid":"items","other":[{"deep":"\u0001"}]})", refused},
      {"/q?args.fname=%01", R"({"__resid":"items"})", refused},
      {"/q?other=a%02", R"({"__resid":"items"})", refused},
      // other control bytes are values like any other
      {"/q", R"({"__resid":"items","args":{"fname":"\u0003"}})", R"({"data":[],"code":0})"},
  });
}

TEST_F(DBResQueryTest, CheckSectionAsksTheApplication) {
  // Without an answer every variable fails with the first entry's reply.
  Check({{"/q", R"({"__resid":"checked"})", R"({"errcode":77,"msg":"level refused","code":-1})"}});
  std::string level;
  std::string name = "me";
  hook_ = [&](int64_t action, const std::vector<AnyValue>& args) -> std::pair<bool, AnyValue> {
    if (action != ActionCheckVar) return {false, AnyValue()};
    if (args.at(0).AsText() == "level") return {true, AnyValue(level)};
    return {true, name == "num0" ? AnyValue(int64_t{0}) : AnyValue(name)};
  };
  const std::string ok = R"({"data":[{"one":"1"}],"code":0})";
  const std::string refused = R"({"errcode":77,"msg":"level refused","code":-1})";
  struct Step {
    std::string level, name, want;
  };
  for (const Step& s : std::vector<Step>{{"12", "me", ok},
                                         {"3", "me", ok},
                                         {"12,3", "me", ok},
                                         {"2", "me", refused},
                                         {"1", "me", refused},
                                         {"", "me", refused},
                                         {"3", "num0", ok},  // the number 0 is not empty
                                         {"3", "", R"({"msg":"name needed","code":-1})"}}) {
    level = s.level;
    name = s.name;
    SCOPED_TRACE(level + "/" + name);
    EXPECT_EQ(Post("/q", R"({"__resid":"checked"})").body, s.want);
  }
}

TEST_F(DBResQueryTest, ApplicationTextsAndDefinitions) {
  // The provider's texts stand as they are; an answered definition replaces
  // the registry's.
  hook_ = [](int64_t action, const std::vector<AnyValue>& args) -> std::pair<bool, AnyValue> {
    if (action == ActionDAOCreated) {
      DAOHelper* dao = DAOHelperOf(args.at(0));
      dao->OnGetParamFunc = [](std::string_view name) -> std::pair<bool, AnyValue> {
        if (name == "fid") return {true, AnyValue("fid")};  // "fid = fid": every row
        return {false, AnyValue()};
      };
      return {true, AnyValue()};
    }
    if (action == ActionGetDBRes && args.at(0).AsText() == "virtual") {
      auto def = NewSVFromBuf(R"({"$sel":{"sql":"select count(*) as n from items where fid < 4"}})");
      return {true, AnyValue(std::make_shared<SuperValueObject>(def.value))};
    }
    return {false, AnyValue()};
  };
  Check({
      {"/q", R"({"__resid":"items_conf","args":{}})",
       R"({"data":)" + Rows(1, 25) +
           R"(,"code":0,"tracesql":"select fid,fname from items where fid = fid or fname = ''"})"},
      {"/q", R"({"__resid":"virtual"})", R"({"data":[{"n":"3"}],"code":0})"},
  });
}

TEST(DBResOrderText, Shapes) {
  struct C {
    std::string req, want;
  };
  for (const C& c : std::vector<C>{{"fid", "fid"},
                                   {"FID desc, fname", "FID desc, fname"},
                                   {" t.fid  ASC ,x", " t.fid  ASC ,x"},
                                   {"", "dflt"},
                                   {"fid desc;", "dflt"},
                                   {"fid,", "dflt"},
                                   {"fid descx", "dflt"},
                                   {"a.b.c", "dflt"},
                                   {"fid+1", "dflt"},
                                   {"sleep(1)", "dflt"}}) {
    EXPECT_EQ(DBResOrderText(c.req, "dflt"), c.want) << c.req;
  }
}

TEST(DBResOrderText, OnlyColumnsTheDefinitionNames) {
  auto [sel, err] = NewSVFromBuf(
      R"({"fields":"FID, date_format(FTime, '%Y,%m') as fnow, t.FState, count(1) n, a.x + b.y","orderby":"FExpire desc"})");
  ASSERT_FALSE(err);
  struct C {
    std::string req, want;
  };
  for (const C& c : std::vector<C>{{"fid", "fid"},
                                   {"FNOW desc, fstate", "FNOW desc, fstate"},
                                   {"t.fstate asc", "t.fstate asc"},
                                   {"fexpire", "fexpire"},
                                   {"n", "n"},
                                   {"FPass", "FExpire desc"},
                                   {"fid, x.FPass desc", "FExpire desc"},
                                   {"FTime", "FExpire desc"},
                                   {"m", "FExpire desc"},
                                   {"y", "FExpire desc"},
                                   {"fid;", "FExpire desc"}}) {
    EXPECT_EQ(DBResOrderTextOf(sel, c.req), c.want) << c.req;
  }
}

}  // namespace
}  // namespace gnss
