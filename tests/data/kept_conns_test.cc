#include "data/kept_conns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "data/data_source.h"
#include "data/db_driver.h"
#include "support/mysql_fixture.h"
#include "support/private_mysql.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

// Kept connections of a data source on this test's database.
class KeptConnsTest : public testing::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = "kept-" + database_;
    ASSERT_TRUE(ConfigDatasourceAll(source_, testing::MysqlConnString(database_), "mysql", "", "", ""));
  }
  void TearDown() override {
    if (!source_.empty()) RemoveDatasource(source_);
    MysqlTest::TearDown();
  }

  std::string source_;
};

// After a server restart every kept connection is closed, not only the
// first one taken: the lookup's fresh try must not land on another of them.
TEST_F(KeptConnsTest, ALookupAfterTheServerClosedEveryKeptConnectionSucceeds) {
  std::unique_ptr<DBConn> admin = Connect();
  ASSERT_NE(admin, nullptr);
  const std::string others =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + database_ + "' AND ID <> CONNECTION_ID()";
  // Four lookups at once leave the most kept idle. They wait on a table
  // this connection holds until all four are connected, so they overlap
  // however slowly their threads start.
  MustExec(*admin, "CREATE TABLE gate (n INT)");
  MustExec(*admin, "LOCK TABLES gate WRITE");
  std::vector<std::unique_ptr<testing::JoinedThread>> lookups;
  for (int i = 0; i < 4; ++i) {
    lookups.push_back(std::make_unique<testing::JoinedThread>(
        [&] {
          KeptRead read = FirstRowOnKeptConn(source_, "SELECT COUNT(*) FROM gate", {});
          EXPECT_FALSE(read.open_err) << read.open_err.message();
          EXPECT_FALSE(read.err) << read.err.message();
        },
        [&] { (void)admin->ExecSql("UNLOCK TABLES"); }));
  }
  EXPECT_TRUE(testing::AwaitTrue([&] { return testing::Cell(*admin, others) == "4"; }));
  lookups.clear();
  // The two closed ones leave the list when the server has ended them, a
  // moment after the client let go.
  ASSERT_TRUE(testing::AwaitTrue([&] { return testing::Cell(*admin, others) == std::to_string(kKeptIdlePerSource); }))
      << testing::Cell(*admin, others);
  auto [ids, err] = admin->GetRowList("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + database_ +
                                      "' AND ID <> CONNECTION_ID()");
  ASSERT_FALSE(err) << err.message();
  for (const auto& id : ids) MustExec(*admin, "KILL CONNECTION " + id[0].AsString(""));

  const AnyValue args[] = {AnyValue(7)};
  KeptRead read = FirstRowOnKeptConn(source_, "SELECT ? + 1", args);
  EXPECT_FALSE(read.open_err) << read.open_err.message();
  ASSERT_FALSE(read.err) << read.err.message();
  ASSERT_TRUE(read.row.has_value());
  EXPECT_EQ((*read.row)[0].AsString(""), "8");
}

// With the server halted, a lookup ends within one bound of the database
// wait, its fresh try included: once on a kept connection, whose read meets
// the bound, once on a new one, whose connect meets it. The fresh try once
// waited the bound again. A bound check: the margin is half a bound.
TEST(KeptConnsHalted, ALookupOfAHaltedServerEndsWithinOneBound) {
  if (!testing::MysqlConfigured()) GTEST_SKIP() << "no MariaDB test servers (scripts/test.sh starts them)";
  testing::PrivateMysql server;
  ASSERT_TRUE(server.started());
  const Duration bound = kSecond * 2;
  ConfigDbIoTimeout(bound);
  struct Restore {
    ~Restore() { ConfigDbIoTimeout(kDefaultDbIoTimeout); }
  } restore;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "a kept connection" : "a new connection");
    const std::string source = kept ? "halted-kept" : "halted-new";
    ASSERT_TRUE(ConfigDatasourceAll(source, server.ConnString(), "mysql", "", "", ""));
    if (kept) {
      KeptRead warm = FirstRowOnKeptConn(source, "SELECT 1", {});
      ASSERT_FALSE(warm.open_err || warm.err) << warm.open_err.message() << warm.err.message();
    }
    ASSERT_TRUE(server.Halt(true));
    const auto started = std::chrono::steady_clock::now();
    auto ended = std::async(std::launch::async, [&] { return FirstRowOnKeptConn(source, "SELECT 1", {}); });
    if (ended.wait_for(bound * 4) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for the halted server";
      EXPECT_TRUE(server.Halt(false));  // so that the lookup ends
    }
    KeptRead read = ended.get();
    const Duration waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(read.open_err || read.err);
    EXPECT_TRUE(IsServerGoneError(read.err) || IsServerGoneError(read.open_err))
        << read.err.message() << read.open_err.message();
    EXPECT_LT(waited, bound + bound / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                         << " ms";
    ASSERT_TRUE(server.Halt(false));
    // The server answers again: the next lookup dials it and is answered.
    KeptRead again = FirstRowOnKeptConn(source, "SELECT 2", {});
    EXPECT_FALSE(again.open_err || again.err) << again.open_err.message() << again.err.message();
    RemoveDatasource(source);
  }
}

}  // namespace
}  // namespace gnss
