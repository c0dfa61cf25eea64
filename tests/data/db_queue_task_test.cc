#include "data/db_queue_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "data/data_source.h"
#include "foundation/format.h"
#include "foundation/time_value.h"
#include "support/cut_relay.h"
#include "support/log_capture.h"
#include "support/mysql_fixture.h"
#include "support/pass_faults.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

// Items note the worker thread and the server's connection id they ran on.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::thread::id, int64_t>> runs;

  void Note(int64_t connection) {
    std::lock_guard<std::mutex> lock(mu);
    runs.emplace_back(std::this_thread::get_id(), connection);
    cv.notify_all();
  }
  // The bound only stops a test that a fault would leave waiting for ever: a
  // crash dump on the way (its stack looked up under a sanitizer on a busy
  // machine) can take more than 20 s.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return runs.size() >= n; });
  }
  int64_t Last() {
    std::lock_guard<std::mutex> lock(mu);
    return runs.back().second;
  }
};

class DBQueueTaskTest : public gnss::testing::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    source_ = "queue-" + database_;
    ConfigDatasourceAll(source_, gnss::testing::MysqlConnString(database_), "mysql", "", "", "");
    const char* admin_db = std::getenv("GNSS_TEST_MYSQL_DATABASE");
    auto [admin, err] = DBConn::Open("mysql", gnss::testing::MysqlConnString(admin_db ? admin_db : "gnss_test"));
    ASSERT_TRUE(err.ok()) << err.message();
    admin_ = std::move(admin);
  }
  void TearDown() override {
    if (admin_) {
      EXPECT_TRUE(admin_->Close().ok());
    }
    MysqlTest::TearDown();
  }

  // An item that notes its run after holding the worker for `hold`.
  static std::shared_ptr<Db_exec_rec> Item(Runs& runs, std::chrono::milliseconds hold = {}) {
    return std::make_shared<Db_exec_rec>([&runs, hold](DBConn& conn, const Db_exec_rec&) -> Error {
      auto [id, err] = conn.GetFirstVal("SELECT CONNECTION_ID()");
      if (err) return err;
      std::this_thread::sleep_for(hold);
      runs.Note(id ? id->AsInt64() : -1);
      return Error();
    });
  }

  // Server connections open on this test's database.
  int64_t OpenOnServer() {
    auto [n, err] =
        admin_->GetFirstVal("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", {AnyValue(database_)});
    EXPECT_TRUE(err.ok()) << err.message();
    return n ? n->AsInt64() : -1;
  }
  bool AwaitOpenOnServer(int64_t want) {
    return testing::AwaitTrueWithin(std::chrono::seconds(10), [&] { return OpenOnServer() == want; });
  }

  std::string source_;
  std::unique_ptr<DBConn> admin_;
};

