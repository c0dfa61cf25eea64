/*
 * Drives a data access helper against a live database server and checks the SQL it builds, the
 * counts it returns and the rows the table then holds. A write takes a JSON record, narrows its
 * members to the table's columns, runs an insert, update or delete and reports to AfterUpdateFunc.
 * A query goes the other way, from suppliers of statement text to rows placed in a JSON target.
 * The fixture registers a data source and creates the table rec for each test. It reads results
 * back over conn_, a connection apart from the helper's, so what a helper leaves uncommitted does
 * not show there.
 */
#include "data/dao_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "data/data_source.h"
#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/time_helpers.h"
#include "support/mysql_fixture.h"

namespace gnss {
namespace {

using testing::MysqlConnString;
using testing::MysqlTest;

// A text that does not parse marks the test as failed with that text, but a value is still
// returned and the test goes on.
SuperValue J(std::string_view text) {
  auto [v, err] = NewSVFromBuf(text);
  EXPECT_TRUE(err.ok()) << text << ": " << err.message();
  return v;
}

// What AfterUpdateFunc saw.
struct AfterCall {
  // 1 for an update, 2 for an insert, 3 for a delete; 0 comes with an upsert that was refused for
  // want of a key.
  int kind;
  int64_t rows;
  std::string sql;
  // Empty when the write succeeded.
  std::string err;
};

class DaoHelperTest : public MysqlTest {
 protected:
  DaoHelperTest() : MysqlTest(testing::TestConnection::kOpen) {}
  // The base comes first because it supplies database_. If it skipped or failed, the rest is left
  // out and ds_ stays empty, which TearDown takes as nothing to remove.
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ds_ = database_;
    // The last two arguments are the marks put before and after a column name; they are the
    // backticks in the expected statements. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(
        ConfigDatasourceAll(ds_, MysqlConnString(database_, "parseTime=true&loc=Local"), "mysql", "", "`", "`"));
    // There is no IF NOT EXISTS, so the database handed over by the base must not hold a rec yet.
    // The column names mix upper and lower case, while the records mostly use lower case: matching
    // a member to a column has to ignore case.
    MustExec(*conn_,
             "CREATE TABLE rec (FID VARCHAR(32) PRIMARY KEY, FName VARCHAR(40), fnum DOUBLE, fint BIGINT, "
             "fflag TINYINT, fjson VARCHAR(200), ftime DATETIME, fcreated DATETIME, fnote VARCHAR(20))");
  }
  void TearDown() override {
    // The data source is removed while the base's part is still set up, in the reverse order of
    // SetUp.
    if (!ds_.empty()) RemoveDatasource(ds_);
    MysqlTest::TearDown();
  }

  // A helper on rec with fid as its key, whose hook records each reported write in after_. The
  // hook holds this, so the helper must not outlive the fixture. Having a hook also makes a batch
  // run row by row, which is why the test of grouped batches builds its helpers itself.
  std::unique_ptr<DAOHelper> Dao() {
    auto dao = NewDAOHelper(ds_);
    dao->Updatetable = "rec";
    dao->Keyfields = "fid";
    dao->AfterUpdateFunc = [this](DAOHelper&, const SuperValue*, int kind, int64_t rows, const std::string& sql,
                                  const Error& err) {
      after_.push_back({kind, rows, sql, err.message()});
    };
    return dao;
  }

  // The table as "fid|fname|fnote" lines in key order; NULL as "-".
  std::vector<std::string> Table(std::string_view cols = "fid,fname,fnote") {
    // The column list goes into the statement as it stands, so a caller can pass an expression
    // such as "fcreated is not null". The callers here pass literals.
    auto [rows, err] = conn_->GetRowList(Sprintf("select %s from rec order by fid", cols));
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<std::string> out;
    for (const SqlRow& row : rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += '|';
        line += row[i].AsString("-");
      }
      out.push_back(line);
    }
    return out;
  }

  std::string ds_;
  // In the order of the calls. Nothing clears it between writes, so a test that counts calls per
  // step has to empty it first.
  std::vector<AfterCall> after_;
};

