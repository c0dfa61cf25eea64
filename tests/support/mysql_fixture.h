// Test access to the MariaDB server that scripts/test.sh starts: connection
// strings for it, and a fixture that gives each test a database of its own
// (dropped afterwards) so that parallel test processes never collide.
// Tests skip when GNSS_TEST_MYSQL_PORT is unset (outside scripts/test.sh).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "data/db_conn.h"

namespace gnss::testing {

// The environment variable's value; `def` when it is unset.
std::string TestEnv(const char* name, const char* def = "");

// True when the environment names a test server.
bool MysqlConfigured();
// "user:password@tcp(host:port)/database?params" for the test server.
std::string MysqlConnString(std::string_view database, std::string_view params = "");
// The test user's password (to check that it never shows in a text).
std::string MysqlPassword();

// The users subsystem's tables: scripts/users-schema.sql of the checkout.
std::string UsersSchemaFile();
// The station network's tables: scripts/station-schema.sql of the checkout.
std::string StationSchemaFile();

// Runs the statements of an SQL file (each ending in ";" at a line's end;
// lines starting with "--" skipped) on the connection, in order; the first
// failure (or an unreadable file) is the error.
Error ExecSqlFile(DBConn& conn, const std::string& path);

// The first cell of the statement's first row (the arguments bound to its
// "?"s) as text: "<null>" for NULL, "<none>" for no row, "<error " +
// message + ">" when the statement fails. No stored value of the tests
// starts with "<", so a comparison with one fails and says why, while a wait
// may poll through a server that is away.
std::string Cell(DBConn& conn, std::string_view sql, std::initializer_list<AnyValue> args = {});
// Cell read as a whole number: -1 for any other text (no row, NULL, failure).
int64_t CellNumber(DBConn& conn, std::string_view sql);
// Cell on a new connection to the database of the test server, closed
// afterwards ("<no connection>", and the test failed, without one).
std::string CellOnNewConnection(std::string_view database, std::string_view sql);

// Whether MysqlTest's SetUp opens conn_ too.
enum class TestConnection { kNone, kOpen };

class MysqlTest : public ::testing::Test {
 protected:
  MysqlTest() = default;
  // kOpen: SetUp opens conn_ on the test's database (the test fails without
  // it) and TearDown closes it before the database is dropped.
  explicit MysqlTest(TestConnection connection) : connection_(connection) {}

  void SetUp() override;
  void TearDown() override;

  // A new connection to this test's database; fails the test when it cannot
  // be opened.
  std::unique_ptr<DBConn> Connect(std::string_view params = "");
  // Runs a statement and fails the test on error.
  void MustExec(DBConn& conn, std::string_view sql);
  // Runs the statements of an SQL file (each ends a line with ";"; lines
  // starting with "--" are skipped) and fails the test at the first error.
  void MustExecFile(DBConn& conn, const std::string& path);
  // Cell on a new connection to this test's database. Inside the fixture
  // the one of a connection is testing::Cell: this one hides it.
  std::string Cell(const std::string& sql);

  std::string database_;
  // With TestConnection::kOpen, from SetUp to TearDown.
  std::unique_ptr<DBConn> conn_;

 private:
  TestConnection connection_ = TestConnection::kNone;
};

}  // namespace gnss::testing
