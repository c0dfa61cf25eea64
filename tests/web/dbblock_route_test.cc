/*
 * Checks the /debug/dbblock page, which lists the database write queues and then the counter of
 * connections in use. One test starts the queues, registers the route on the default mux and
 * compares the whole page; one wraps the handler directly, with and without an internal key; one
 * runs against MySQL and reads the page while a statement is blocked. The BlockCounter is the
 * shared state: the connections report to it once ConfigDBConnBlock has its address, and the page
 * prints from it.
 */
#include "web/dbblock_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "foundation/block_counter.h"
#include "http/route_table.h"
#include "support/mysql_fixture.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"
#include "web/db_write_queues.h"

namespace gnss {
namespace {

// The whole body is compared, so the order of the queues, the labels and each "\r\n" are part of
// what is checked. The expected text holds zeros for waiting entries and for the pop and push
// marks.
TEST(DebugDBBlock, TheSixQueuesAndTheConnectionLimitRightAfterStart) {
  StartDBQueue();
  BlockCounter block(40);
  ASSERT_FALSE(RegisterHttpDebugDBBlock(block));
  testing::TestServer server(DefaultServeMux().AsHandler());
  // Five of the six queues print this same text. Only logsDbExecQueue adds "pop" and "push", so
  // its line is spelled out.
  const std::string idle = R"({"max_size":8192,"remain":0,"worknum":1})";
  const std::string want =
      "(基线信息)mainDbQueue:" + idle + "\r\n" + "logDbQueue:" + idle + "\r\n" + "(基站信息)zevirivDbQueue:" + idle +
      "\r\n" + "mainDbExecQueue:" + idle + "\r\n" +
      R"(logsDbExecQueue:{"max_size":8192,"remain":0,"worknum":1,"pop":"0(s) 0","push":"0(s) 0"})" + "\r\n" +
      "zevirivDbExecQueue:" + idle + "\r\n" + "\r\n\r\n" + "DBConnBlock\r\n" + "max:40, block cnt:0\r\n";
  for (const char* method : {"GET", "POST"}) {
    testing::HttpReply r = testing::RawRequest(server.port(), method, "/debug/dbblock");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  }
}

// The page shows statements and call stacks: with an internal key set only a
// request carrying it gets the page, the others the empty response; without
// one, anyone.
TEST(DebugDBBlock, WithAnInternalKeyOnlyARequestCarryingItGetsThePage) {
  BlockCounter block(7);
  testing::TestServer keyed(DebugDBBlockHandler(block, "dbblock-key"));
  testing::TestServer open(DebugDBBlockHandler(block, ""));
  struct Case {
    std::string name;
    const testing::TestServer* server;
    std::string method, target, body;
    bool shown;
  };
  // The wrong keys are near misses: "dbblock-kez" has the right length and differs in its last
  // letter, "dbblock" is only the beginning of the key. A comparison that stops early would let
  // one of them through.
  const Case cases[] = {
      {"no key", &keyed, "GET", "/debug/dbblock", "", false},
      {"another key", &keyed, "GET", "/debug/dbblock?internal-key=dbblock-kez", "", false},
      {"a prefix of the key", &keyed, "GET", "/debug/dbblock?internal-key=dbblock", "", false},
      {"an empty key", &keyed, "POST", "/debug/dbblock", R"({"internal-key":""})", false},
      {"the key in the query", &keyed, "GET", "/debug/dbblock?internal-key=dbblock-key", "", true},
      {"the key in the body", &keyed, "POST", "/debug/dbblock", R"({"internal-key":"dbblock-key"})", true},
      {"no key set", &open, "GET", "/debug/dbblock", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpReply r = testing::RawRequest(c.server->port(), c.method, c.target, testing::kJsonContentType, c.body);
    // A refused request gets 200 as well, so the empty body is the only sign of the refusal.
    EXPECT_EQ(r.status, 200);
    if (c.shown) {
      EXPECT_TRUE(r.body.starts_with("(基线信息)mainDbQueue:")) << r.body;
      EXPECT_TRUE(r.body.ends_with("DBConnBlock\r\nmax:7, block cnt:0\r\n")) << r.body;
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

// A statement that waits on a row lock holds its connection token and is
// listed on the page: with no value of the row in it.
class DebugDBBlockHoldersTest : public testing::MysqlTest {
 protected:
  // The counter is a local of the test body and is gone by now, so the pointer to it is cleared
  // before the base class tears down.
  void TearDown() override {
    ConfigDBConnBlock(nullptr);
    MysqlTest::TearDown();
  }
};

TEST_F(DebugDBBlockHoldersTest, AStatementWaitingOnARowLockShowsNoLiteral) {
  BlockCounter block(40);
  ConfigDBConnBlock(&block);
  std::unique_ptr<DBConn> holder;
  std::thread([&] { holder = Connect(); }).join();
  MustExec(*holder, "CREATE TABLE accounts (fid INT PRIMARY KEY, fpass VARCHAR(64), fnote VARCHAR(64))");
  MustExec(*holder, "INSERT INTO accounts VALUES (424242, 'old', 'n')");
  ASSERT_TRUE(holder->BeginTrans().ok());
  // FOR UPDATE inside the open transaction keeps the row locked until the rollback below; the
  // waiter's UPDATE of the same row has to block on it.
  MustExec(*holder, "SELECT fid FROM accounts WHERE fid = 424242 FOR UPDATE");

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    auto conn = Connect();
    // 20 seconds is longer than the 10 seconds the test waits for the page's entry, so the UPDATE
    // does not time out first.
    MustExec(*conn, "SET SESSION innodb_lock_wait_timeout = 20");
    auto [rows, err] = conn->ExecSql("UPDATE accounts SET fnote = 'hunter2-note' WHERE fid = 424242");
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(conn->Close().ok());
    done = true;
  });
  testing::TestServer server([&](ResponseWriter& w, HttpRequest& r) { OnHttpDebugDBBlock(w, r, block); });
  // From here to the join the checks are EXPECT, not ASSERT: an early return would destroy a
  // joinable thread, which ends the process.
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(10),
                                       [&] { return block.String().find("UPDATE accounts") != std::string::npos; }));
  std::string page = testing::RawRequest(server.port(), "GET", "/debug/dbblock").body;
  EXPECT_NE(page.find("UPDATE accounts SET fnote = *** WHERE fid = ***"), std::string::npos) << page;
  EXPECT_EQ(page.find("hunter2"), std::string::npos) << page;
  EXPECT_EQ(page.find("424242"), std::string::npos) << page;
  // Still false, which proves that the page was read while the UPDATE was waiting.
  EXPECT_FALSE(done.load());
  // The rollback must come before the join, as it releases the row that the waiter needs to
  // finish.
  EXPECT_TRUE(holder->RollBack().ok());
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(holder->Close().ok());
}

}  // namespace
}  // namespace gnss
