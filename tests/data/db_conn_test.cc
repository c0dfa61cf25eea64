/*
 * Runs DBConn against a real MySQL server: reading cells, writing literals, transactions, upserts,
 * table creation, batches and the ways a connection or lock wait can fail. Opening only parses the
 * connection string; the first statement dials, so connect errors and session settings show up
 * there. The OnExecSQLFunc and OnQrySQLFunc hooks see statements before they are sent, and tests
 * use them to count, record or race them. Lock tests hold a table from one session, wait in
 * another and must unlock before the waiting thread is joined. The last two tests need no server.
 */
#include "data/db_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "data/db_driver.h"
#include "data/sql_literal.h"
#include "foundation/format.h"
#include "support/mysql_fixture.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::MysqlTest;

// The text of a cell as the server sends it.
std::string Text(const SqlValue& v) {
  // The argument is only the fallback for NULL, so a real empty string stays distinct from a
  // missing value.
  return v.AsString("<null>");
}

class DbConnTest : public MysqlTest {};

TEST_F(DbConnTest, ReadsARowOfEveryColumnKind) {
  auto conn = Connect();
  MustExec(*conn,
           "CREATE TABLE kinds (fid INT PRIMARY KEY, FName VARCHAR(20), fflag BIT(1), foff BIT(1), "
           "ftime DATETIME, fnote VARCHAR(10), fbig BIGINT UNSIGNED, freal DOUBLE)");
  // 18446744073709551615 is 2^64-1, the largest BIGINT UNSIGNED and beyond int64, so this cell
  // shows that the text is passed on without a detour through a signed number.
  MustExec(*conn,
           "INSERT INTO kinds VALUES (42, 'abc', b'1', b'0', '2024-03-05 07:08:09', NULL, 18446744073709551615, "
           "2.5)");

  // Without arguments every cell is the column's text.
  auto [res, err] =
      conn->GetRowListWithColumns("select fid, FName, fflag, foff, ftime, fnote, fbig, freal as R from kinds");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(res.columns, (std::vector<std::string>{"fid", "FName", "fflag", "foff", "ftime", "fnote", "fbig", "R"}));
  ASSERT_EQ(res.rows.size(), 1u);
  const SqlRow& row = res.rows[0];
  std::vector<std::string> texts;
  for (const SqlValue& v : row) texts.push_back(Text(v));
  // The BIT(1) cells arrive as a single raw byte 1 or 0, which AsString turns into true and false;
  // the other cells are the server's text unchanged.
  EXPECT_EQ(texts, (std::vector<std::string>{"42", "abc", "true", "false", "2024-03-05 07:08:09", "<null>",
                                             "18446744073709551615", "2.5"}));
  // The value is still bytes even for an INT column; AsInt64 parses the digits on request, and
  // falls back to its argument for NULL.
  EXPECT_EQ(row[0].value.kind(), ValueKind::kBytes);
  EXPECT_EQ(row[0].AsInt64(), 42);
  EXPECT_TRUE(row[5].value.IsNone());
  EXPECT_EQ(row[5].AsInt64(-1), -1);

  // With a bound argument the cells come typed.
  auto [typed, err2] =
      conn->GetFirstRow("select fid, FName, ftime, fnote, freal from kinds where fid=?", {int64_t{42}});
  ASSERT_TRUE(err2.ok()) << err2.message();
  ASSERT_TRUE(typed.has_value());
  // Only the integer column changes its kind in this form: text, date-time and double cells remain
  // bytes, the date-time because this connection did not ask for parseTime.
  EXPECT_EQ((*typed)[0].value, AnyValue(int64_t{42}));
  EXPECT_EQ((*typed)[1].value, AnyValue(Bytes{"abc"}));
  EXPECT_EQ((*typed)[2].value, AnyValue(Bytes{"2024-03-05 07:08:09"}));
  EXPECT_TRUE((*typed)[3].value.IsNone());
  EXPECT_EQ((*typed)[4].value, AnyValue(Bytes{"2.5"}));  // floats as the server writes them

  // parseTime turns date-time cells into times of the "loc" zone, both ways.
  auto local = Connect("parseTime=true&loc=Local");
  // The column stores 07:08:09 with no zone, so the expected instant must be built in the same
  // zone as the connection's loc, here the machine's own.
  Time expected = Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, Zone::Local());
  for (bool bound : {false, true}) {
    // The statement without arguments and the one with a bound argument deliver cells in different
    // forms, as shown above, so the time conversion is checked for both.
    auto [val, err3] = bound ? local->GetFirstVal("select ftime from kinds where fid=?", {int64_t{42}})
                             : local->GetFirstVal("select ftime from kinds");
    ASSERT_TRUE(err3.ok()) << err3.message();
    ASSERT_TRUE(val.has_value());
    ASSERT_EQ(val->value.kind(), ValueKind::kTime) << "bound " << bound;
    EXPECT_TRUE(val->value.AsTime().SameInstant(expected));
    EXPECT_EQ(val->AsInt64(), expected.UnixNano());
  }
  // A time sent as an argument is written in the same zone.
  auto [hit, err4] = local->GetFirstVal("select fid from kinds where ftime=?", {expected.Utc()});
  // The argument carries the UTC clock reading of the instant. It matches the stored 07:08:09 only
  // if it is converted to the loc zone before it is sent.
  ASSERT_TRUE(err4.ok()) << err4.message();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->AsInt64(), 42);

  // Empty results are no row and no error.
  auto [none_row, err5] = conn->GetFirstRow("select fid from kinds where fid=-1");
  EXPECT_TRUE(err5.ok());
  EXPECT_FALSE(none_row.has_value());
  auto [none_val, err6] = conn->GetFirstVal("select fid from kinds where fid=?", {int64_t{-1}});
  EXPECT_TRUE(err6.ok());
  EXPECT_FALSE(none_val.has_value());
}

