// Test access to the MariaDB server that scripts/test.sh starts: connection
// strings for it, and a fixture that gives each test a database of its own
// (dropped afterwards) so that parallel test processes never collide.
// Tests skip when GNSS_TEST_MYSQL_PORT is unset (outside scripts/test.sh).
#pragma once

#include <gtest/gtest.h>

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

// The first cell of the statement's first row as text: "<null>" for NULL,
// "<none>" for no row, "<error " + message + ">" when the statement fails.
std::string FirstCellText(DBConn& conn, const std::string& sql);

class MysqlTest : public ::testing::Test {
 protected:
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
  // FirstCellText on a new connection ("<no connection>" without one).
  std::string Cell(const std::string& sql);

  std::string database_;
};

}  // namespace gnss::testing
