#include "web/db_write_queues.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "data/data_source.h"
#include "data/pass_marks.h"
#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "support/cut_relay.h"
#include "support/log_capture.h"
#include "support/mysql_fixture.h"
#include "support/pass_faults.h"
#include "support/private_mysql.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::AwaitTrue;
using testing::AwaitTrueWithin;
using testing::CapturedLog;
using testing::LogCapture;

// Waits for the condition, checking every 20 ms; false after the limit.
std::vector<CapturedLog::Line> LinesWith(const CapturedLog& log, const std::string& part) {
  std::vector<CapturedLog::Line> out;
  for (const auto& line : log.lines()) {
    if (line.message.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// SQL-text queues on a data source of the test database.
class SqlDrainTest : public testing::MysqlTest {
 protected:
  SqlDrainTest() : MysqlTest(testing::TestConnection::kOpen) {}
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ds_ = "drain-" + database_;
    ASSERT_TRUE(ConfigDatasourceAll(ds_, testing::MysqlConnString(database_), "mysql", "", "", ""));
    MustExec(*conn_, "CREATE TABLE t (n int NOT NULL PRIMARY KEY, cid bigint)");
  }
  void TearDown() override {
    RemoveDatasource(ds_);
    MysqlTest::TearDown();
  }
  std::unique_ptr<SqlTextQueue> NewQueue(int workers) {
    auto q = std::make_unique<SqlTextQueue>("test", ds_);
    q->ConfigWorkNum(1, workers);
    q->ConfigMaxQueueSize(kDBQueueMaxWaiting);
    q->ConfigIdleSleep(kMillisecond * 10);
    return q;
  }
  std::string ds_;
};

TEST_F(SqlDrainTest, OnePassRunsUpTo1024TextsOnOneConnection) {
  auto q = NewQueue(1);
  for (int i = 0; i < 2100; ++i) {
    ASSERT_TRUE(q->Push(Sprintf("INSERT INTO t (n, cid) VALUES (%d, CONNECTION_ID())", i)).ok());
  }
  q->Start();
  ASSERT_TRUE(AwaitTrue([&] { return testing::CellNumber(*conn_, "SELECT COUNT(*) FROM t") == 2100; }));
  auto [rows, err] = conn_->GetRowList("SELECT COUNT(*), MIN(n), MAX(n) FROM t GROUP BY cid ORDER BY MIN(n)");
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(rows.size(), 3u);
  // Each pass takes the next texts in queue order.
  const int64_t want[3][3] = {{1024, 0, 1023}, {1024, 1024, 2047}, {52, 2048, 2099}};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(rows[i][k].AsInt64(), want[i][k]) << i << "," << k;
  }
}

TEST_F(SqlDrainTest, AFailingTextIsLoggedMaskedAndThePassGoesOn) {
  LogCapture capture;
  auto q = NewQueue(1);
  ASSERT_TRUE(q->Push("INSERT INTO t (n, cid) VALUES (1, CONNECTION_ID())").ok());
  ASSERT_TRUE(q->Push("INSERT INTO no_table (fid, FPass) VALUES ('u1', 'hunter2')").ok());
  ASSERT_TRUE(q->Push("INSERT INTO t (n, cid) VALUES (1, 99)").ok());  // duplicate key
  ASSERT_TRUE(q->Push("UPDATE users SET fpass = 'hunter3' WHERE fid = 'u1' AND fbalance = 12345").ok());
  ASSERT_TRUE(q->Push("INSERT INTO t (n, cid) VALUES (2, CONNECTION_ID())").ok());
  q->Start();
  ASSERT_TRUE(AwaitTrue([&] { return testing::CellNumber(*conn_, "SELECT COUNT(*) FROM t") == 2; }));
  ASSERT_TRUE(AwaitTrue([&] { return LinesWith(capture.log(), "执行异常").size() == 3; }));
  // The texts after a failure ran in the same pass, on the same connection.
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(DISTINCT cid) FROM t"), 1);

  std::vector<CapturedLog::Line> failed = LinesWith(capture.log(), "执行异常");
  for (const auto& line : failed) {
    EXPECT_EQ(line.type, "SQL");
    EXPECT_EQ(line.message.find("hunter"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("12345"), std::string::npos) << line.message;
  }
  EXPECT_EQ(failed[0].message.substr(0, failed[0].message.find(")执行异常")),
            "SQL(INSERT INTO no_table (fid, FPass) VALUES (***, ***)");
  EXPECT_NE(failed[1].message.find("Duplicate entry '1'"), std::string::npos) << failed[1].message;
  EXPECT_EQ(failed[2].message.substr(0, failed[2].message.find(")执行异常")),
            "SQL(UPDATE users SET fpass = *** WHERE fid = *** AND fbalance = ***");
}

// The pass's transaction and another one lock two rows in opposite order;
// the server ends the pass's (the lighter) as the deadlock's victim. Every
// text of the pass runs again, each once, and none is reported refused.
TEST_F(SqlDrainTest, ADeadlockInAPassLosesNothingAndRunsNothingTwice) {
  LogCapture capture;
  auto q = NewQueue(1);  // outlives `other`: a failed check frees the pass's rows
  std::unique_ptr<DBConn> other = Connect();
  ASSERT_TRUE(testing::StartDeadlock(*conn_, *other));
  ASSERT_TRUE(q->Push("INSERT INTO t (n, cid) VALUES (1, 0)").ok());
  ASSERT_TRUE(q->Push(testing::kDeadlockFirst).ok());
  ASSERT_TRUE(q->Push("INSERT INTO t (n, cid) VALUES (2, 0)").ok());
  ASSERT_TRUE(q->Push(testing::kDeadlockSecond).ok());  // waits for the other transaction
  ASSERT_TRUE(q->Push("INSERT INTO t (n, cid) VALUES (3, 0)").ok());
  q->Start();
  ASSERT_TRUE(testing::CloseDeadlock(*conn_, *other, database_));
  EXPECT_TRUE(other->Close().ok());
  ASSERT_TRUE(AwaitTrue([&] { return q->Pending() == 0; }));
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT v FROM d WHERE n = 1"), 101);
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT v FROM d WHERE n = 2"), 101);
  EXPECT_NE(capture.log().Find("Deadlock").message, "");
  EXPECT_TRUE(LinesWith(capture.log(), "执行异常").empty());
}

// The queue's connection is killed three times in the middle of its pass:
// each time the whole pass runs again, so every text is in once.
TEST_F(SqlDrainTest, AConnectionKilledInAPassLosesNothingAndRunsNothingTwice) {
  MustExec(*conn_, "CREATE TABLE w (n int NOT NULL)");  // no key: a text run twice shows twice
  auto q = NewQueue(1);
  q->ConfigRetryWait(kMillisecond * 20, kMillisecond * 100);
  constexpr int kTexts = 300;
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_TRUE(q->Push(Sprintf("INSERT INTO w (n) SELECT %d FROM DUAL WHERE SLEEP(0.004) = 0", i)).ok());
  }
  q->Start();
  ASSERT_TRUE(testing::KillPassConnection(*conn_, database_, "SLEEP(0.004)", 3));
  ASSERT_TRUE(AwaitTrue([&] { return q->Pending() == 0; }));
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(*) FROM w"), kTexts);
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(DISTINCT n) FROM w"), kTexts);
}

// The queue's connection is cut (as the network cuts it: the server does not
// see it go) while its commit waits for the server's commit lock. Once the
// lock goes the server commits, and the pass runs again on a new
// connection; its mark makes the rerun find that commit, whether the commit
// came before the rerun or while the rerun waited for it. Every text is in
// once.
TEST_F(SqlDrainTest, APassWhoseCommitWasCutRunsAgainWithoutWritingAnythingTwice) {
  std::unique_ptr<DBConn> hold = Connect();
  for (bool rerun_waits : {false, true}) {
    SCOPED_TRACE(rerun_waits ? "the rerun waits for the commit" : "the commit comes before the rerun");
    MustExec(*conn_, "DROP TABLE IF EXISTS w");
    MustExec(*conn_, "CREATE TABLE w (n int NOT NULL)");  // no key: a text run twice shows twice
    testing::CutRelay relay(testing::TestEnv("GNSS_TEST_MYSQL_HOST", "127.0.0.1"),
                            std::stoi(testing::TestEnv("GNSS_TEST_MYSQL_PORT", "3306")));
    const std::string relayed = relay.Relayed(testing::MysqlConnString(database_));
    ASSERT_TRUE(relay.started() && !relayed.empty());
    const std::string ds = "cut-" + database_;
    ConfigDatasourceAll(ds, relayed, "mysql", "", "", "");
    auto q = std::make_unique<SqlTextQueue>("cut", ds);
    q->ConfigWorkNum(1, 1);
    q->ConfigIdleSleep(kMillisecond * 10);
    q->ConfigRetryWait(kMillisecond * 20, kMillisecond * 100);
    q->Start();
    // A first pass, before the commits are held: its DDL would wait too.
    ASSERT_TRUE(q->Push("INSERT INTO w (n) VALUES (-1)").ok());
    ASSERT_TRUE(AwaitTrue([&] { return q->Pending() == 0; }));

    MustExec(*hold, "BACKUP STAGE START");
    MustExec(*hold, "BACKUP STAGE BLOCK_COMMIT");
    constexpr int kTexts = 50;
    for (int i = 0; i < kTexts; ++i) ASSERT_TRUE(q->Push(Sprintf("INSERT INTO w (n) VALUES (%d)", i)).ok());
    ASSERT_TRUE(testing::CutHeldCommit(relay, *hold, *conn_, database_, rerun_waits));
    ASSERT_TRUE(AwaitTrue([&] { return q->Pending() == 0; }));
    EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(*) FROM w"), kTexts + 1);
    EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(DISTINCT n) FROM w"), kTexts + 1);
    q.reset();
    RemoveDatasource(ds);
  }
}

// The two session queues share their database's marks, and a report list
// pushes onto both at once, so their passes begin together: round after
// round, the texts and the work items of a list are pushed at the same
// instant. The passes never lock one another's marks: none is rolled back
// for a deadlock or a lock wait, and every row is in once.
TEST_F(SqlDrainTest, TwoQueuesPassingAtOnceNeverDeadlockOnTheirMarks) {
  LogCapture capture;
  MustExec(*conn_, "CREATE TABLE w (n int NOT NULL)");  // no key: a row written twice shows twice
  // As the service has them: up to four workers each.
  auto texts = NewQueue(4);
  texts->Start();
  DBQueueTask items;
  items.ConfigWorkNum(1, 4);
  items.StartDBExecQueueService(ds_);
  constexpr int kRounds = 300;
  constexpr int kReports = 4;  // of a request: a worker each may join the pass
  std::barrier both(2);
  std::thread item_pusher([&] {
    for (int r = 0; r < kRounds; ++r) {
      both.arrive_and_wait();
      for (int k = 0; k < kReports; ++k) {
        const std::string sql = Sprintf("INSERT INTO w (n) VALUES (%d)", -(r * kReports + k) - 1);
        auto item =
            std::make_shared<Db_exec_rec>([sql](DBConn& conn, const Db_exec_rec&) { return conn.ExecSql(sql).err; });
        item->Sql = sql;
        EXPECT_TRUE(items.PushDBExecQueue(item).ok());
      }
      both.arrive_and_wait();  // the round has ended
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    both.arrive_and_wait();
    for (int k = 0; k < kReports; ++k) {
      EXPECT_TRUE(texts->Push(Sprintf("INSERT INTO w (n) VALUES (%d)", r * kReports + k)).ok());
    }
    EXPECT_TRUE(AwaitTrue([&] { return texts->Pending() == 0 && items.Pending() == 0; }));
    both.arrive_and_wait();
  }
  item_pusher.join();
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(*) FROM w"), 2 * kRounds * kReports);
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(DISTINCT n) FROM w"), 2 * kRounds * kReports);
  EXPECT_EQ(capture.log().Find("Deadlock").message, "");
  EXPECT_EQ(capture.log().Find("Lock wait").message, "");
  EXPECT_TRUE(LinesWith(capture.log(), "逐条重做").empty());
  EXPECT_TRUE(LinesWith(capture.log(), "事务冲突").empty());
}

// The marks stay few: each pass's mark goes once the pass has committed,
// and a mark left behind for a day is swept.
TEST_F(SqlDrainTest, PassMarksStayFewAndOldOnesAreSwept) {
  MustExec(*conn_, std::string(ReplaceAll(kPassMarkTableTemplate, "$rep_table$", kPassMarkTable)));
  MustExec(*conn_, Sprintf("INSERT INTO %s (FPassID, FTime) VALUES ('left-behind', NOW() - INTERVAL 2 DAY), "
                           "('of-today', NOW())",
                           kPassMarkTable));
  auto q = NewQueue(1);
  q->Start();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(q->Push(Sprintf("INSERT INTO t (n) VALUES (%d)", i)).ok());
    ASSERT_TRUE(AwaitTrue([&] { return q->Pending() == 0; }));  // a pass each
  }
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(*) FROM t"), 20);
  EXPECT_EQ(
      testing::CellNumber(*conn_, Sprintf("SELECT COUNT(*) FROM %s WHERE FPassID = 'left-behind'", kPassMarkTable)), 0);
  // Only the one of another process, which may still need it.
  EXPECT_EQ(testing::Cell(*conn_, Sprintf("SELECT GROUP_CONCAT(FPassID) FROM %s", kPassMarkTable)), "of-today");
}

TEST_F(SqlDrainTest, AFullQueueRefusesAndLogsTheRefusal) {
  LogCapture capture;
  auto q = NewQueue(1);  // not started: nothing is taken
  for (int i = 0; i < kDBQueueMaxWaiting; ++i) ASSERT_TRUE(q->Push("SELECT 1").ok());
  Error err = q->Push("UPDATE u SET fpassword='x' WHERE id=7");
  EXPECT_EQ(err.message(), "队列超过堆积数量[8192]！");
  EXPECT_EQ(q->Count(), kDBQueueMaxWaiting);
  std::vector<CapturedLog::Line> refused = LinesWith(capture.log(), "队列超过堆积数量[8192]！");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].type, "SQL");
  EXPECT_NE(refused[0].message.find("UPDATE u SET fpassword=*** WHERE id=***"), std::string::npos)
      << refused[0].message;
  EXPECT_FALSE(q->Push(ArgList{AnyValue(5)}).ok());  // only texts
}