TEST_F(DaoHelperTest, InsertWritesTheTableColumnsWithTheRuleSetsLiterals) {
  auto dao = Dao();
  SuperValue rec = J(R"({"fid":"a1","FNAME":"x","other":1,"fnum":3200000.1234,"fint":5,"fflag":true,)"
                     R"("fjson":{"a":[1,"b"]},"fnote":null})");
  // Each value becomes a literal by its kind: 3200000.1234 is written with six decimals as
  // 3200000.123400, true as 1, and the object as its JSON text in quotes.
  auto [res, err] = dao->Insert(rec);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.rows, 1);
  // Members keep their own names, the data source's prefix and suffix around
  // them; "other" is no column and the null is not written.
  EXPECT_EQ(res.sql,
            "INSERT INTO rec (`fid`,`FNAME`,`fnum`,`fint`,`fflag`,`fjson`) "
            "VALUES('a1','x',3200000.123400,5,1,'{\"a\":[1,\"b\"]}')");
  EXPECT_EQ(Table("fid,fname,fnum,fint,fflag,fjson,fnote"),
            (std::vector<std::string>{"a1|x|3200000.1234|5|1|{\"a\":[1,\"b\"]}|-"}));
  ASSERT_EQ(after_.size(), 1u);
  EXPECT_EQ(after_[0].kind, 2);
  EXPECT_EQ(after_[0].sql, res.sql);

  // "$now$" is the current local time; a null inside "__insert" is NULL.
  MustExec(*conn_, "ALTER TABLE rec MODIFY fnote VARCHAR(20) DEFAULT 'dflt'");
  // The column default tells a member left out from one written as NULL. The plain null for fnote
  // is dropped, so the row takes 'dflt'; the null for fname inside "__insert" is written and shows
  // as "-".
  auto [res2, err2] = dao->Insert(J(R"({"fid":"n1","ftime":"$now$","fnote":null,"__insert":{"fname":null}})"));
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(Table(), (std::vector<std::string>{"a1|x|-", "n1|-|dflt"}));
  auto [t, terr] = conn_->GetFirstVal("select ftime from rec where fid='n1'");
  ASSERT_TRUE(terr.ok() && t.has_value()) << terr.message();
  // Read in the local zone, because the text stored for "$now$" is local time and carries no zone
  // of its own.
  Time written = TryStrToTime(t->AsString(), Zone::Local(), Time());
  // Ten seconds in nanoseconds, to allow for a slow server between the insert and this comparison.
  EXPECT_LT(std::llabs(written.UnixNano() - Time::Now().UnixNano()), int64_t{10'000'000'000});
}

// The steps run in order on one table, each starting from the rows the one before it left, so they
// cannot be reordered or run alone.
TEST_F(DaoHelperTest, WritesByKeyAsATableOfSteps) {
  struct Step {
    std::string op;  // insert, update, upsert, delete
    std::string rec;
    int kind;  // as AfterUpdateFunc sees it; -1: not called
    // The whole statement text the write returned; empty when it was refused before a statement
    // was built.
    std::string sql;
    std::string err;
    std::vector<std::string> table;
  };
  const std::vector<Step> steps = {
      {"insert", R"({"fid":"a1","fname":"x"})", 2, "INSERT INTO rec (`fid`,`fname`) VALUES('a1','x')", "", {"a1|x|-"}},
      // UpdateEx writes members of the ignore list.
      {"update",
       R"({"fid":"a1","fname":"y","fnote":"n","__update":{"fint":3}})",
       1,
       "UPDATE rec SET `fname`='y',`fnote`='n',`fint`=3 WHERE `fid`='a1'",
       "",
       {"a1|y|n"}},
      {"upsert",
       R"({"fid":"a2","fname":"z","fnote":"n2","__insert":{"fcreated":"2024-01-02 03:04:05"}})",
       2,
       "INSERT INTO rec (`fid`,`fname`,`fnote`,`fcreated`) VALUES('a2','z','n2','2024-01-02 03:04:05')",
       "",
       {"a1|y|n", "a2|z|n2"}},
      // The upsert's update leaves the ignore list and "__insert" out.
      {"upsert",
       R"({"fid":"a1","fname":"w","fnote":"lost","__insert":{"fint":9}})",
       1,
       "UPDATE rec SET `fname`='w' WHERE `fid`='a1'",
       "",
       {"a1|w|n", "a2|z|n2"}},
      {"delete", R"({"fid":"a2","fname":"ignored"})", 3, "DELETE FROM rec  WHERE `fid`='a2'", "", {"a1|w|n"}},
      {"delete", R"({})", -1, "", "没有指定删除条件", {"a1|w|n"}},
      {"delete", R"({"fname":"w"})", -1, "", "没有指定删除条件", {"a1|w|n"}},
      // No key: the empty statement goes to the server, which refuses it.
      {"update", R"({"fname":"q"})", 1, "", "Error 1065 (42000): Query was empty", {"a1|w|n"}},
      {"upsert", R"({"fname":"q"})", 0, "", "需要指定更新主键的值", {"a1|w|n"}},
  };
  auto dao = Dao();
  // This holds back fnote in the update half of an upsert, not in its insert half. The new row a2
  // gets its note n2, while the later upsert of a1 keeps the old note n although the record says
  // "lost".
  dao->IngoreUpdateFields = "fnote";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.op + " " + s.rec);
    after_.clear();
    SuperValue rec = J(s.rec);
    Result<DAOWriteResult> r;
    if (s.op == "insert") r = dao->InsertEx(&rec, "", nullptr, nullptr);
    if (s.op == "update") r = dao->UpdateEx(&rec, "", nullptr, nullptr);
    // The key decides which half runs: a2 is not in the table yet and is inserted, a1 is there and
    // is updated.
    if (s.op == "upsert") r = dao->InsertOrUpdate(&rec, "", "", nullptr, nullptr);
    // The condition is built from the members named here, so fname in the record is ignored. A
    // record without fid is refused, since a DELETE with no condition would empty the table.
    if (s.op == "delete") r = dao->Delete(&rec, "fid", nullptr);
    EXPECT_EQ(r.err.message(), s.err);
    EXPECT_EQ(r.value.sql, s.sql);
    if (s.err.empty()) {
      EXPECT_EQ(r.value.rows, 1);
    }
    // A delete without a condition is refused before the hook is reached. An update or upsert
    // without its key does reach the hook, which then gets the error.
    if (s.kind < 0) {
      EXPECT_TRUE(after_.empty());
    } else {
      ASSERT_EQ(after_.size(), 1u);
      EXPECT_EQ(after_[0].kind, s.kind);
      EXPECT_EQ(after_[0].err, s.err);
    }
    EXPECT_EQ(Table(), s.table);
  }
  // fint is 3 from the "__update" of the second step; the 9 in the later upsert's "__insert" must
  // not have got in.
  EXPECT_EQ(Table("fid,fint,fcreated"), (std::vector<std::string>{"a1|3|-"}));
}

