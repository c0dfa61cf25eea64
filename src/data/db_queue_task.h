// DB work queues: a QueueTask whose workers each keep one DBConn of the
// queue's data source, opened at their first item and closed after more than
// a second without items. A worker takes its share of the waiting items (at
// most 128) and runs them as one pass in one transaction, with a savepoint
// before each item: an item that fails on its own (a refused value) is rolled
// back to its savepoint, logged and done, and the others commit together, so
// a pass costs one durable log flush rather than one per item. A deadlock, a
// lock wait that timed out or a lost server rolls the pass back and the
// worker keeps every item of it: after a lost server it probes (250 ms,
// doubling up to 1 s) until the server answers and runs the pass again; after
// a deadlock it runs the pass again at once, and after a third one the items
// one transaction each. No item runs again after a commit that succeeded:
// each pass writes its mark (pass_marks.h) first, so one whose connection
// was lost while it committed runs again only when it did not commit (unless
// the mark table could not be made; that is logged). Push, Reserve, String
// and Pending: any thread; the Config calls and StartDBExecQueueService: the
// owner, before the queue is shared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/db_conn.h"
#include "data/pass_marks.h"
#include "foundation/any_value.h"
#include "foundation/every_second_log.h"
#include "foundation/monitor_rec.h"
#include "foundation/queue_task.h"
#include "foundation/result.h"

namespace gnss {

// One work item; the queue owns it from the push on.
// Its work runs inside the pass's transaction and returns the error of the
// statement that failed: one for which IsRetryableDBError holds makes the
// queue run it again; a TableMadeAgainError makes the pass run again at
// once; any other is logged and the item is done. The work must not end the
// transaction (no COMMIT, DDL or START TRANSACTION).
class Db_exec_rec : public ValueObject {
 public:
  using WorkFunc = std::function<Error(DBConn& conn, const Db_exec_rec& item)>;

  Db_exec_rec() = default;
  explicit Db_exec_rec(WorkFunc cb) : WorkCb(std::move(cb)) {}

  std::string TextForm() const override { return "Db_exec_rec"; }
  std::string_view TypeName() const override { return "Db_exec_rec"; }

  WorkFunc WorkCb;
  // The work's one statement, when the work is exactly that statement run
  // on the connection (its error returned): a pass may then send it with
  // other such items in one round trip instead of calling WorkCb. A pass of
  // one item, and an item run on its own after deadlocks, calls WorkCb.
  std::string Sql;
  // The row the work writes (a session id), when it writes one: a pass runs
  // its items in the order of their keys (those of one key in queue order),
  // so passes side by side take their rows' locks in one order and do not
  // deadlock on one another.
  std::string LockKey;
};

// What a work returns when its statement found its table gone (1146) and it
// has made the table again on a connection of its own: the pass rolls back
// and runs again at once, in a transaction that sees the new table (one
// older than the table may insert into it, but InnoDB refuses it the update
// of a duplicate key there). Counted with the pass's deadlocks, so a table
// dropped again and again leaves the pass to run one item at a time.
Error TableMadeAgainError(std::string_view table);
bool IsTableMadeAgainError(const Error& err);

class DBQueueTask {
 public:
  DBQueueTask();
  // Ends the workers; an item held through an outage is dropped.
  ~DBQueueTask();
  DBQueueTask(const DBQueueTask&) = delete;
  DBQueueTask& operator=(const DBQueueTask&) = delete;

  void ConfigWorkNum(int32_t least, int32_t most) { db_exec_queue->ConfigWorkNum(least, most); }
  void ConfigMaxQueueSize(int64_t n) { db_exec_queue->ConfigMaxQueueSize(n); }
  // true: counts every push and pop in two rate records registered with
  // DefaultMonitorCenter; a second call makes nothing new.
  void ConfigMonitor(bool on);
  // Sets the workers' callbacks for the data source and starts the queue.
  void StartDBExecQueueService(const std::string& datasource_id);
  // The wait between probes of an unreachable database: first, and the most
  // it doubles to.
  void ConfigRetryWait(Duration first, Duration most);
  // Refused with the queue's text when it is full (logged as "DB", counted
  // and at most once a second).
  Error PushDBExecQueue(std::shared_ptr<Db_exec_rec> item);
  // Holds places for n items that must be queued all or none (refused and
  // logged as a push is); each is then filled by PushReserved, which is never
  // refused, or given back by Unreserve.
  Error Reserve(int32_t n);
  bool TryReserve(int32_t n) { return db_exec_queue->TryReserve(n); }  // nothing counted or logged
  void PushReserved(std::shared_ptr<Db_exec_rec> item);
  void Unreserve(int32_t n) { db_exec_queue->Unreserve(n); }
  std::string String() const { return db_exec_queue->String(); }
  // The data source of its workers' connections (StartDBExecQueueService).
  const std::string& datasource() const { return datasource_id_; }
  // Items pushed and not yet done: waiting, and taken by a worker (running or
  // held through an outage).
  int64_t Pending() const { return pushed_.load() - done_.load(); }

  QueueTask& queue() { return *db_exec_queue; }
  const std::shared_ptr<MonitorSpeedNTimeRec>& PopMonitor() const { return pop_monitor_; }
  const std::shared_ptr<MonitorSpeedNTimeRec>& PushMonitor() const { return push_monitor_; }

 private:
  using Item = std::shared_ptr<const Db_exec_rec>;
  // kStored: the mark was there, an earlier run committed; kCommitLost: the
  // connection was lost during the commit.
  enum class PassEnd { kCommitted, kStored, kRetry, kCommitLost, kDeadlock, kFault, kTableMade };
  // Runs the items as one pass on the worker's connection until they have
  // run with the server there; false when the queue ended first.
  bool RunPass(WorkerRec& worker, std::vector<Item>& items);
  // One transaction over the items, opened by their mark (PassMarks). On
  // kFault, *fault is the item that faulted.
  PassEnd RunTransaction(DBConn& conn, const std::vector<Item>& items, PassMark& mark, size_t* fault, Error* why);
  // Sleeps the wait in force; false when the queue is ending.
  bool WaitRetry(Duration wait);
  void LogRefused(const Error& err);

  std::atomic<int64_t> pushed_{0};  // accepted by PushDBExecQueue
  std::atomic<int64_t> done_{0};    // finished by a worker, run or dropped
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;  // guarded by mu_
  Duration first_wait_ = kMillisecond * 250;
  Duration most_wait_ = kSecond;
  std::unique_ptr<QueueTask> db_exec_queue;
  std::shared_ptr<MonitorSpeedNTimeRec> pop_monitor_;
  std::shared_ptr<MonitorSpeedNTimeRec> push_monitor_;
  std::string datasource_id_;
  std::unique_ptr<PassMarks> marks_;  // made by StartDBExecQueueService
  // Items whose statement the server refused: a few records a second.
  EverySecondLog refused_log_{kRefusedRecordsPerSecond};
  EverySecondLog full_log_;      // pushes refused by a full queue: one record a second
  EverySecondLog conflict_log_;  // passes run again after a deadlock: one record a second
  EverySecondLog remade_log_;    // passes run again after a table was made again: one record a second
};

std::unique_ptr<DBQueueTask> NewDBQueueTask();

}  // namespace gnss