TEST_F(DbConnTest, LiteralsReadBackAsTheServerSeesThem) {
  auto conn = Connect();
  const Zone* cst = Zone::Fixed("CST", 8 * 3600);
  struct Case {
    AnyValue value;
    const char* server_text;  // what SELECT <literal> answers
  };
  // Floating-point literals are written with six decimals, so 2.5 comes back as 2.500000. A time
  // is written with the clock reading of its own zone, so 07:08:09 in CST stays 07:08:09. The
  // strings try to close the quote early, with a quote, a trailing backslash, or a backslash
  // before a quote.
  const Case cases[] = {
      {AnyValue(), "<null>"},
      {true, "1"},
      {int8_t{-7}, "-7"},
      {int16_t{7}, "7"},
      {int32_t{7}, "7"},
      {int64_t{-9223372036854775807LL}, "-9223372036854775807"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {2.5, "2.500000"},
      {0.1f, "0.100000"},
      {Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, cst), "2024-03-05 07:08:09"},
      {"O'Brien", "O'Brien"},
      {"back\\slash\\", "back\\slash\\"},
      {"\\'; DROP TABLE x; --", "\\'; DROP TABLE x; --"},
      {"测试 ✓ 🚀 \"q\"\r\n", "测试 ✓ 🚀 \"q\"\r\n"},
      {Bytes{std::string("a\0b", 3)}, "a\0b"},
  };
  for (const Case& c : cases) {
    std::string sql = "select " + ToSQLVal(c.value);
    auto [val, err] = conn->GetFirstVal(sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
    ASSERT_TRUE(val.has_value());
    // server_text is a C string and would end at the zero byte, leaving just "a". The bytes case
    // therefore builds its expected text with an explicit length of 3.
    std::string expected = c.value.kind() == ValueKind::kBytes ? std::string("a\0b", 3) : c.server_text;
    EXPECT_EQ(Text(*val), expected) << sql;
  }
}

TEST_F(DbConnTest, QuotesBackslashesAndNonAsciiRoundTrip) {
  auto conn = Connect();
  MustExec(*conn, "CREATE TABLE texts (fid BIGINT PRIMARY KEY, ftext VARCHAR(200))");
  // The final backslash matters most: left single in a literal it would escape the closing quote
  // and swallow the rest of the statement.
  const std::string text = "O'Brien \\ \\' '' \"dq\" 测试 ✓ 🚀 end\\";

  RecUpdateUpbuilder b;
  b.SetValue("fid", int64_t{1});
  b.SetValue("ftext", text);
  // Row 1 is written as a literal by the builder and row 2 through bound arguments. Both must
  // store the same text, which the two lookups below then confirm from the reading side.
  auto [n, err] = conn->ExecSql(b.BuildInsert("texts"));
  ASSERT_TRUE(err.ok()) << err.message();
  auto [n2, err2] = conn->ExecSql("insert into texts values (?, ?)", {int64_t{2}, text});
  ASSERT_TRUE(err2.ok()) << err2.message();

  auto [rows, err3] = conn->GetRowList("select ftext from texts order by fid");
  ASSERT_TRUE(err3.ok()) << err3.message();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].AsString(), text);
  EXPECT_EQ(rows[1][0].AsString(), text);
  // The connection also keeps the rows of its latest query.
  EXPECT_EQ(conn->lastRows().size(), 2u);
  // And found again by both forms.
  auto [by_literal, err4] = conn->GetRowList("select fid from texts where ftext=" + ToSQLVal(text));
  auto [by_param, err5] = conn->GetRowList("select fid from texts where ftext=?", {text});
  ASSERT_TRUE(err4.ok() && err5.ok());
  EXPECT_EQ(by_literal.size(), 2u);
  EXPECT_EQ(by_param.size(), 2u);
}