TEST_F(SqlDrainTest, AtTheEndTheQueuesDrainForTheLimitAndCountWhatIsLeft) {
  // The process-wide queues: "host" is this test's database, "gnss" cannot
  // be reached, so what waits for it is what is left. An earlier run of the
  // process left its own texts for "gnss" there: they are counted as well.
  ASSERT_TRUE(ConfigDatasourceAll("host", testing::MysqlConnString(database_), "mysql", "", "", ""));
  ASSERT_TRUE(ConfigDatasourceAll("gnss", "u:p@tcp(127.0.0.1:1)/none?timeout=1s", "mysql", "", "", ""));
  const int64_t left_before = DrainDBQueues(Duration::zero());
  MustExec(*conn_, "CREATE TABLE w (n int NOT NULL PRIMARY KEY)");
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(mainDbQueue().Push(Sprintf("INSERT INTO t (n) SELECT %d FROM DUAL WHERE SLEEP(0.002) = 0", i)).ok());
    auto item = std::make_shared<Db_exec_rec>([i](DBConn& conn, const Db_exec_rec&) {
      return conn.ExecSql(Sprintf("INSERT INTO w (n) VALUES (%d)", i)).err;
    });
    ASSERT_TRUE(mainDbExecQueue().PushDBExecQueue(item).ok());
  }
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(logDbQueue().Push("INSERT INTO t (n) VALUES (-1)").ok());
  StartDBQueue();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(DrainDBQueues(kSecond * 5), left_before + 7);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Everything the database took was written before the drain returned.
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(*) FROM t"), 300);
  EXPECT_EQ(testing::CellNumber(*conn_, "SELECT COUNT(*) FROM w"), 300);
  RemoveDatasource("gnss");
  RemoveDatasource("host");
}