TEST_F(DaoHelperTest, ChecksAndHooksStopBeforeAnythingRuns) {
  auto dao = Dao();
  dao->Updatetable = "";
  SuperValue rec = J(R"({"fid":"a1"})");
  EXPECT_EQ(dao->Insert(rec).err.message(), "请指定更新表名");
  EXPECT_EQ(dao->Conn(), nullptr);  // no connection was opened
  dao->Updatetable = "rec";
  SuperValue holder = J(R"({"o":{},"a":[],"n":7})");
  // An empty object, an empty array and a bare number have no members to write, so they count as
  // no data, just as a null pointer does.
  for (const char* empty : {"o", "a", "n"}) {
    SuperValue e = *holder.ValueByName(empty);
    EXPECT_EQ(dao->Insert(e).err.message(), "请指定更新的数据") << empty;
  }
  EXPECT_EQ(dao->InsertEx(nullptr, "", nullptr, nullptr).err.message(), "请指定更新的数据");
  EXPECT_EQ(dao->Conn(), nullptr);

  // A hook that returns false ends the write without an error: the result is ok, the statement
  // empty, and AfterUpdateFunc is not called. The first hook is given the connection alone, the
  // second also the builder, so each can stop the write at its own point.
  auto [r1, e1] = dao->InsertEx(
      &rec, "", [](DBConn&) { return false; }, nullptr);
  auto [r2, e2] = dao->InsertEx(&rec, "", nullptr, [](DBConn&, RecUpdateUpbuilder&) { return false; });
  EXPECT_TRUE(e1.ok() && e2.ok());
  EXPECT_EQ(r1.sql + r2.sql, "");
  EXPECT_TRUE(after_.empty());
  EXPECT_TRUE(Table().empty());

  // A skip list and Fields narrow the members; KeyFieldMap renames them.
  dao->Fields = "FID;fnote;";
  dao->KeyFieldMap.Set("id", AnyValue("FID"));
  SuperValue mapped = J(R"({"id":"m1","fname":"x","fnote":"n","fint":1})");
  // Of the four members two remain. id becomes FID and passes Fields under that new name, fnote is
  // listed there, fname is not, and fint is on the skip list.
  auto [r3, e3] = dao->InsertEx(&mapped, "fint", nullptr, nullptr);
  ASSERT_TRUE(e3.ok()) << e3.message();
  EXPECT_EQ(r3.sql, "INSERT INTO rec (`FID`,`fnote`) VALUES('m1','n')");
  // The new name has to be a text. A number in its place throws PanicFault instead of coming back
  // as an error, and the helper must still close normally afterwards.
  dao->KeyFieldMap.Set("id", AnyValue(int64_t{1}));
  EXPECT_THROW((void)dao->Insert(mapped), PanicFault);
  EXPECT_TRUE(dao->Close().ok());
  EXPECT_TRUE(dao->Close().ok());  // twice is harmless
}