TEST_F(DbConnTest, TransactionsCommitAndRollBack) {
  auto conn = Connect();
  // Counting runs on a second session because the first would see its own uncommitted rows, and
  // every visibility check below would pass or fail for the wrong reason.
  auto other = Connect();
  MustExec(*conn, "CREATE TABLE tx (fid BIGINT PRIMARY KEY) ENGINE=InnoDB");
  auto count = [&]() { return other->GetFirstVal("select count(*) from tx").value->AsInt64(); };

  ASSERT_TRUE(conn->BeginTrans().ok());
  MustExec(*conn, "insert into tx values (1)");
  EXPECT_EQ(count(), 0);                  // not visible before the commit
  EXPECT_FALSE(conn->BeginTrans().ok());  // the open one is kept
  ASSERT_TRUE(conn->RollBack().ok());
  EXPECT_EQ(count(), 0);

  ASSERT_TRUE(conn->BeginTrans().ok());
  MustExec(*conn, "insert into tx values (2)");
  ASSERT_TRUE(conn->Commit().ok());
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(conn->Commit().message(), "None tx!");
  EXPECT_EQ(conn->RollBack().message(), "None tx!");
  // Unlike Commit and RollBack, AutoDoneTrans without an open transaction is no error, so it can
  // be called unconditionally.
  EXPECT_TRUE(conn->AutoDoneTrans().ok());

  // Only the last result counts for AutoDoneTrans.
  ASSERT_TRUE(conn->BeginTrans().ok());
  // The duplicate fails but leaves the transaction open. The insert of 3 after it succeeds, so
  // AutoDoneTrans commits, and the table holds 2 and 3.
  EXPECT_FALSE(conn->ExecSql("insert into tx values (2)").ok());  // duplicate
  MustExec(*conn, "insert into tx values (3)");
  ASSERT_TRUE(conn->AutoDoneTrans().ok());
  EXPECT_EQ(count(), 2);

  ASSERT_TRUE(conn->BeginTrans().ok());
  MustExec(*conn, "insert into tx values (4)");
  // Here the failure comes last, so AutoDoneTrans rolls back and the successful insert of 4 goes
  // with it: the count stays 2.
  EXPECT_FALSE(conn->ExecSql("insert into tx values (4)").ok());
  ASSERT_TRUE(conn->AutoDoneTrans().ok());
  EXPECT_EQ(count(), 2);

  // Close rolls back what is still open.
  ASSERT_TRUE(conn->BeginTrans().ok());
  MustExec(*conn, "insert into tx values (5)");
  EXPECT_TRUE(conn->Close().ok());
  EXPECT_EQ(count(), 2);
  // A closed connection refuses statements; it does not dial again as it does after a lost one.
  EXPECT_FALSE(conn->ExecSql("select 1").ok());
}

