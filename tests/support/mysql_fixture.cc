/*
 * Builds connection strings from environment variables and gives a test its own database on the
 * shared server. SetUp creates that database through a short-lived admin connection to the shared
 * one, and TearDown drops it the same way after closing conn_. The Cell helpers turn a query's
 * outcome, failures included, into text that a test can compare or poll.
 */
#include "support/mysql_fixture.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "foundation/format.h"

namespace gnss::testing {
namespace {

std::atomic<int> g_sequence{0};

}  // namespace

std::string TestEnv(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : def;
}

bool MysqlConfigured() {
  // A variable that is set but empty counts as unconfigured too, since TestEnv returns its empty
  // value.
  return !TestEnv("GNSS_TEST_MYSQL_PORT").empty();
}

std::string MysqlPassword() {
  return TestEnv("GNSS_TEST_MYSQL_PASSWORD");
}

std::string MysqlConnString(std::string_view database, std::string_view params) {
  std::string s = Sprintf("%s:%s@tcp(%s:%s)/%s", TestEnv("GNSS_TEST_MYSQL_USER", "root"), MysqlPassword(),
                          TestEnv("GNSS_TEST_MYSQL_HOST", "127.0.0.1"), TestEnv("GNSS_TEST_MYSQL_PORT"), database);
  if (!params.empty()) {
    s += '?';
    s += params;
  }
  return s;
}

Error ExecSqlFile(DBConn& conn, const std::string& path) {
  std::ifstream file(path);
  if (!file) return Error("cannot read " + path);
  std::string statement;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("--")) continue;
    // The newline stays so that a trailing "--" comment ends at its own line and does not swallow
    // the rest of a multi-line statement.
    statement += line + "\n";
    // Only a semicolon as the line's last character sends the text: a trailing space postpones it
    // to a later line, and "a; b;" on one line goes out as a single call.
    if (line.ends_with(";")) {
      auto [n, err] = conn.ExecSql(statement);
      if (err) return Error(path + ": " + err.message() + ": " + statement);
      statement.clear();
    }
  }
  return Error();
}

void MysqlTest::SetUp() {
  if (!MysqlConfigured()) {
    GTEST_SKIP() << "no MariaDB test server: GNSS_TEST_MYSQL_PORT is unset (scripts/test.sh starts one)";
  }
  // The process id separates parallel processes and the counter separates tests within one:
  // process 4711 makes t4711_0, then t4711_1.
  database_ = Sprintf("t%d_%d", static_cast<int64_t>(getpid()), g_sequence.fetch_add(1));
  auto [admin, err] = DBConn::Open("mysql", MysqlConnString(TestEnv("GNSS_TEST_MYSQL_DATABASE", "gnss_test")));
  ASSERT_TRUE(err.ok()) << err.message();
  auto [n, exec_err] = admin->ExecSql(Sprintf("CREATE DATABASE %s CHARACTER SET utf8mb4", database_));
  ASSERT_TRUE(exec_err.ok()) << exec_err.message();
  if (connection_ == TestConnection::kOpen) {
    conn_ = Connect();
    // Connect reports a failure without ending the test, so this check stops SetUp before a test
    // body could use a null conn_.
    ASSERT_NE(conn_, nullptr);
  }
}

void MysqlTest::TearDown() {
  if (conn_) {
    EXPECT_TRUE(conn_->Close().ok());
    conn_.reset();
  }
  // TearDown runs after a skipped SetUp as well; the name is still empty then and there is nothing
  // to drop.
  if (database_.empty()) return;
  auto [admin, err] = DBConn::Open("mysql", MysqlConnString(TestEnv("GNSS_TEST_MYSQL_DATABASE", "gnss_test")));
  ASSERT_TRUE(err.ok()) << err.message();
  auto [n, drop_err] = admin->ExecSql(Sprintf("DROP DATABASE IF EXISTS %s", database_));
  EXPECT_TRUE(drop_err.ok()) << drop_err.message();
}

std::unique_ptr<DBConn> MysqlTest::Connect(std::string_view params) {
  auto [conn, err] = DBConn::Open("mysql", MysqlConnString(database_, params));
  EXPECT_TRUE(err.ok()) << err.message();
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(conn);
}

void MysqlTest::MustExec(DBConn& conn, std::string_view sql) {
  auto [n, err] = conn.ExecSql(sql);
  ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
}

void MysqlTest::MustExecFile(DBConn& conn, const std::string& path) {
  Error err = ExecSqlFile(conn, path);
  ASSERT_TRUE(err.ok()) << err.message();
}

std::string UsersSchemaFile() {
  return std::string(GNSS_SOURCE_DIR) + "/scripts/users-schema.sql";
}

std::string StationSchemaFile() {
  return std::string(GNSS_SOURCE_DIR) + "/scripts/station-schema.sql";
}

std::string Cell(DBConn& conn, std::string_view sql, std::initializer_list<AnyValue> args) {
  auto [v, err] = conn.GetFirstVal(sql, args);
  if (err) return "<error " + err.message() + ">";
  return v ? v->AsString("<null>") : "<none>";
}

int64_t CellNumber(DBConn& conn, std::string_view sql) {
  const std::string text = Cell(conn, sql);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : -1;
}

std::string CellOnNewConnection(std::string_view database, std::string_view sql) {
  auto [conn, err] = DBConn::Open("mysql", MysqlConnString(database));
  if (err) {
    ADD_FAILURE() << "connection to " << database << ": " << err.message();
    return "<no connection>";
  }
  std::string text = Cell(*conn, sql);
  (void)conn->Close();  // a read
  return text;
}

std::string MysqlTest::Cell(const std::string& sql) {
  return CellOnNewConnection(database_, sql);
}

}  // namespace gnss::testing