// Values can be quoted or bound, but a member's key goes into the statement as a column name. A
// key therefore has to match a column or pass a check of its form before it is used.
TEST_F(DaoHelperTest, RequestKeysNeverBecomeStatementText) {
  auto dao = Dao();
  std::vector<std::string> seen;
  // Opened ahead of the first write because the hooks below sit on the connection object, which
  // does not exist until then.
  ASSERT_TRUE(dao->PrepareDBConn().ok());
  dao->Conn()->OnExecSQLFunc = [&](std::string& sql, std::span<const AnyValue>) { seen.push_back(sql); };
  dao->Conn()->OnQrySQLFunc = [&](std::string& sql, std::span<const AnyValue>) { seen.push_back(sql); };
  // One member whose key would read as an assignment and a second column name if it were copied as
  // it stands. fpass is the mark that the recorded statements are searched for at the end.
  const std::string hostile = R"("x=1,fpass":"y")";

  // With the column list the key is no column and is dropped.
  auto [r1, e1] = dao->Insert(J(R"({"fid":"a1",)" + hostile + "}"));
  ASSERT_TRUE(e1.ok()) << e1.message();
  EXPECT_EQ(r1.sql, "INSERT INTO rec (`fid`) VALUES('a1')");

  // Keys that skip the column check fail the write instead.
  struct Case {
    std::string name;
    std::function<Result<DAOWriteResult>()> write;
  };
  SuperValue ins = J(R"({"fid":"a2","__insert":{)" + hostile + "}}");
  SuperValue upd = J(R"({"fid":"a1","fname":"b","__update":{)" + hostile + "}}");
  SuperValue batch = J(R"({"list":[{"fid":"a3"}],"__insert":{)" + hostile + "}}");
  SuperValue plain = J(R"({"fid":"a4",)" + hostile + "}");
  const std::vector<Case> cases = {
      {"insert extras", [&] { return dao->Insert(ins); }},
      {"update extras", [&] { return dao->UpdateEx(&upd, "", nullptr, nullptr); }},
      {"upsert extras", [&] { return dao->InsertOrUpdate(&ins, "", "", nullptr, nullptr); }},
      {"batch extras", [&] { return dao->BatchUpdate(batch, "", 2, nullptr); }},
      {"no column check",
       [&] {
         // A list that is set but empty switches the column check off for this one write. The
         // reset takes it back to unset, so that later writes use the table's real columns again.
         dao->TableColumns = std::vector<std::string>{};
         auto r = dao->Insert(plain);
         dao->TableColumns.reset();
         return r;
       }},
  };
  for (const Case& c : cases) {
    auto [r, e] = c.write();
    EXPECT_EQ(e.message(), "字段名不合法") << c.name;
    // The name is refused while the statement is being built, so there is no text to return.
    EXPECT_EQ(r.sql, "") << c.name;
  }

  // A table whose columns cannot be read fails the write; nothing guesses.
  dao->Updatetable = "missing";
  auto [r2, e2] = dao->Insert(J(R"({"fid":"a5",)" + hostile + "}"));
  // 1146 is the server's error number for a table that does not exist.
  EXPECT_NE(e2.message().find("1146"), std::string::npos) << e2.message();
  EXPECT_EQ(r2.sql, "");
  // The table name becomes statement text as well, so it has a check of its own with its own
  // message.
  dao->Updatetable = "rec; drop table rec";
  EXPECT_EQ(dao->Insert(J(R"({"fid":"a6"})")).err.message(), "表名不合法");

  // This covers the statements actually sent, including the helper's own queries, and not just the
  // texts it returned.
  for (const std::string& sql : seen) EXPECT_EQ(sql.find("fpass"), std::string::npos) << sql;
  // The key dropped in the first write did not stop its row. a1 still has no name, so the refused
  // update changed nothing, and none of the refused inserts left a row.
  EXPECT_EQ(Table(), (std::vector<std::string>{"a1|-|-"}));
}

TEST_F(DaoHelperTest, BatchChoosesEachRowsKindAndStopsAtTheFirstFailure) {
  auto dao = Dao();
  // Both rows exist beforehand: u2 is marked as an update in the request, while u3 has to be found
  // by its key.
  MustExec(*conn_, "INSERT INTO rec (fid, fname) VALUES ('u2', 'old'), ('u3', 'old')");
  SuperValue req = J(R"({"list":[{"fid":"i1","__uptype":2},{"fid":"u2","__uptype":1,"fname":"two"},)"
                     R"({"fid":"u3","fname":"three"},{"fid":"i4","fname":"four"}],)"
                     R"("__insert":{"fcreated":"$now$"},"__update":{"fnote":"up"}})");
  std::vector<int> seen_kinds;
  // "__uptype" settles a row's kind, 2 for insert and 1 for update. Rows without it follow the
  // kind passed here, and 0 leaves the choice to the key: u3 exists and is updated, i4 does not
  // and is inserted.
  auto [res, err] = dao->BatchUpdate(req, "", 0, [&](RecUpdateUpbuilder&, int kind) { seen_kinds.push_back(kind); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.rows, 4);
  // A test of how the text starts, since the time written for "$now$" follows and cannot be known.
  // The batch returns the statement of its last row.
  EXPECT_EQ(res.sql.rfind("INSERT INTO rec (`fid`,`fname`,`fcreated`) VALUES('i4','four','", 0), 0u) << res.sql;
  // The callback gets the kind chosen for each row, not the 0 that was passed in.
  EXPECT_EQ(seen_kinds, (std::vector<int>{2, 1, 1, 2}));
  std::vector<int> kinds;
  for (const AfterCall& c : after_) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<int>{2, 1, 1, 2}));
  // Inserted rows carry "__insert", updated ones "__update"; "__uptype" is no column.
  EXPECT_EQ(Table("fid,fname,fnote,fcreated is not null"),
            (std::vector<std::string>{"i1|-|-|1", "i4|four|-|1", "u2|two|up|0", "u3|three|up|0"}));

  // The second row fails (duplicate key): the first stays, the third is not tried.
  after_.clear();
  // i1 is already there from the batch above, and the kind 2 passed below makes each of these rows
  // an insert.
  SuperValue bad = J(R"({"list":[{"fid":"b1"},{"fid":"i1"},{"fid":"b3"}]})");
  auto [res2, err2] = dao->BatchUpdate(bad, "", 2, nullptr);
  EXPECT_NE(err2.message().find("Duplicate entry 'i1'"), std::string::npos) << err2.message();
  // After a failure the text returned is that of the failing row. The hook was called for b1 and
  // for the failing i1, but not for b3.
  EXPECT_EQ(res2.sql, "INSERT INTO rec (`fid`) VALUES('i1')");
  EXPECT_EQ(after_.size(), 2u);
  EXPECT_EQ(Table("fid"), (std::vector<std::string>{"b1", "i1", "i4", "u2", "u3"}));

  // A request that carries no "list" is a batch of nothing: no error, no rows and no statement.
  auto [res3, err3] = dao->BatchUpdate(J(R"({"rows":[]})"), "", 0, nullptr);
  EXPECT_TRUE(err3.ok());
  EXPECT_EQ(res3.rows, 0);
  EXPECT_EQ(res3.sql, "");
}