TEST_F(DbConnTest, UpsertInsertsUpdatesAndRefusesMissingKeys) {
  auto conn = Connect();
  // The key has two columns so that a partial key can match several rows: fid 1 alone matches both
  // rows inserted below.
  MustExec(*conn, "CREATE TABLE up (fid BIGINT, ftype INT, fname VARCHAR(20), PRIMARY KEY (fid, ftype))");
  MustExec(*conn, "insert into up values (1, 1, 'a'), (1, 2, 'b')");
  int statements = 0;
  // Both hooks feed one counter, because an upsert may probe as a query and write as an execution,
  // and the test wants the total.
  conn->OnExecSQLFunc = [&statements](std::string&, std::span<const AnyValue>) { ++statements; };
  conn->OnQrySQLFunc = [&statements](std::string&, std::span<const AnyValue>) { ++statements; };

  {
    RecUpdateUpbuilder b;
    b.SetValue("fname", "z");
    auto [r, err] = conn->ExecuteUpOrInsertByDBEx(b, "fid;ftype", "up");
    EXPECT_EQ(err.message(), kErrKeyValuesMissing);
    EXPECT_EQ(r.rows, 0);
    // Keys given in part would rename both rows of fid 1.
    b.SetValue("fid", int64_t{1});
    auto [r2, err2] = conn->ExecuteUpOrInsertByDBEx(b, "fid;ftype", "up");
    EXPECT_EQ(err2.message(), kErrKeyValuesMissing);
    // Zero statements means that the missing keys were refused before even the probe was sent.
    EXPECT_EQ(statements, 0);
  }
  {
    RecUpdateUpbuilder b;
    b.SetValue("fid", int64_t{1});
    b.SetValue("ftype", int64_t{2});
    b.SetValue("fname", "B");
    auto [r, err] = conn->ExecuteUpOrInsertByDBEx(b, "fid;ftype", "up");
    ASSERT_TRUE(err.ok()) << err.message();
    // Kind 1 reports that the row existed, kind 2 below that it had to be inserted. The key
    // columns appear only in the WHERE part, so an update never rewrites the key.
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.sql, "UPDATE up SET fname='B' WHERE fid=1 AND ftype=2");
  }
  {
    RecUpdateUpbuilder b;
    b.SetValue("fid", int64_t{2});
    b.SetValue("ftype", int64_t{1});
    b.SetValue("fname", "c");
    // The key list takes commas here and semicolons in the other calls. No row (2,1) exists yet,
    // so the keys go into the INSERT along with the other field.
    auto [r, err] = conn->ExecuteUpOrInsertByDB(b, "fid,ftype", "up");
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.sql, "INSERT INTO up (fid,ftype,fname) VALUES(2,1,'c')");
  }
  {
    // Only keys: nothing to update, the probe's answer is the result.
    RecUpdateUpbuilder b;
    b.SetValue("fid", int64_t{1});
    b.SetValue("ftype", int64_t{1});
    // The update and insert above have already raised the counter, so it starts again at zero to
    // show that this call sends the probe alone.
    statements = 0;
    auto [r, err] = conn->ExecuteUpOrInsertByDBEx(b, "fid;ftype", "up");
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.sql, "select 1 as id from up where fid=1 AND ftype=1");
    EXPECT_EQ(statements, 1);
  }
  {
    // A failing write reports its statement.
    RecUpdateUpbuilder b;
    b.SetValue("fid", int64_t{3});
    b.SetValue("ftype", int64_t{1});
    b.SetValue("fmissing", "x");
    auto [r, err] = conn->ExecuteUpOrInsertByDBEx(b, "fid;ftype", "up");
    // Row (3,1) is absent, so the probe leads to an INSERT, and the server answers 1054, unknown
    // column. The kind and the statement are still filled in, while rows is -1 to tell a failed
    // write from one that touched no row.
    EXPECT_EQ(DbErrorNumber(err), 1054) << err.message();
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.rows, -1);
    EXPECT_EQ(r.sql, "INSERT INTO up (fid,ftype,fmissing) VALUES(3,1,'x')");
  }
  auto [rows, err] = conn->GetRowList("select fid, ftype, fname from up order by fid, ftype");
  ASSERT_TRUE(err.ok());
  std::vector<std::string> got;
  for (const SqlRow& r : rows) got.push_back(Text(r[0]) + "/" + Text(r[1]) + "/" + Text(r[2]));
  EXPECT_EQ(got, (std::vector<std::string>{"1/1/a", "1/2/B", "2/1/c"}));
}

TEST_F(DbConnTest, CheckCreateTableCreatesOnlyWhatIsMissing) {
  auto conn = Connect();
  // The placeholder also stands inside the index name, so replacement must work within a longer
  // word. The semicolons and line ends separate the statements and do not reach the server, as the
  // recorded list shows.
  const std::string ddl =
      "CREATE TABLE $rep_table$ (fid BIGINT PRIMARY KEY, fname VARCHAR(20));\r\n"
      "CREATE INDEX idx_$rep_table$ ON $rep_table$ (fname);\r\n";
  std::vector<std::string> run;
  conn->OnExecSQLFunc = [&run](std::string& sql, std::span<const AnyValue>) { run.push_back(sql); };

  auto [failed, err] = conn->CheckCreateTable2("site_202401", ddl);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(failed, "");
  // The probe selects with 1=0, so it reads no rows however large the table is; only its success
  // or failure matters. A missing table lets the statements run in the order of the text.
  EXPECT_EQ(run, (std::vector<std::string>{
                     "select 1 from site_202401 where 1=0",
                     "CREATE TABLE site_202401 (fid BIGINT PRIMARY KEY, fname VARCHAR(20))",
                     "CREATE INDEX idx_site_202401 ON site_202401 (fname)",
                 }));
  auto [cols, err2] = conn->GetColumnsByTable("site_202401");
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(cols, (std::vector<std::string>{"fid", "fname"}));

  run.clear();
  ASSERT_TRUE(conn->CheckCreateTable("site_202401", ddl).ok());
  // The table now exists, so the probe succeeds and the index statement is skipped too: one check
  // of the table decides for the whole text.
  EXPECT_EQ(run, (std::vector<std::string>{"select 1 from site_202401 where 1=0"}));

  // Another process creates the table between the probe and the CREATE.
  auto rival = Connect();
  // The hook runs after the probe but before the CREATE is sent, so the rival's table is certain
  // to be there first. The rival has no hook of its own, so its CREATE does not come back here.
  conn->OnExecSQLFunc = [&](std::string& sql, std::span<const AnyValue>) {
    if (sql.rfind("CREATE TABLE", 0) == 0) {
      auto [n, e] = rival->ExecSql("CREATE TABLE site_202402 (fid BIGINT)");
      EXPECT_TRUE(e.ok()) << e.message();
    }
  };
  auto [failed3, err3] = conn->CheckCreateTable2("site_202402", "CREATE TABLE $rep_table$ (fid BIGINT);");
  // The CREATE of this connection fails because the table already exists, and that counts as
  // success: the caller wanted the table to be there, whoever made it.
  EXPECT_TRUE(err3.ok()) << err3.message();
  EXPECT_EQ(failed3, "");

  // Any other failure names its statement.
  conn->OnExecSQLFunc = nullptr;
  auto [failed4, err4] = conn->CheckCreateTable2("site_202403", "CREATE TABLE $rep_table$ (fid BOGUS);");
  EXPECT_FALSE(err4.ok());
  // The failed statement is returned as it was sent, with the table name filled in and the
  // semicolon gone.
  EXPECT_EQ(failed4, "CREATE TABLE site_202403 (fid BOGUS)");
}

