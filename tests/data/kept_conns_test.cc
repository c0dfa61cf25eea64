#include "data/kept_conns.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data/data_source.h"
#include "support/mysql_fixture.h"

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
  // Overlapping lookups leave the most kept idle.
  std::vector<std::thread> lookups;
  for (int i = 0; i < 4; ++i) {
    lookups.emplace_back([&] {
      KeptRead read = FirstRowOnKeptConn(source_, "SELECT SLEEP(0.3)", {});
      EXPECT_FALSE(read.open_err) << read.open_err.message();
      EXPECT_FALSE(read.err) << read.err.message();
    });
  }
  for (auto& t : lookups) t.join();
  std::unique_ptr<DBConn> admin = Connect();
  ASSERT_NE(admin, nullptr);
  const std::string kept_count =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + database_ + "' AND ID <> CONNECTION_ID()";
  ASSERT_EQ(testing::Cell(*admin, kept_count), std::to_string(kKeptIdlePerSource));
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

}  // namespace
}  // namespace gnss