// Refusals at overload are counted, not written whole one by one: a burst
// of them writes a record or two, each with the statement's first bytes.
TEST(SqlQueueRefusals, ABurstOfRefusalsIsLoggedCountedAndCut) {
  LogCapture capture;
  SqlTextQueue q("burst", "none");  // not started: nothing is taken
  q.ConfigMaxQueueSize(1);
  ASSERT_TRUE(q.Push("SELECT 1").ok());
  const std::string long_text = "INSERT INTO t (d) VALUES ('" + std::string(5000, 'x') + "')";
  constexpr int kRefused = 2000;
  for (int i = 0; i < kRefused; ++i) EXPECT_FALSE(q.Push(long_text).ok());
  auto items = NewDBQueueTask();
  items->ConfigMaxQueueSize(0);
  for (int i = 0; i < kRefused; ++i) {
    EXPECT_FALSE(
        items->PushDBExecQueue(std::make_shared<Db_exec_rec>([](DBConn&, const Db_exec_rec&) { return Error(); }))
            .ok());
  }
  std::vector<CapturedLog::Line> texts = LinesWith(capture.log(), "拒绝SQL");
  std::vector<CapturedLog::Line> work = LinesWith(capture.log(), "拒绝任务");
  // Within the one or two seconds the burst takes.
  EXPECT_GE(texts.size(), 1u);
  EXPECT_LE(texts.size(), 3u);
  EXPECT_LE(work.size(), 3u);
  for (const auto& line : texts) EXPECT_LT(line.message.size(), 500u) << line.message;
  EXPECT_NE(texts[0].message.find("拒绝SQL(1次):INSERT INTO t (d) VALUES ('xxx"), std::string::npos)
      << texts[0].message;
}