TEST_F(DbConnTest, BatchSkipsBlankTextsAndStopsAtTheFirstFailure) {
  auto conn = Connect();
  MustExec(*conn, "CREATE TABLE batch (fid BIGINT PRIMARY KEY)");
  auto [r, err] = conn->ExecuteBatchSQL({"  insert into batch values (1),(2)\r\n", " \r\n\t ", ""});
  ASSERT_TRUE(err.ok()) << err.message();
  // One statement inserted two rows; the blank and empty texts are skipped, since the server would
  // reject an empty statement.
  EXPECT_EQ(r.rows, 2);

  auto [r2, err2] = conn->ExecuteBatchSQL(
      {"insert into batch values (3)", "\tinsert into batch values (1) \n", "insert into batch values (4)"});
  EXPECT_EQ(DbErrorNumber(err2), 1062) << err2.message();
  // The total is -1 after a failure, even though the first text did insert a row. The failed text
  // comes back trimmed, and the third was never run, so the count below is 1, 2 and 3.
  EXPECT_EQ(r2.rows, -1);
  EXPECT_EQ(r2.failed_sql, "insert into batch values (1)");
  auto [n, err3] = conn->GetFirstVal("select count(*) from batch");
  EXPECT_EQ(n->AsInt64(), 3);  // the statement before the failure stays done
}

TEST_F(DbConnTest, AFetchThatBreaksOffIsAnError) {
  auto conn = Connect();
  MustExec(*conn, "CREATE TABLE main_rows (fid BIGINT PRIMARY KEY)");
  MustExec(*conn, "CREATE TABLE sub_rows (fid BIGINT, fval INT)");
  MustExec(*conn, "insert into main_rows values (1),(2),(3),(4)");
  // Rows 1 to 3 are fine; row 4's subquery yields two rows, so the server
  // stops the result with an error after sending the first rows.
  MustExec(*conn, "insert into sub_rows values (1,10),(2,20),(3,30),(4,40),(4,41)");
  const char* sql =
      "select m.fid, (select s.fval from sub_rows s where s.fid=m.fid) as v from main_rows m order by m.fid";
  auto [rows, err] = conn->GetRowList(sql);
  EXPECT_EQ(DbErrorNumber(err), 1242) << err.message();
  // The rows that arrived before the error are dropped, so a caller cannot take a partial result
  // for a full one.
  EXPECT_TRUE(rows.empty());
  // The same break with a bound argument goes through the other form of result, which must report
  // the late error as well.
  auto [rows2, err2] = conn->GetRowListWithColumns(
      "select m.fid, (select s.fval from sub_rows s where s.fid=m.fid) "
      "from main_rows m where m.fid > ? order by m.fid",
      {int64_t{0}});
  EXPECT_EQ(DbErrorNumber(err2), 1242) << err2.message();
  EXPECT_TRUE(rows2.rows.empty());
  EXPECT_TRUE(conn->lastOperaErr());
}

TEST_F(DbConnTest, WrongPasswordFailsAtTheFirstStatement) {
  std::string cs = testing::MysqlConnString(database_);
  std::string wrong = "wrong-" + testing::MysqlPassword();
  // The wrong password contains the real one, so the search for it in the messages below looks for
  // the longer text that was actually used.
  cs.replace(cs.find(testing::MysqlPassword()), testing::MysqlPassword().size(), wrong);
  auto [conn, err] = DBConn::Open("mysql", cs);
  ASSERT_TRUE(err.ok()) << "opening makes no connection yet: " << err.message();
  auto [n, err2] = conn->ExecSql("select 1");
  EXPECT_EQ(DbErrorNumber(err2), 1045) << err2.message();
  EXPECT_EQ(err2.message().find(wrong), std::string::npos);
  // The server was reached and answered 1045, access denied. IsDBError stands for a server that
  // cannot be reached or was lost, so it is false here.
  EXPECT_FALSE(IsDBError(err2));

  auto [bad_driver, err3] = DBConn::Open("postgres", cs);
  EXPECT_FALSE(err3.ok());
  EXPECT_EQ(err3.message().find(wrong), std::string::npos);
}