// Inside the caller's transaction and with no hook set, a batch's inserts and
// updates go to the server several to a round trip; each row must still do
// and report exactly what it does when the rows run one by one (as they do
// with a hook set): the same total, text and error, and no row after a
// failing one written.
TEST_F(DaoHelperTest, BatchInATransactionReportsAsRowByRow) {
  // The rows u0 to u99 are what the update case writes to, and they are the 100 that table_growth
  // is added to below.
  for (int i = 0; i < 100; ++i) MustExec(*conn_, Sprintf("INSERT INTO rec (fid, fname) VALUES ('u%d', 'old')", i));
  // Joins the texts of row(0) to row(count - 1) into one "list" array, so a case can replace a
  // single row by its index.
  auto list = [](int count, const std::function<std::string(int)>& row) {
    std::string text = R"({"list":[)";
    for (int i = 0; i < count; ++i) text.append(i > 0 ? "," : "").append(row(i));
    return J(text + "]}");
  };
  auto fid = [](const std::string& id) { return R"({"fid":")" + id + R"("})"; };
  struct Case {
    std::string name;
    SuperValue request;
    int kind;
    // Rows written by the batch; after a failure, those written before it.
    int64_t rows;
    // The statement of the last row, or of the row that failed.
    std::string sql;
    std::string err;      // a part of the error; empty for none
    size_t table_growth;  // rows the batch added
  };
  // The second case repeats g5 at index 100, so the rows 0 to 99 are in and the count is 100. The
  // third loses its key at index 70, after 70 updates. The sizes of 150 and 120 are there to
  // spread a batch over several round trips, with the fault in the midst of it.
  const std::vector<Case> cases = {
      {"inserts over several round trips", list(150, [&](int i) { return fid(Sprintf("g%d", i)); }), 2, 150,
       "INSERT INTO rec (`fid`) VALUES('g149')", "", 150},
      {"a duplicate key stops the batch", list(150, [&](int i) { return fid(Sprintf("g%d", i == 100 ? 5 : i)); }), 2,
       100, "INSERT INTO rec (`fid`) VALUES('g5')", "Duplicate entry 'g5'", 100},
      {"an update without its key runs alone and fails",
       list(120,
            [&](int i) { return i == 70 ? R"({"fname":"x"})" : Sprintf(R"({"fid":"u%d","fname":"n"})", i % 100); }),
       1, 70, "", "Error 1065", 0},
      {"an upsert sees the rows before it",
       list(21,
            [&](int i) {
              // Row 10 names x5, which row 5 of the same batch inserted, and has no "__uptype", so
              // the key decides. It must be found and updated: 21 rows are written but 20 are new.
              // If earlier inserts were still waiting to be sent, x5 would look like a new row.
              return i == 10 ? R"({"fid":"x5","fname":"up"})" : Sprintf(R"({"fid":"x%d","__uptype":2})", i);
            }),
       0, 21, "INSERT INTO rec (`fid`) VALUES('x20')", "", 20},
  };
  struct Outcome {
    int64_t rows;
    std::string sql;
    std::string err;
    std::vector<std::string> table;
  };
  // Runs one case in a transaction of its own and rolls it back, so that the grouped and the
  // row-by-row run start from the same hundred rows.
  auto run = [&](const Case& c, bool with_hook) {
    auto dao = NewDAOHelper(ds_);
    dao->Updatetable = "rec";
    dao->Keyfields = "fid";
    // The hook does nothing; its mere presence makes the rows run one by one. It is the one
    // difference between the two runs.
    if (with_hook)
      dao->AfterUpdateFunc = [](DAOHelper&, const SuperValue*, int, int64_t, const std::string&, const Error&) {};
    Outcome out;
    EXPECT_TRUE(dao->PrepareDBConn().ok());
    EXPECT_TRUE(dao->Conn()->BeginTrans().ok());
    auto [res, err] = dao->BatchUpdate(c.request, "", c.kind, nullptr);
    out.rows = res.rows;
    out.sql = res.sql;
    out.err = err.message();
    // What the transaction holds, before it is rolled back for the next run.
    auto [rows, qerr] = dao->Conn()->GetRowList("select fid, fname from rec order by fid");
    EXPECT_TRUE(qerr.ok()) << qerr.message();
    for (const SqlRow& row : rows) out.table.push_back(row[0].AsString() + "|" + row[1].AsString("-"));
    EXPECT_TRUE(dao->Conn()->RollBack().ok());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome grouped = run(c, false);
    Outcome alone = run(c, true);
    EXPECT_EQ(grouped.rows, c.rows);
    EXPECT_EQ(grouped.sql, c.sql);
    if (c.err.empty()) {
      EXPECT_EQ(grouped.err, "");
    } else {
      EXPECT_NE(grouped.err.find(c.err), std::string::npos) << grouped.err;
    }
    // The rows were read inside the transaction, so those written before a failure are counted
    // although the rollback then removes them.
    EXPECT_EQ(grouped.table.size(), 100 + c.table_growth);
    // The grouped run was held against fixed values above; now the two runs are held against each
    // other, down to the full error text and each row.
    EXPECT_EQ(grouped.rows, alone.rows);
    EXPECT_EQ(grouped.sql, alone.sql);
    EXPECT_EQ(grouped.err, alone.err);
    EXPECT_EQ(grouped.table, alone.table);
  }
}