TEST(SqlDrainOutage, EveryTextSurvivesADatabaseStopAndRestart) {
  if (!testing::MysqlConfigured()) GTEST_SKIP() << "no MariaDB test servers (scripts/test.sh starts them)";
  testing::PrivateMysql server;
  ASSERT_TRUE(server.started());
  const std::string ds = "drain-outage";
  ASSERT_TRUE(ConfigDatasourceAll(ds, server.ConnString(), "mysql", "", "", ""));
  auto count = [&]() -> int64_t {
    auto [conn, err] = DBConn::Open("mysql", server.ConnString());
    if (err) return -1;
    int64_t n = testing::CellNumber(*conn, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(conn->Close().ok());
    return n;
  };
  {
    auto [conn, err] = DBConn::Open("mysql", server.ConnString());
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(conn->ExecSql("CREATE TABLE t (n int NOT NULL PRIMARY KEY)").ok());
    EXPECT_TRUE(conn->Close().ok());
  }
  LogCapture capture;
  SqlTextQueue q("outage", ds);
  q.ConfigWorkNum(1, 3);
  q.ConfigMaxQueueSize(kDBQueueMaxWaiting);
  q.ConfigIdleSleep(kMillisecond * 10);
  q.ConfigRetryWait(kMillisecond * 20, kMillisecond * 200);
  q.Start();

  // Texts keep coming, one every 2 ms, while the server goes away and comes back.
  std::atomic<int> pushed{0};
  std::atomic<bool> stop{false};
  testing::JoinedThread pusher(
      [&] {
        for (int i = 0; !stop.load(); ++i) {
          // Each statement takes a few milliseconds, so the stop finds some running.
          while (!q.Push(Sprintf("INSERT INTO t (n) SELECT %d FROM DUAL WHERE SLEEP(0.004) = 0", i)).ok()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          pushed = i + 1;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      },
      [&] { stop = true; });
  auto more_pushed = [&](int n) {
    const int from = pushed.load();
    return AwaitTrue([&] { return pushed.load() >= from + n; });
  };

  ASSERT_TRUE(AwaitTrue([&] { return count() > 50; }));
  ASSERT_TRUE(server.Script("mysql-stop"));
  ASSERT_TRUE(more_pushed(100));
  // Nothing was taken while the server was away.
  EXPECT_GE(q.Count(), 100);
  EXPECT_FALSE(LinesWith(capture.log(), "准备连接异常:").empty());
  ASSERT_TRUE(server.Script("mysql-restart"));
  ASSERT_TRUE(more_pushed(100));
  pusher.Join();
  const int total = pushed.load();
  ASSERT_TRUE(AwaitTrue([&] { return count() == total; })) << count() << " of " << total;
  EXPECT_EQ(q.Count(), 0);
  RemoveDatasource(ds);
}

// A server that has stopped answering (halted: its connects are taken and
// nothing more) fails a statement once the service's bound has passed, as
// a lost connection: a statement on a connection it had answered, and a new
// connection. The queues keep what they were given and write it, once,
// when the server goes on.
TEST(SqlDrainOutage, AHaltedServerFailsWithinTheBoundAndTheQueuesWriteOnceItGoesOn) {
  if (!testing::MysqlConfigured()) GTEST_SKIP() << "no MariaDB test servers (scripts/test.sh starts them)";
  testing::PrivateMysql server;
  ASSERT_TRUE(server.started());
  ConfigDbIoTimeout(kSecond * 2);
  struct Restore {
    ~Restore() { ConfigDbIoTimeout(kDefaultDbIoTimeout); }
  } restore;
  const std::string ds = "drain-halted";
  ASSERT_TRUE(ConfigDatasourceAll(ds, server.ConnString(), "mysql", "", "", ""));
  auto [answered, open_err] = DBConn::Open("mysql", server.ConnString());
  ASSERT_TRUE(open_err.ok()) << open_err.message();
  ASSERT_TRUE(answered->ExecSql("CREATE TABLE t (n int NOT NULL)").ok());  // no key: a row written twice shows twice
  LogCapture capture;
  SqlTextQueue texts("halted", ds);
  texts.ConfigWorkNum(1, 1);
  texts.ConfigIdleSleep(kMillisecond * 10);
  texts.ConfigRetryWait(kMillisecond * 20, kMillisecond * 200);
  texts.Start();
  DBQueueTask items;
  items.ConfigWorkNum(1, 1);
  items.ConfigRetryWait(kMillisecond * 20, kMillisecond * 200);
  items.StartDBExecQueueService(ds);
  ASSERT_TRUE(texts.Push("INSERT INTO t (n) VALUES (1)").ok());
  ASSERT_TRUE(AwaitTrue([&] { return texts.Pending() == 0; }));

  ASSERT_TRUE(server.Halt(true));
  // Each on a thread of its own: without the bound they wait for as long as
  // the server is halted.
  auto fails = [&](std::function<Error()> statement) {
    auto ended = std::async(std::launch::async, std::move(statement));
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for the halted server";
      EXPECT_TRUE(server.Halt(false));  // so that the statement ends
      return false;
    }
    Error err = ended.get();
    EXPECT_TRUE(IsDBError(err)) << err.message();
    return true;
  };
  ASSERT_TRUE(fails([&] { return answered->GetFirstVal("SELECT 1").err; }));
  ASSERT_TRUE(fails([&] {
    auto [conn, err] = DBConn::Open("mysql", server.ConnString());
    if (err) return err;
    return conn->GetFirstVal("SELECT 1").err;
  }));
  ASSERT_TRUE(texts.Push("INSERT INTO t (n) VALUES (2)").ok());
  ASSERT_TRUE(items
                  .PushDBExecQueue(std::make_shared<Db_exec_rec>([](DBConn& conn, const Db_exec_rec&) {
                    return conn.ExecSql("INSERT INTO t (n) VALUES (3)").err;
                  }))
                  .ok());
  // Both queues met the bound, and hold their work.
  ASSERT_TRUE(AwaitTrue([&] { return !LinesWith(capture.log(), "准备连接异常:").empty(); }));
  ASSERT_TRUE(AwaitTrue([&] { return !LinesWith(capture.log(), "任务保留待重试").empty(); }));
  EXPECT_EQ(texts.Pending(), 1);
  EXPECT_EQ(items.Pending(), 1);

  ASSERT_TRUE(server.Halt(false));
  ASSERT_TRUE(AwaitTrue([&] { return texts.Pending() == 0 && items.Pending() == 0; }));
  EXPECT_EQ(testing::CellNumber(*answered, "SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(testing::CellNumber(*answered, "SELECT COUNT(DISTINCT n) FROM t"), 3);
  EXPECT_TRUE(answered->Close().ok());
  RemoveDatasource(ds);
}

TEST(SqlDrainOutage, TextsAndWorkItemsAtTheirRateDrainWithinSecondsOfTheReturn) {
  if (!testing::MysqlConfigured()) GTEST_SKIP() << "no MariaDB test servers (scripts/test.sh starts them)";
  testing::PrivateMysql server;
  ASSERT_TRUE(server.started());
  const std::string ds = "drain-rate";
  ASSERT_TRUE(ConfigDatasourceAll(ds, server.ConnString(), "mysql", "", "", ""));
  auto cell = [&](const std::string& sql) -> int64_t {
    auto [conn, err] = DBConn::Open("mysql", server.ConnString());
    if (err) return -1;
    int64_t n = testing::CellNumber(*conn, sql);
    EXPECT_TRUE(conn->Close().ok());
    return n;
  };
  {
    auto [conn, err] = DBConn::Open("mysql", server.ConnString());
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(conn->ExecSql("CREATE TABLE t (n int NOT NULL PRIMARY KEY)").ok());
    ASSERT_TRUE(conn->ExecSql("CREATE TABLE w (n int NOT NULL)").ok());  // a run twice shows twice
    EXPECT_TRUE(conn->Close().ok());
  }
  LogCapture capture;
  // The retry waits as the service has them.
  SqlTextQueue texts("rate", ds);
  texts.ConfigWorkNum(1, 4);
  texts.ConfigMaxQueueSize(kDBQueueMaxWaiting);
  texts.ConfigIdleSleep(kMillisecond * 10);
  texts.Start();
  DBQueueTask items;
  items.ConfigWorkNum(1, 4);
  items.StartDBExecQueueService(ds);
  items.ConfigMaxQueueSize(kDBQueueMaxWaiting);

  // 250 texts and 250 work items a second, throughout.
  std::atomic<int> pushed{0};
  std::atomic<int> refused{0};
  std::atomic<bool> stop{false};
  testing::JoinedThread pusher(
      [&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; !stop.load(); ++i) {
          if (texts.Push(Sprintf("INSERT INTO t (n) VALUES (%d)", i))) ++refused;
          auto item = std::make_shared<Db_exec_rec>([i](DBConn& conn, const Db_exec_rec&) {
            return conn.ExecSql(Sprintf("INSERT INTO w (n) VALUES (%d)", i)).err;
          });
          if (items.PushDBExecQueue(item)) ++refused;
          pushed = i + 1;
          next += std::chrono::milliseconds(4);
          std::this_thread::sleep_until(next);
        }
      },
      [&] { stop = true; });
  auto more_pushed = [&](int n) {
    const int from = pushed.load();
    return AwaitTrue([&] { return pushed.load() >= from + n; });
  };

  ASSERT_TRUE(AwaitTrue([&] { return cell("SELECT COUNT(*) FROM w") > 100; }));
  ASSERT_TRUE(server.Script("mysql-stop"));
  ASSERT_TRUE(more_pushed(3000));  // 12 s away: the waits between probes would have grown long
  EXPECT_GE(texts.Pending(), 2500);
  EXPECT_GE(items.Pending(), 2500);
  ASSERT_TRUE(server.Script("mysql-restart"));
  // Within 3 s of the return the backlog is gone while the pushes go on.
  EXPECT_TRUE(AwaitTrueWithin(std::chrono::seconds(3), [&] { return texts.Pending() < 100 && items.Pending() < 100; }))
      << texts.Pending() << " texts, " << items.Pending() << " items";
  ASSERT_TRUE(more_pushed(250));
  pusher.Join();
  const int total = pushed.load();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(AwaitTrue([&] { return texts.Pending() == 0 && items.Pending() == 0; }));
  EXPECT_EQ(cell("SELECT COUNT(*) FROM t"), total);
  // Every item ran, and none more than once more.
  EXPECT_EQ(cell("SELECT COUNT(DISTINCT n) FROM w"), total);
  EXPECT_LE(cell("SELECT COALESCE(MAX(c), 0) FROM (SELECT COUNT(*) AS c FROM w GROUP BY n) x"), 2);
  EXPECT_TRUE(LinesWith(capture.log(), "拒绝").empty());
  RemoveDatasource(ds);
}

TEST(DBWorkQueue, AFullQueueRefusesAndLogsTheRefusal) {
  LogCapture capture;
  DBQueueTask items;  // not started: nothing is taken
  items.ConfigMaxQueueSize(3);
  auto item = [] { return std::make_shared<Db_exec_rec>([](DBConn&, const Db_exec_rec&) { return Error(); }); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(items.PushDBExecQueue(item()).ok());
  EXPECT_EQ(items.PushDBExecQueue(item()).message(), "队列超过堆积数量[3]！");
  EXPECT_EQ(items.Pending(), 3);
  std::vector<CapturedLog::Line> refused = LinesWith(capture.log(), "拒绝任务");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].type, "DB");
}

}  // namespace
}  // namespace gnss