TEST_F(DbConnTest, OpenRefusesUnsafeCharsetsAndMistypedStringsWithoutThePassword) {
  // Doubling "\\" and "'" in literals is unsafe where a character may end in
  // the byte of "\\": such charsets are refused before anything connects.
  for (const char* charset : {"gbk", "big5", "sjis"}) {
    auto [conn, err] = DBConn::Open("mysql", testing::MysqlConnString(database_, std::string("charset=") + charset));
    EXPECT_EQ(err.message(), "invalid DSN: charset not supported (use utf8mb4, utf8, latin1, ascii or binary)");
  }
  for (const char* charset : {"utf8mb4", "latin1", "binary"}) {
    auto conn = Connect(std::string("charset=") + charset);
    ASSERT_NE(conn, nullptr);
    auto [n, err] = conn->ExecSql("select 1");
    EXPECT_TRUE(err.ok()) << charset << ": " << err.message();
  }
  // The "@" after the password mistyped: nothing of the string is quoted.
  std::string cs = testing::MysqlConnString(database_);
  std::string typo = cs;
  // Without the "@" the parser cannot tell where the credentials end, so a message that quoted any
  // part of the string could show the password.
  typo[typo.find('@')] = '#';
  auto [conn, err] = DBConn::Open("mysql", typo);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message().find(testing::MysqlPassword()), std::string::npos) << err.message();
}

TEST_F(DbConnTest, AnUnreachableServerIsADbErrorAndCreatesNothing) {
  // Nothing listens on loopback port 1: the connect is refused.
  auto [conn, err] = DBConn::Open("mysql", "u:p@tcp(127.0.0.1:1)/x?timeout=2s");
  ASSERT_TRUE(err.ok());
  std::vector<std::string> run;
  conn->OnExecSQLFunc = [&run](std::string& sql, std::span<const AnyValue>) { run.push_back(sql); };
  auto [failed, err2] = conn->CheckCreateTable2("t", "CREATE TABLE $rep_table$ (a INT)");
  EXPECT_TRUE(IsDBError(err2)) << err2.message();
  // The probe failed for a reason other than a missing table, so no statement of the text was
  // tried and there is none to name.
  EXPECT_EQ(failed, "");
  EXPECT_EQ(run.size(), 1u);  // the probe only
}

// A server that takes the connection and never greets it (halted, or in
// its stop) fails the connect at the connect bound, not at the statement
// bound of ten minutes.
TEST_F(DbConnTest, AServerThatNeverGreetsFailsTheConnectWithinItsBound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Closes the listener on every way out, including a failed ASSERT, which returns from the
  // function. The later locals are destroyed first, so the connection is gone before its listener.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{listener};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the system takes connects; nobody answers them
  // The address was bound with port 0, which lets the system pick a free port; this call reads
  // back which one it chose.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto [conn, err] = DBConn::Open("mysql", Sprintf("u:p@tcp(127.0.0.1:%d)/x", ntohs(addr.sin_port)));
  ASSERT_TRUE(err.ok()) << err.message();
  auto ended = std::async(std::launch::async, [&conn = conn] { return conn->GetFirstVal("SELECT 1").err; });
  // Three times the bound leaves room for a slow machine and is still far below the ten minutes of
  // the statement bound. The future's destructor waits for its thread, so returning with the
  // connect still pending would hang the test; hence the close before FAIL. The exchange leaves -1
  // behind, so that Closer does not close the same number twice.
  if (ended.wait_for(kDbConnectBound * 3) != std::future_status::ready) {
    ::close(std::exchange(closer.fd, -1));  // the pending connect is reset, so the wait ends
    FAIL() << "still waiting for the greeting";
  }
  Error failed = ended.get();
  EXPECT_TRUE(IsDBError(failed)) << failed.message();
}

TEST_F(DbConnTest, ALostConnectionIsADbErrorAndTheNextStatementDialsAnew) {
  auto conn = Connect();
  auto admin = Connect();
  auto [id, err] = conn->GetFirstVal("select connection_id()");
  ASSERT_TRUE(err.ok()) << err.message();
  auto [n, kill_err] = admin->ExecSql("KILL ?", {id->AsInt64()});
  ASSERT_TRUE(kill_err.ok()) << kill_err.message();

  auto [v, lost] = conn->GetFirstVal("select 1");
  // The statement that meets the dead connection reports the loss and is not silently repeated.
  // Only the next one dials, and its different connection id proves a new session.
  EXPECT_TRUE(IsDBError(lost)) << lost.message();
  auto [v2, err2] = conn->GetFirstVal("select connection_id()");
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_NE(v2->AsInt64(), id->AsInt64());
}