TEST_F(DaoHelperTest, CloseCommitsOrRollsBackByTheLastStatement) {
  struct Case {
    std::string name;
    std::vector<std::string> fids;  // inserted in order inside one transaction
    std::vector<std::string> table;
  };
  // The cases share one table, so later ones start with what earlier ones committed. In the
  // second, t1 fails as a duplicate, t3 goes in, and the repeated t3 fails last, so t3 is rolled
  // back. In the third, the repeated t4 fails but t5 succeeds after it, and both t4 and t5 are
  // kept.
  const std::vector<Case> cases = {
      {"last ok", {"t1", "t2"}, {"t1", "t2"}},
      {"last failed", {"t1", "t3", "t3"}, {"t1", "t2"}},
      {"failed then ok", {"t4", "t4", "t5"}, {"t1", "t2", "t4", "t5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The helper lives in an inner block so that its commit or rollback is over before the table
      // is read through conn_.
      auto dao = Dao();
      ASSERT_TRUE(dao->PrepareDBConn().ok());
      ASSERT_TRUE(dao->Conn()->BeginTrans().ok());
      // Some fail on purpose; the table afterwards tells what was kept.
      for (const std::string& fid : c.fids) (void)dao->Insert(J(R"({"fid":")" + fid + R"("})"));
      // The destructor closes what the owner did not.
    }
    EXPECT_EQ(Table("fid"), c.table);
  }
}

TEST_F(DaoHelperTest, CloseReportsACommitThatFailed) {
  // The transaction's connection is killed from outside after the insert
  // succeeded: only the COMMIT of Close can fail, and nothing is written.
  auto dao = Dao();
  ASSERT_TRUE(dao->PrepareDBConn().ok());
  ASSERT_TRUE(dao->Conn()->BeginTrans().ok());
  ASSERT_TRUE(dao->Insert(J(R"({"fid":"k1"})")).ok());
  // Asked through the helper's own connection, because CONNECTION_ID() names the connection that
  // runs it.
  auto [id, id_err] = dao->Conn()->GetFirstVal("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id_err.ok()) << id_err.message();
  ASSERT_TRUE(id.has_value());
  // Sent over the test's connection. The server rolls back an open transaction when its connection
  // ends, so k1 does not survive.
  MustExec(*conn_, Sprintf("KILL CONNECTION %d", id->AsInt64(0)));
  EXPECT_FALSE(dao->Close().ok());
  EXPECT_EQ(Table("fid"), std::vector<std::string>{});
  EXPECT_TRUE(dao->Close().ok());  // closed: nothing left to report
}

// Adds nothing to the fixture; it puts the query tests into a suite of their own.
class DaoQueryTest : public DaoHelperTest {};

TEST_F(DaoQueryTest, EveryColumnKindBecomesExactJsonText) {
  MustExec(*conn_,
           "CREATE TABLE kinds (FID CHAR(24) PRIMARY KEY, FState TINYINT, FMask BIT(1), FOff BIT(1), FNote "
           "VARCHAR(10), FTime DATETIME, FMs DATETIME(3), FDay DATE, FReal DOUBLE, FDec DECIMAL(10,3), "
           "FBig BIGINT UNSIGNED, FName VARCHAR(20), FJson TEXT, FBlob BLOB)");
  MustExec(*conn_,
           "INSERT INTO kinds VALUES ('5f0c1a2b3c4d5e6f70819203', 1, b'1', b'0', NULL, '2024-03-05 07:08:09', "
           "'2024-03-05 07:08:09.120', '2024-03-05', 2.5, 12.340, 18446744073709551615, '站点\"a', "
           "'{\"k\":1}', 'ab')");
  const std::string expected =
      "{\"code\":0,\"list\":[{\"fid\":\"5f0c1a2b3c4d5e6f70819203\",\"fstate\":\"1\",\"fmask\":true,"
      "\"foff\":false,\"ftime\":\"2024-03-05 07:08:09\",\"fms\":\"2024-03-05 07:08:09.12\","
      "\"fday\":\"2024-03-05 00:00:00\",\"freal\":\"2.5\",\"fdec\":\"12.340\",\"fbig\":\"18446744073709551615\","
      "\"fname\":\"\\u7AD9\\u70B9\\\"a\",\"fjson\":\"{\\\"k\\\":1}\",\"fblob\":\"ab\"}]}";
  auto dao = Dao();
  // Bound values never change the JSON kinds of the cells.
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "literal");
    SuperValue reply;
    reply.SetKeyValue("code", AnyValue(int64_t{0}));
    SqlStatement stmt{"select * from kinds", {}};
    // The row's FReal is 2.5 and so above the bound 1.0; this form selects the same row as the
    // plain one.
    if (bound) stmt = {"select * from kinds where FID=? and FReal>?", {AnyValue("5f0c1a2b3c4d5e6f70819203"), 1.0}};
    auto [n, err] = dao->ListEx(
        stmt, [&] { return reply.ForceArrayByPath("list"); }, nullptr);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(reply.AsJSONBytes(true), expected);
  }
}

