/*
 * Caps how many connections may be open at once with one BlockCounter that DBConn consults when it
 * opens and closes. A token belongs to the opening thread, so the first test gives each of its
 * forty holders its own thread, while the second opens twice on one thread. UseCnt and WaitCnt
 * show when tokens are taken, awaited and returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "data/db_conn.h"
#include "foundation/block_counter.h"
#include "support/mysql_fixture.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

class DbConnLimitTest : public testing::MysqlTest {
 protected:
  void TearDown() override {
    // The counter was a local of the test body and is gone by now, so the pointer is cleared
    // before the base clean-up runs.
    ConfigDBConnBlock(nullptr);
    MysqlTest::TearDown();
  }

  // A connection opened on a thread of its own, which then ends.
  std::unique_ptr<DBConn> OpenOnOwnThread() {
    std::unique_ptr<DBConn> conn;
    std::thread([&] { conn = Connect(); }).join();
    return conn;
  }
};

TEST_F(DbConnLimitTest, TheFortyFirstOpenerWaitsUntilOneCloses) {
  BlockCounter block(40);
  ConfigDBConnBlock(&block);
  std::vector<std::unique_ptr<DBConn>> open;
  for (int i = 0; i < 40; ++i) open.push_back(OpenOnOwnThread());
  EXPECT_EQ(block.UseCnt(), 40);
  auto [v, err] = open[7]->GetFirstVal("select 7");
  ASSERT_TRUE(err.ok()) << err.message();
  // The holder's last SQL is listed beside it, its literals masked.
  EXPECT_NE(block.String().find("]:select ***"), std::string::npos);

  std::atomic<bool> opened{false};
  auto late = std::async(std::launch::async, [&] {
    auto conn = Connect();
    opened = true;
    auto [one, e] = conn->GetFirstVal("select 1");
    return e.ok() && one && one->AsInt64() == 1;
  });
  // A waiter count of 1 proves that the late opener is blocked inside Connect and not merely slow
  // to start, which gives the next check its meaning.
  ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return block.WaitCnt() == 1; }));
  EXPECT_FALSE(opened);

  EXPECT_TRUE(open[3]->Close().ok());
  EXPECT_TRUE(late.get());
  EXPECT_TRUE(opened);
  open.clear();
  EXPECT_EQ(block.UseCnt(), 0);
}

TEST_F(DbConnLimitTest, AHolderOpeningASecondConnectionSharesItsToken) {
  BlockCounter block(1);
  ConfigDBConnBlock(&block);
  auto first = Connect();
  auto second = Connect();  // would wait for ever on a token of its own
  EXPECT_EQ(block.UseCnt(), 1);
  auto [v, err] = second->GetFirstVal("select 2");
  EXPECT_TRUE(err.ok()) << err.message();
  // The shared token goes back only with the last of the two connections, so the count stays 1
  // here.
  first.reset();  // destroying closes
  EXPECT_EQ(block.UseCnt(), 1);
  EXPECT_TRUE(second->Close().ok());
  EXPECT_EQ(block.UseCnt(), 0);
}

}  // namespace
}  // namespace gnss