// A statement that waits for a lock another session holds, on a thread of
// its own: its error once it ends.
class LockWaiter {
 public:
  LockWaiter(DBConn& conn, std::string sql, bool kept)
      : thread_([this, &conn, sql = std::move(sql), kept] {
          // The keep object is made inside the thread because it covers the statements of the
          // thread that holds it. It lives until the lambda ends, and so past the statement.
          std::optional<KeepStatementsAtStop> keep;
          if (kept) keep.emplace();
          // The statement runs before the mutex is taken; otherwise Ended could not get the lock
          // and its bound would mean nothing.
          Error err = conn.GetFirstVal(sql).err;
          std::lock_guard lock(mu_);
          err_ = err;
          done_ = true;
          cv_.notify_all();
        }) {}
  // Joining waits for the statement itself, so whoever holds the table lock must release it before
  // this object goes out of scope.
  ~LockWaiter() { thread_.join(); }
  // The statement's error, or nullopt while it still runs after the bound.
  std::optional<Error> Ended(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    // The predicate covers a statement that finished before the wait began, whose notification
    // would otherwise be missed, as well as spurious wake-ups.
    if (!cv_.wait_for(lock, bound, [this] { return done_; })) return std::nullopt;
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::thread thread_;  // last: it runs once the members above exist
};

// The service's sessions wait for a lock at most the configured bound (50 s
// unless set), not the server's year for a table lock.
TEST_F(DbConnTest, LockWaitsEndAtTheSessionsBound) {
  auto fresh = Connect();
  EXPECT_EQ(testing::Cell(*fresh, "SELECT @@SESSION.lock_wait_timeout"), "50");
  EXPECT_EQ(testing::Cell(*fresh, "SELECT @@SESSION.innodb_lock_wait_timeout"), "50");

  auto holder = Connect();
  MustExec(*holder, "CREATE TABLE k (n int)");
  MustExec(*holder, "LOCK TABLES k WRITE");
  // The bound is process-wide and reaches a session when it connects. The query of the waiter's
  // setting forces that connect while the value is 1 s; only then may the default be restored,
  // which later tests rely on.
  ConfigDbLockWait(kSecond);
  auto waiter = Connect();
  EXPECT_EQ(testing::Cell(*waiter, "SELECT @@SESSION.lock_wait_timeout"), "1");  // connects
  ConfigDbLockWait(kDefaultDbLockWait);
  std::optional<Error> ended;
  {
    LockWaiter wait(*waiter, "SELECT COUNT(*) FROM k", false);
    // Thirty seconds lies between the 1 s set here and the 50 s default, so an end in time shows
    // that the session used its own bound. 1205 below is the server's lock wait time-out.
    ended = wait.Ended(std::chrono::seconds(30));
    MustExec(*holder, "UNLOCK TABLES");
  }
  ASSERT_TRUE(ended.has_value()) << "still waiting for the table lock";
  EXPECT_EQ(DbErrorNumber(*ended), 1205) << ended->message();
}

// A table behind another session's lock is waited for once: the probe's
// lock wait time-out is the answer, and no CREATE waits for the lock again.
TEST_F(DbConnTest, CheckCreateTableMakesNothingWhenItsProbeFailsOtherwise) {
  auto holder = Connect();
  MustExec(*holder, "CREATE TABLE k (n int)");
  MustExec(*holder, "LOCK TABLES k WRITE");
  ConfigDbLockWait(kSecond);
  auto conn = Connect();
  EXPECT_EQ(testing::Cell(*conn, "SELECT @@SESSION.lock_wait_timeout"), "1");  // connects
  ConfigDbLockWait(kDefaultDbLockWait);
  std::vector<std::string> run;
  conn->OnExecSQLFunc = [&run](std::string& sql, std::span<const AnyValue>) { run.push_back(sql); };
  auto [failed, err] = conn->CheckCreateTable2("k", "CREATE TABLE IF NOT EXISTS $rep_table$ (n int)");
  // The lock is released before any check, so the holder no longer blocks the table whatever the
  // checks find.
  MustExec(*holder, "UNLOCK TABLES");
  EXPECT_EQ(DbErrorNumber(err), 1205) << err.message();
  EXPECT_EQ(failed, "");
  EXPECT_EQ(run, (std::vector<std::string>{"select 1 from k where 1=0"}));
}

// At the end of the process the statements that wait are ended, but those of
// the threads that keep theirs.
TEST_F(DbConnTest, EndRunningStatementsEndsAllButTheKeptOnes) {
  auto holder = Connect();
  MustExec(*holder, "CREATE TABLE k (n int)");
  MustExec(*holder, "LOCK TABLES k WRITE");
  auto plain = Connect();
  auto kept = Connect();
  std::optional<Error> plain_end;
  std::optional<Error> kept_end;
  {
    LockWaiter plain_wait(*plain, "SELECT COUNT(*) FROM k", false);
    // The "+ 1" tells the two statements apart while both still begin and end as the pattern below
    // demands. The polling query does not count itself, since its own text ends in a quote and not
    // in k.
    LockWaiter kept_wait(*kept, "SELECT COUNT(*) + 1 FROM k", true);
    auto admin = Connect();
    const std::string waiting =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE 'SELECT COUNT(*)%k'";
    (void)testing::AwaitTrueWithin(  // both waiting, or the checks below say what went wrong
        std::chrono::seconds(30), [&] { return testing::Cell(*admin, waiting) == "2"; }, std::chrono::milliseconds(10));
    // The result is the number of statements ended: the plain one, but not the kept one.
    EXPECT_EQ(EndRunningStatements(kSecond * 5), 1);
    plain_end = plain_wait.Ended(std::chrono::seconds(30));
    // A kept statement should still be waiting, so this normally yields nothing after a second.
    // Had it been ended, its error would be held here and fail the last check. After the unlock
    // the second call fetches its real end.
    kept_end = kept_wait.Ended(std::chrono::seconds(1));
    MustExec(*holder, "UNLOCK TABLES");
    if (!kept_end) kept_end = kept_wait.Ended(std::chrono::seconds(30));
  }
  ASSERT_TRUE(plain_end.has_value());
  EXPECT_EQ(DbErrorNumber(*plain_end), 1317) << plain_end->message();  // ER_QUERY_INTERRUPTED
  ASSERT_TRUE(kept_end.has_value());
  EXPECT_TRUE(kept_end->ok()) << kept_end->message();
}

TEST_F(DbConnTest, PlaceholderCountMustMatch) {
  auto conn = Connect();
  // Two placeholders with one argument are refused with a message that gives both counts.
  auto [n, err] = conn->ExecSql("select ?, ?", {int64_t{1}});
  EXPECT_EQ(err.message(), "sql: expected 2 arguments, got 1");
}

// The text is cut at the first colon, because what follows may quote stored values, such as the
// 'secret' of the duplicate entry. A text without a colon is returned whole.
TEST(DbErrorCodeTextTest, KeepsTheNumberAndStateOfAServerError) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Error 1366 (22007): Incorrect string value: '\\xFFLeakP...' for column `FPass`", "Error 1366 (22007)"},
      {"Error 1062 (23000): Duplicate entry 'secret' for key 'PRIMARY'", "Error 1062 (23000)"},
      {"Error 2013 (HY000): Lost connection to server", "Error 2013 (HY000)"},
      {"sql: the server answered fewer statements than were sent", "sql"},
      {"no colon here", "no colon here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DbErrorCodeText(Error(c.text)), c.want) << c.text;
}

TEST(SqlValueTest, TextAndIntegerForms) {
  struct Case {
    AnyValue value;
    std::string text;
    int64_t integer;
  };
  // A single byte 1 or 0 is a BIT cell and reads as true or false, whereas the character "1" is
  // the number 1. The whole text must be an integer: "12a", " 12" and 2.5 give the fallback, while
  // "+7" gives 7. A time counts in nanoseconds, so 2 s and 5 ns make 2000000005.
  const Case cases[] = {
      {AnyValue(), "def", -1},
      {Bytes{std::string(1, '\1')}, "true", -1},
      {Bytes{std::string(1, '\0')}, "false", -1},
      {Bytes{"1"}, "1", 1},
      {Bytes{"-12"}, "-12", -12},
      {Bytes{"12a"}, "12a", -1},
      {Bytes{" 12"}, " 12", -1},
      {"+7", "+7", 7},
      {int64_t{5}, "5", 5},
      {int32_t{-5}, "-5", -5},
      {uint64_t{9}, "9", 9},
      {2.5, "2.5", -1},
      {Time::FromUnix(2, 5), Time::FromUnix(2, 5).String(), 2000000005},
  };
  for (const Case& c : cases) {
    SqlValue v{c.value};
    EXPECT_EQ(v.AsString("def"), c.text) << c.value.TypeName();
    EXPECT_EQ(v.AsInt64(-1), c.integer) << c.value.TypeName() << " " << c.text;
  }
  EXPECT_EQ(SqlValue{Bytes{"ab"}}.AsBytes(), "ab");
  // AsBytes takes no fallback, so NULL and an empty value look alike through it; a number gives
  // its decimal text.
  EXPECT_EQ(SqlValue{AnyValue()}.AsBytes(), "");
  EXPECT_EQ(SqlValue{int64_t{7}}.AsBytes(), "7");
}

}  // namespace
}  // namespace gnss