TEST_F(DBQueueTaskTest, WorkersKeepOneConnectionEachAndCloseItWhenIdle) {
  Runs runs;
  auto queue = NewDBQueueTask();
  queue->ConfigWorkNum(1, 4);
  queue->StartDBExecQueueService(source_);
  // A burst: waiting items add workers, each with a connection of its own.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(queue->PushDBExecQueue(Item(runs, std::chrono::milliseconds(150))).ok());
  ASSERT_TRUE(runs.WaitFor(12));
  std::map<std::thread::id, std::set<int64_t>> by_worker;
  std::set<int64_t> connections;
  for (const auto& [thread, connection] : runs.runs) {
    by_worker[thread].insert(connection);
    connections.insert(connection);
  }
  EXPECT_GT(by_worker.size(), 1u);
  EXPECT_EQ(connections.size(), by_worker.size()) << "one connection per worker";
  for (const auto& [thread, used] : by_worker) EXPECT_EQ(used.size(), 1u);

  // More than a second without items closes every worker's connection.
  EXPECT_TRUE(AwaitOpenOnServer(0));

  // Items half a second apart reuse one connection, which is new after the idle close.
  ASSERT_TRUE(queue->PushDBExecQueue(Item(runs)).ok());
  ASSERT_TRUE(runs.WaitFor(13));
  int64_t fresh = runs.Last();
  EXPECT_EQ(connections.count(fresh), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(queue->PushDBExecQueue(Item(runs)).ok());
  ASSERT_TRUE(runs.WaitFor(14));
  EXPECT_EQ(runs.Last(), fresh);
  EXPECT_TRUE(AwaitOpenOnServer(0));
}

TEST_F(DBQueueTaskTest, StrayItemsAreDroppedFailuresAndRefusalsLoggedAsDB) {
  gnss::testing::LogCapture capture;
  Runs runs;
  auto queue = NewDBQueueTask();
  queue->ConfigWorkNum(1, 1);
  queue->ConfigMonitor(true);
  queue->ConfigMonitor(true);
  queue->StartDBExecQueueService(source_);
  ASSERT_TRUE(queue->queue().Push(AnyValue("not a work item")).ok());
  ASSERT_TRUE(queue->PushDBExecQueue(std::make_shared<Db_exec_rec>()).ok());  // no callback
  ASSERT_TRUE(queue
                  ->PushDBExecQueue(std::make_shared<Db_exec_rec>(
                      [](DBConn& conn, const Db_exec_rec&) { return conn.ExecSql("SELECT * FROM no_such_table").err; }))
                  .ok());
  ASSERT_TRUE(queue->PushDBExecQueue(Item(runs)).ok());
  ASSERT_TRUE(runs.WaitFor(1));  // one worker: everything before it has run

  auto failed = capture.log().Find("no_such_table");
  EXPECT_EQ(failed.type, "DB") << failed.message;
  EXPECT_EQ(queue->PushMonitor()->CurrN.load(), 4);
  EXPECT_EQ(queue->PopMonitor()->CurrN.load(), 4);

  // A full queue refuses the push with the queue's text, logged as "DB".
  auto unstarted = NewDBQueueTask();
  unstarted->ConfigMaxQueueSize(1);
  EXPECT_TRUE(unstarted->PushDBExecQueue(Item(runs)).ok());
  Error refused = unstarted->PushDBExecQueue(Item(runs));
  EXPECT_EQ(refused.message(), "队列超过堆积数量[1]！");
  auto logged = capture.log().Find("队列超过堆积数量[1]！");
  EXPECT_EQ(logged.type, "DB");
}

TEST_F(DBQueueTaskTest, AFaultingItemClosesItsWorkersConnection) {
  Runs runs;
  auto queue = NewDBQueueTask();
  queue->ConfigWorkNum(1, 1);
  queue->StartDBExecQueueService(source_);
  ASSERT_TRUE(queue->PushDBExecQueue(Item(runs)).ok());
  ASSERT_TRUE(runs.WaitFor(1));
  const int64_t before = runs.Last();
  // The faulting item leaves its transaction open; the connection it ran on
  // is closed, not handed to the next item.
  ASSERT_TRUE(queue
                  ->PushDBExecQueue(std::make_shared<Db_exec_rec>([](DBConn& conn, const Db_exec_rec&) -> Error {
                    if (Error err = conn.ExecSql("START TRANSACTION").err) return err;
                    throw std::runtime_error("callback fault");
                  }))
                  .ok());
  ASSERT_TRUE(queue->PushDBExecQueue(Item(runs)).ok());
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_NE(runs.Last(), before);
}

// Items as the session queue runs them: one statement each, in one pass.
class DBQueuePassTest : public DBQueueTaskTest {
 protected:
  void SetUp() override {
    DBQueueTaskTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = Connect();
    ASSERT_NE(conn_, nullptr);
    MustExec(*conn_, "CREATE TABLE w (n int NOT NULL, v varchar(10))");  // no key: an item run twice shows twice
  }
  void TearDown() override {
    if (conn_) {
      EXPECT_TRUE(conn_->Close().ok());
    }
    DBQueueTaskTest::TearDown();
  }
  static std::shared_ptr<Db_exec_rec> Exec(std::string sql) {
    return std::make_shared<Db_exec_rec>(
        [sql = std::move(sql)](DBConn& conn, const Db_exec_rec&) { return conn.ExecSql(sql).err; });
  }
  int64_t Count(const std::string& sql) { return gnss::testing::CellNumber(*conn_, sql); }
  bool Await(const std::function<bool()>& condition) {
    return testing::AwaitTrueWithin(testing::kAwaitBound, condition);
  }
  std::unique_ptr<DBConn> conn_;
};

// One pass in one transaction: the refused item is rolled back alone (its
// first statement too), logged once, and the others are written once.
TEST_F(DBQueuePassTest, APassWithOneFailingItemWritesTheOthersOnce) {
  gnss::testing::LogCapture capture;
  auto queue = NewDBQueueTask();
  queue->ConfigWorkNum(1, 1);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(queue->PushDBExecQueue(Exec(Sprintf("INSERT INTO w (n) VALUES (%d)", i))).ok());
  ASSERT_TRUE(queue
                  ->PushDBExecQueue(std::make_shared<Db_exec_rec>([](DBConn& conn, const Db_exec_rec&) -> Error {
                    if (Error err = conn.ExecSql("INSERT INTO w (n) VALUES (100)").err) return err;
                    return conn.ExecSql("INSERT INTO w (n, v) VALUES (101, 'far too long')").err;
                  }))
                  .ok());
  for (int i = 5; i < 10; ++i)
    ASSERT_TRUE(queue->PushDBExecQueue(Exec(Sprintf("INSERT INTO w (n) VALUES (%d)", i))).ok());
  queue->StartDBExecQueueService(source_);
  ASSERT_TRUE(Await([&] { return queue->Pending() == 0; }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM w"), 10);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT n) FROM w"), 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM w WHERE n >= 100"), 0);
  int refusals = 0;
  for (const auto& line : capture.log().lines()) refusals += line.message.find("Data too long") != std::string::npos;
  EXPECT_EQ(refusals, 1);
}

// The worker's connection is killed three times in the middle of a pass:
// the pass is rolled back each time and runs again, so every item is in once.
TEST_F(DBQueuePassTest, AConnectionKilledInAPassLosesNothingAndRunsNothingTwice) {
  auto queue = NewDBQueueTask();
  queue->ConfigWorkNum(1, 1);
  queue->ConfigRetryWait(kMillisecond * 20, kMillisecond * 100);
  constexpr int kItems = 300;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(
        queue->PushDBExecQueue(Exec(Sprintf("INSERT INTO w (n) SELECT %d FROM DUAL WHERE SLEEP(0.004) = 0", i))).ok());
  }
  queue->StartDBExecQueueService(source_);
  ASSERT_TRUE(gnss::testing::KillPassConnection(*conn_, database_, "SLEEP(0.004)", 3));
  ASSERT_TRUE(Await([&] { return queue->Pending() == 0; }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM w"), kItems);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT n) FROM w"), kItems);
}

// A deadlock with another transaction ends the pass's; its items then run
// one transaction each, every one once.
TEST_F(DBQueuePassTest, ADeadlockInAPassLosesNothingAndRunsNothingTwice) {
  gnss::testing::LogCapture capture;
  auto queue = NewDBQueueTask();  // outlives `other`: a failed check frees the pass's rows
  std::unique_ptr<DBConn> other = Connect();
  ASSERT_TRUE(gnss::testing::StartDeadlock(*conn_, *other));
  queue->ConfigWorkNum(1, 1);
  for (const char* sql : {"INSERT INTO w (n) VALUES (1)", gnss::testing::kDeadlockFirst, "INSERT INTO w (n) VALUES (2)",
                          gnss::testing::kDeadlockSecond, "INSERT INTO w (n) VALUES (3)"}) {
    ASSERT_TRUE(queue->PushDBExecQueue(Exec(sql)).ok());
  }
  queue->StartDBExecQueueService(source_);
  ASSERT_TRUE(gnss::testing::CloseDeadlock(*conn_, *other, database_));
  EXPECT_TRUE(other->Close().ok());
  ASSERT_TRUE(Await([&] { return queue->Pending() == 0; }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM w"), 3);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT n) FROM w"), 3);
  EXPECT_EQ(Count("SELECT v FROM d WHERE n = 1"), 101);
  EXPECT_EQ(Count("SELECT v FROM d WHERE n = 2"), 101);
  EXPECT_NE(capture.log().Find("Deadlock").message, "");
}

// The worker's connection is cut (as the network cuts it: the server does
// not see it go) while its commit waits for the server's commit lock. Once
// the lock goes the server commits, and the pass runs again on a new
// connection; its mark makes the rerun find that commit, whether it came
// before the rerun or while the rerun waited for it. Every item is in once.
TEST_F(DBQueuePassTest, APassWhoseCommitWasCutRunsAgainWithoutWritingAnythingTwice) {
  std::unique_ptr<DBConn> hold = Connect();
  for (bool rerun_waits : {false, true}) {
    SCOPED_TRACE(rerun_waits ? "the rerun waits for the commit" : "the commit comes before the rerun");
    MustExec(*conn_, "TRUNCATE TABLE w");
    gnss::testing::CutRelay relay(gnss::testing::TestEnv("GNSS_TEST_MYSQL_HOST", "127.0.0.1"),
                                  std::stoi(gnss::testing::TestEnv("GNSS_TEST_MYSQL_PORT", "3306")));
    const std::string relayed = relay.Relayed(gnss::testing::MysqlConnString(database_));
    ASSERT_TRUE(relay.started() && !relayed.empty());
    const std::string ds = "cut-" + database_;
    ConfigDatasourceAll(ds, relayed, "mysql", "", "", "");
    auto queue = NewDBQueueTask();
    queue->ConfigWorkNum(1, 1);
    queue->ConfigRetryWait(kMillisecond * 20, kMillisecond * 100);
    queue->StartDBExecQueueService(ds);
    // A first pass, before the commits are held: its DDL would wait too.
    ASSERT_TRUE(queue->PushDBExecQueue(Exec("INSERT INTO w (n) VALUES (-1)")).ok());
    ASSERT_TRUE(Await([&] { return queue->Pending() == 0; }));

    MustExec(*hold, "BACKUP STAGE START");
    MustExec(*hold, "BACKUP STAGE BLOCK_COMMIT");
    constexpr int kItems = 50;
    for (int i = 0; i < kItems; ++i) {
      auto item = Exec(Sprintf("INSERT INTO w (n) VALUES (%d)", i));
      item->Sql = Sprintf("INSERT INTO w (n) VALUES (%d)", i);
      ASSERT_TRUE(queue->PushDBExecQueue(item).ok());
    }
    ASSERT_TRUE(gnss::testing::CutHeldCommit(relay, *hold, *conn_, database_, rerun_waits));
    ASSERT_TRUE(Await([&] { return queue->Pending() == 0; }));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM w"), kItems + 1);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT n) FROM w"), kItems + 1);
    queue.reset();
    RemoveDatasource(ds);
  }
}

