// The six process-wide DB write queues that route handlers and jobs push
// onto without waiting for the database: three queues of ready SQL texts
// (SqlTextQueue, drained up to 1024 texts per pass on one connection) and
// three DBQueueTask work queues, all made on first use and started once by
// StartDBQueue. Pushing and status texts: any thread. Config calls and Start:
// the owner, before the queue is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/db_queue_task.h"
#include "data/pass_marks.h"
#include "foundation/every_second_log.h"
#include "foundation/queue_task.h"
#include "foundation/result.h"
#include "foundation/time_value.h"

namespace gnss {

class DAOHelper;
class DBConn;

inline constexpr int32_t kDrainBatch = 1024;         // texts per pass
inline constexpr int64_t kDBQueueMaxWaiting = 8192;  // items waiting before pushes are refused

// A queue of complete SQL statements (DML: no DDL, no transaction control)
// for one data source. Each pass of a worker opens one connection, checks
// that it answers, and only then takes up to 1024 texts and runs them in
// queue order in one transaction, with a savepoint before each text; the
// texts go to the server in series of several per round trip. A text the
// server refuses is rolled back to its savepoint, logged as "SQL"
// ("SQL(%s)执行异常:%s" with its first 300 bytes, literals masked next to a
// password column; counted, at most one record a second) and dropped, and
// the pass goes on; the others commit together, one durable log flush for
// the pass. While the database cannot be reached nothing is taken: the pass
// logs "准备连接异常:%s" and the workers wait (250 ms, doubling up to 1 s)
// before trying again. A connection lost, a deadlock or a lock wait that
// timed out in the middle of a pass rolls it back and keeps all its texts:
// after a deadlock they run at once one by one, after a lost connection
// first, as the same pass, on the next pass. Each pass writes its mark
// (pass_marks.h) first, so a pass whose connection was lost while it
// committed runs again only when its first run did not commit: no text runs
// twice (unless the mark table could not be made; that is logged).
class SqlTextQueue {
 public:
  SqlTextQueue(std::string name, std::string datasource_id);
  // Wakes waiting workers and ends them; texts still waiting are dropped.
  ~SqlTextQueue();
  SqlTextQueue(const SqlTextQueue&) = delete;
  SqlTextQueue& operator=(const SqlTextQueue&) = delete;

  // Told, on a worker, when the server refused a text (not when the
  // connection was lost): the text and the server's error.
  using RefusedFunc = std::function<void(const std::string& sql, const Error& err)>;

  // Queues one statement. Refused, and the refusal logged as "SQL" (counted,
  // at most one record a second), with "队列超过堆积数量[%d]！" while the
  // most waiting texts wait.
  Error Push(std::string sql, RefusedFunc on_refused = {});
  // The same for an argument list whose first element is the statement text.
  Error Push(ArgList args);
  // Holds places for n texts that must be queued all or none (refused and
  // logged as a push is); each is then filled by PushReserved, which is never
  // refused, or given back by Unreserve.
  Error Reserve(int32_t n);
  bool TryReserve(int32_t n) { return queue_.TryReserve(n); }  // nothing counted or logged
  void PushReserved(std::string sql, RefusedFunc on_refused = {});
  void Unreserve(int32_t n) { queue_.Unreserve(n); }

  void ConfigWorkNum(int32_t least, int32_t most) { queue_.ConfigWorkNum(least, most); }
  void ConfigMaxQueueSize(int64_t n) { queue_.ConfigMaxQueueSize(n); }
  // How long idle workers sleep between looks at the queue (5 s).
  void ConfigIdleSleep(Duration d) { idle_sleep_ = d; }
  // The wait after a failed connection: first, and the most it doubles to.
  void ConfigRetryWait(Duration first, Duration most);
  void Start();

  // One pass of the drain, as each worker runs it.
  void DrainPass();

  // {"max_size":..,"remain":..,"worknum":..} of the underlying queue.
  std::string String() const { return queue_.String(); }
  int32_t Count() const;
  // Texts pushed and not yet run: Count and the texts a pass is running.
  int64_t Pending() const { return pushed_.load() - done_.load(); }
  const std::string& name() const { return name_; }
  const std::string& datasource() const { return datasource_; }

 private:
  struct Text {
    std::string sql;
    RefusedFunc on_refused;
  };
  // The texts of one pass, and what a run of it that did not finish left.
  struct Pass {
    std::vector<Text> texts;
    PassMark mark;  // kept through its runs
    // What the server refused in that run, told should it prove committed.
    std::vector<std::pair<size_t, Error>> refused;
  };
  // kStored: the mark was there, an earlier run committed; kCommitLost: the
  // connection was lost during the commit.
  enum class PassEnd { kCommitted, kStored, kLost, kCommitLost, kOneByOne };

  // Sleeps out a retry wait in force; false when the queue is ending.
  bool WaitRetry();
  void Failed();
  // The pass's texts in one transaction, its mark first; the texts the
  // server refused (their indexes and errors) are added to *refused.
  PassEnd RunTransaction(DBConn& conn, Pass& pass, std::vector<std::pair<size_t, Error>>* refused, Error* why);
  // Keeps a pass that did not finish, to run first and whole.
  void Hold(Pass pass);
  void Refused(const Text& text, const Error& err);
  void LogFull(const Error& err, const std::string& sql);

  const std::string name_;
  const std::string datasource_;
  Duration idle_sleep_ = kSecond * 5;
  Duration first_wait_ = kMillisecond * 250;
  Duration most_wait_ = kSecond;
  std::atomic<int64_t> pushed_{0};  // accepted by Push
  std::atomic<int64_t> done_{0};    // run (or failed and dropped)

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                           // guarded by mu_
  Duration wait_{0};                                // guarded by mu_; the wait in force, 0 when none
  std::chrono::steady_clock::time_point retry_at_;  // guarded by mu_
  std::deque<Pass> held_;                           // guarded by mu_; passes kept after a lost connection
  int32_t held_texts_ = 0;                          // guarded by mu_; their texts
  PassMarks marks_{name_};
  // Texts the server refused: a few records a second, each text cut short.
  EverySecondLog refused_log_{kRefusedRecordsPerSecond};
  EverySecondLog full_log_;  // pushes refused by a full queue: one record a second
  QueueTask queue_;          // last: its workers end before the members above go
};

// The three SQL-text queues and their data sources.
SqlTextQueue& mainDbQueue();     // "host": baselines, atmosphere records
SqlTextQueue& logDbQueue();      // "gnss": rows of the session shard tables
SqlTextQueue& zevirivDbQueue();  // "host": station statistics and messages
// The three work-item queues.
DBQueueTask& mainDbExecQueue();     // "host"
DBQueueTask& logsDbExecQueue();     // "gnss", with pop and push rates
DBQueueTask& zevirivDbExecQueue();  // "host"

// Configures and starts the six queues and the rate calculation (every 2 s),
// once, at start-up: the work-item queues first (1 to 4 workers, 8192
// waiting), then logDbQueue, mainDbQueue and zevirivDbQueue (1 to 4 workers,
// 8192 waiting, 5 s idle sleep).
void StartDBQueue();

// At the end of the process: waits until the six queues have run what they
// hold, or the limit has passed; the texts and work items left.
int64_t DrainDBQueues(Duration limit);

}  // namespace gnss