TEST_F(DaoQueryTest, BoundAndLiteralQueriesAnswerTheSameNumbers) {
  MustExec(*conn_,
           "CREATE TABLE nums (FID INT PRIMARY KEY, FF FLOAT, FD DOUBLE, FDec DECIMAL(30,10), FBig BIGINT UNSIGNED, "
           "FNeg BIGINT, FF2 FLOAT(7,3), FD2 DOUBLE(12,4))");
  // The rows hold range ends and values that need rounding: the largest double and the smallest
  // normal one, both ends of BIGINT, the largest BIGINT UNSIGNED, NULLs, and 16777217, which is
  // 2^24 + 1 and the first whole number a FLOAT cannot hold.
  MustExec(*conn_,
           "INSERT INTO nums VALUES "
           "(1, 3.1415927, 1e21, 12345678901234567890.0123456789, 18446744073709551615, -9223372036854775808, "
           "3.14159, 2.5), "
           "(2, 0.1, 0.1, -0.0000000001, 0, 0, -1.5, 100000.12345), "
           "(3, 3e38, 1.7976931348623157e308, 99999999999999999999.9999999999, 1, 9223372036854775807, 0, 0), "
           "(4, 100000, 123456789012345678, 0, 42, -1, 1234.567, -0.0001), "
           "(5, -1.17549e-38, 2.2250738585072014e-308, 1.5, 7, 7, NULL, NULL), "
           "(6, 16777217, 1e15, 2, 8, 8, 1, 1)");
  auto dao = Dao();
  std::string replies[2];
  for (bool bound : {false, true}) {
    SuperValue reply;
    SqlStatement stmt{"select * from nums order by fid", {}};
    // Each FID is above 0, so the bound query returns the same six rows in the same order.
    if (bound) stmt = {"select * from nums where FID>? order by fid", {int64_t{0}}};
    auto [n, err] = dao->ListEx(
        stmt, [&] { return reply.ForceArrayByPath("list"); }, nullptr);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(n, 6);
    replies[bound] = reply.AsJSONBytes(true);
  }
  EXPECT_EQ(replies[1], replies[0]);
  // The server's own forms, as the literal query gives them.
  EXPECT_NE(replies[0].find(R"("ff":"3.14159","fd":"1e21")"), std::string::npos) << replies[0];
}

TEST_F(DaoQueryTest, RowCapAndTargets) {
  auto dao = Dao();
  struct Case {
    // The cap on the rows of one listing; 0 means no cap.
    int64_t max;
    int rows;
    int64_t count;
    std::string err;
  };
  // The cap is inclusive: 3000 rows pass at 3000, and 3001 fail with a count of 0.
  const std::vector<Case> cases = {
      {3000, 3000, 3000, ""},
      {3000, 3001, 0, "查询数量(3001)超出最大允许打包数量(3000)"},
      {0, 3001, 3001, ""},
  };
  for (const Case& c : cases) {
    dao->MaxPackageRowCount = c.max;
    SuperValue reply;
    bool supplied = false;
    // seq_1_to_N is a virtual table of MariaDB's sequence engine that holds the numbers 1 to N, so
    // the table's name sets the row count and nothing has to be inserted.
    auto [n, err] = dao->ListEx(
        {Sprintf("select seq as FID from seq_1_to_%d", c.rows), {}},
        [&] {
          supplied = true;
          return reply.ForceArrayByPath("list");
        },
        nullptr);
    EXPECT_EQ(err.message(), c.err) << c.rows;
    EXPECT_EQ(n, c.count);
    // Over the cap the target is not even asked for. The reply then has no "list", not a partly
    // filled one, and the lookup below falls back to -1.
    EXPECT_EQ(supplied, c.err.empty());
    EXPECT_EQ(reply.IntByPath("list.0.fid", -1), c.err.empty() ? 1 : -1);
  }
  EXPECT_EQ(dao->Conn(), nullptr);  // each listing opened and closed its own connection

  // An array keeps what it held; an object takes the first row; no rows
  // still makes the target.
  SuperValue reply;
  SuperValue list = reply.ForceArrayByPath("list");
  list.AppendObject();
  list.AppendObject();
  // The count is the array's length afterwards, not the number of rows read: two objects were
  // there and three rows join them, which makes 5.
  EXPECT_EQ(dao->ListEx(
                   {"select seq from seq_1_to_3", {}}, [&] { return list; }, nullptr)
                .value,
            5);
  SuperValue obj;
  // The query yields three rows, but the count is that of the rows placed, which is 1 for an
  // object.
  EXPECT_EQ(dao->ListEx(
                   {"select seq from seq_5_to_7", {}}, [&] { return obj; }, nullptr)
                .value,
            1);
  EXPECT_EQ(obj.AsJSONBytes(true), "{\"seq\":\"5\"}");
  auto [n0, e0] = dao->ListEx(
      {"select seq from seq_1_to_3 where seq>?", {int64_t{9}}}, [&] { return reply.ForceArrayByPath("empty"); },
      nullptr);
  EXPECT_TRUE(e0.ok());
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(reply.AsJSONBytes(true), "{\"list\":[{},{},{\"seq\":\"1\"},{\"seq\":\"2\"},{\"seq\":\"3\"}],\"empty\":[]}");
}