TEST(DBQueueTask, AWorkerWithoutAConnectionKeepsItsItemUntilTheDatabaseAnswers) {
  if (!gnss::testing::MysqlConfigured()) GTEST_SKIP() << "no MariaDB test servers (scripts/test.sh starts them)";
  gnss::testing::LogCapture capture;
  auto queue = NewDBQueueTask();
  queue->ConfigWorkNum(1, 1);
  queue->StartDBExecQueueService("queue-unregistered");
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(queue
                    ->PushDBExecQueue(std::make_shared<Db_exec_rec>([&](DBConn&, const Db_exec_rec&) {
                      ++ran;
                      return Error();
                    }))
                    .ok());
  }
  auto failures = [&] {
    int n = 0;
    for (const auto& line : capture.log().lines())
      n += line.message.find("queue-unregistered对应的配置不完整") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(10), [&] { return failures() >= 1; }));
  // The worker holds the first item and probes again; one record for the
  // outage, not one per probe, and nothing is lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(queue->Pending(), 2);
  EXPECT_EQ(capture.log().Find("queue-unregistered").type, "DB");

  // Once the data source answers, both run, the held one first.
  ASSERT_TRUE(ConfigDatasourceAll("queue-unregistered", gnss::testing::MysqlConnString(""), "mysql", "", "", ""));
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(10), [&] { return queue->Pending() == 0; }));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(queue->Pending(), 0);
  RemoveDatasource("queue-unregistered");
}

}  // namespace
}  // namespace gnss