TEST_F(DaoQueryTest, PagedQueriesJoinConditionsAndPage) {
  MustExec(*conn_, "INSERT INTO rec (fid, fint) VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4)");
  struct Case {
    std::string name;
    std::string select;
    // True when the text brings a WHERE of its own, so that the added condition has to be joined
    // with AND.
    bool select_has_where;
    std::string count;
    bool count_has_where;
    // The two numbers go into LIMIT as they are: {1, 2} skips one row and takes two, so b, c, d
    // become c and d. Neither {-1, 10} nor {0, 0} adds a LIMIT.
    std::pair<int64_t, int64_t> page;
    std::vector<std::string> statements;  // as the hook saw them
    int64_t total;                        // -1: receiver not called
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain",
       "SELECT fid FROM rec",
       false,
       "select count(*) from rec",
       false,
       {1, 2},
       {"select count(*) from rec WHERE fint>?", "SELECT fid FROM rec WHERE fint>? ORDER BY fid LIMIT 1, 2 "},
       3,
       R"([{"fid":"c"},{"fid":"d"}])"},
      {"own where",
       "SELECT fid FROM rec WHERE fid<>'c'",
       true,
       "select count(*) from rec where fid<>'c'",
       true,
       {-1, 10},
       {"select count(*) from rec where fid<>'c' AND fint>?",
        "SELECT fid FROM rec WHERE fid<>'c' AND fint>? ORDER BY fid"},
       2,
       R"([{"fid":"b"},{"fid":"d"}])"},
      {"no count, no page",
       "SELECT fid FROM rec",
       false,
       "",
       false,
       {0, 0},
       {"SELECT fid FROM rec WHERE fint>? ORDER BY fid"},
       -1,
       R"([{"fid":"b"},{"fid":"c"},{"fid":"d"}])"},
  };
  auto dao = Dao();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> statements;
    int64_t total = -1;
    SuperValue reply;
    // The condition is applied to the count and to the listing alike, while the order and the page
    // go to the listing alone. With an empty count supplier no count is run, and the receiver of
    // the total is not called.
    auto [res, err] = dao->QueryCustom(
        c.count.empty() ? DAOHelper::CountSupplier()
                        : [&] { return std::pair<SqlStatement, bool>{{c.count, {}}, c.count_has_where}; },
        [&](SQLBuilder& s) {
          s.Add(c.select);
          // Without this flag the builder would open the added condition with a second WHERE.
          if (c.select_has_where) s.SetWhereflag(1);
        },
        [](SQLBuilder& w) { w.AddParam("fint>?", {int64_t{1}}); }, [](SQLBuilder& s) { s.OrderBy("fid"); },
        [&] { return c.page; }, nullptr,
        [&](SqlStatement& st) {
          statements.push_back(st.sql);
          // Each statement carries its own argument for fint>?, so the total and the rows rest on
          // the same filter.
          EXPECT_EQ(st.args.size(), 1u);
        },
        [&] { return reply.ForceArrayByPath("list"); }, [&](int64_t t) { total = t; });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(statements, c.statements);
    // The text returned is the listing's, also when a count ran before it.
    EXPECT_EQ(res.sql, c.statements.back());
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(reply.ValueByName("list")->AsJSONBytes(true), c.json);
  }

  // QueryCustomEx: an empty count text runs no count; a failing count ends
  // the query with its text.
  bool received = false;
  SuperValue reply;
  auto [r1, e1] = dao->QueryCustomEx([] { return SqlStatement{}; },
                                     [] {
                                       return SqlStatement{"select fid from rec where fid=?", {AnyValue("a")}};
                                     },
                                     nullptr, nullptr, [&] { return reply.ForceArrayByPath("list"); },
                                     [&](int64_t) { received = true; });
  ASSERT_TRUE(e1.ok()) << e1.message();
  EXPECT_FALSE(received);
  EXPECT_EQ(r1.count, 1);
  EXPECT_EQ(r1.sql, "select fid from rec where fid=?");
  // The listing, "select 1", would succeed by itself. That "other" was not created shows that the
  // failed count kept it from being reached.
  auto [r2, e2] = dao->QueryCustomEx(
      [] {
        return SqlStatement{"select count(*) from nothere", {}};
      },
      [] {
        return SqlStatement{"select 1", {}};
      },
      nullptr, nullptr, [&] { return reply.ForceArrayByPath("other"); }, [&](int64_t) { received = true; });
  EXPECT_FALSE(e2.ok());
  EXPECT_EQ(r2.sql, "select count(*) from nothere");
  EXPECT_FALSE(received);
  EXPECT_FALSE(reply.ValueByName("other").has_value());

  // ExecSQL: empty text on success, -1 and the statement on failure.
  auto [x1, xe1] = dao->ExecSQL("update rec set fint=fint+1 where fint>2");
  EXPECT_TRUE(xe1.ok());
  // c and d hold 3 and 4, the two values above 2.
  EXPECT_EQ(x1.rows, 2);
  EXPECT_EQ(x1.sql, "");
  auto [x2, xe2] = dao->ExecSQL("update nothere set a=1");
  EXPECT_FALSE(xe2.ok());
  EXPECT_EQ(x2.rows, -1);
  EXPECT_EQ(x2.sql, "update nothere set a=1");
}

}  // namespace
}  // namespace gnss
