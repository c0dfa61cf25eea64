#include "web/db_write_queues.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "data/dao_helper.h"
#include "data/db_driver.h"
#include "data/sql_log_mask.h"
#include "foundation/logger.h"
#include "foundation/monitor_center.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"

namespace gnss {
namespace {

// The statement did not (knowingly) run because the server went away.
bool ConnectionLost(const Error& err) {
  return IsServerGoneError(err);
}

}  // namespace

SqlTextQueue::SqlTextQueue(std::string name, std::string datasource_id)
    : name_(std::move(name)), datasource_(std::move(datasource_id)) {}

SqlTextQueue::~SqlTextQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void SqlTextQueue::ConfigRetryWait(Duration first, Duration most) {
  std::lock_guard lock(mu_);
  first_wait_ = first;
  most_wait_ = std::max(first, most);
}

void SqlTextQueue::Start() {
  queue_.ConfigIntervalCallBack([this] { DrainPass(); }, idle_sleep_);
  queue_.Start();
}

Error SqlTextQueue::Push(std::string sql) {
  if (sql.empty()) return Error("SQL为空");
  const std::string masked = ShortenForLog(MaskSqlForLog(sql));
  // Counted before a worker can take it, so Pending never misses a text.
  pushed_.fetch_add(1);
  Error err = queue_.Push(AnyValue(std::move(sql)));
  if (err) pushed_.fetch_sub(1);
  if (err) AppLogger().WarnTypef("SQL", "[%s]%s 拒绝SQL:%s", name_, err.message(), masked);
  return err;
}

Error SqlTextQueue::Push(ArgList args) {
  if (args.empty() || !args[0].IsText()) return Error("SQL队列只接受SQL文本");
  return Push(args[0].AsText());
}

int32_t SqlTextQueue::Count() const {
  std::lock_guard lock(mu_);
  return queue_.Count() + static_cast<int32_t>(held_.size());
}

bool SqlTextQueue::WaitRetry() {
  std::unique_lock lock(mu_);
  while (!stopping_ && wait_.count() > 0 && std::chrono::steady_clock::now() < retry_at_) {
    cv_.wait_until(lock, retry_at_);
  }
  return !stopping_;
}

void SqlTextQueue::Failed() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Workers failing side by side during one wait do not double it again.
  if (wait_.count() > 0 && now < retry_at_) return;
  wait_ = wait_.count() == 0 ? first_wait_ : std::min(wait_ * 2, most_wait_);
  retry_at_ = now + wait_;
}

bool SqlTextQueue::RunOne(DAOHelper& dao, const std::string& sql, Error* lost) {
  auto [result, err] = dao.ExecSQL(sql);
  if (err && ConnectionLost(err)) {
    *lost = err;
    return false;
  }
  if (err) {
    // Cut to a bound: a failing statement of a peer's oversized value would
    // otherwise be logged whole at every run that queues it.
    AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", ShortenForLog(MaskSqlForLog(sql)),
                          ShortenForLog(MaskSqlErrorForLog(sql, err.message())));
  }
  done_.fetch_add(1);
  return true;
}

void SqlTextQueue::DrainPass() {
  if (!WaitRetry()) return;
  if (Count() == 0) return;

  DAOHelper dao(datasource_);
  dao.MaxPackageRowCount = 3000;
  // Nothing is taken before the connection answers.
  Error err = dao.PrepareDBConn();
  if (!err) err = dao.Conn()->GetFirstVal("SELECT 1").err;
  if (err) {
    AppLogger().WarnTypef("SQL", "准备连接异常:%s", err.message());
    (void)dao.Close();  // nothing ran on it
    Failed();
    return;
  }

  int32_t done = 0;
  bool lost = false;
  Error lost_err;
  while (!lost && done < kDrainBatch) {
    std::string sql;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) break;
      sql = std::move(held_.front());
      held_.pop_front();
    }
    ++done;
    if (!RunOne(dao, sql, &lost_err)) {
      std::lock_guard lock(mu_);
      held_.push_front(std::move(sql));
      lost = true;
    }
  }
  if (!lost && done < kDrainBatch) {
    queue_.PopTaskArgMaxFunc(kDrainBatch - done, [&](ArgList& args) {
      if (args.empty() || !args[0].IsText()) {
        done_.fetch_add(1);
        return true;  // Push lets only texts in
      }
      if (RunOne(dao, args[0].AsText(), &lost_err)) return true;
      std::lock_guard lock(mu_);
      held_.push_front(args[0].AsText());
      lost = true;
      return false;
    });
  }
  (void)dao.Close();  // no transaction: each statement's outcome was read as it ran
  if (lost) {
    AppLogger().WarnTypef("SQL", "准备连接异常:%s", lost_err.message());
    Failed();
    return;
  }
  std::lock_guard lock(mu_);
  wait_ = Duration{0};
}

SqlTextQueue& mainDbQueue() {
  static NoDestructor<SqlTextQueue> q("mainDbQueue", "host");
  return *q;
}
SqlTextQueue& logDbQueue() {
  static NoDestructor<SqlTextQueue> q("logDbQueue", "gnss");
  return *q;
}
SqlTextQueue& zevirivDbQueue() {
  static NoDestructor<SqlTextQueue> q("zevirivDbQueue", "host");
  return *q;
}
DBQueueTask& mainDbExecQueue() {
  static NoDestructor<DBQueueTask> q;
  return *q;
}
DBQueueTask& logsDbExecQueue() {
  static NoDestructor<DBQueueTask> q;
  return *q;
}
DBQueueTask& zevirivDbExecQueue() {
  static NoDestructor<DBQueueTask> q;
  return *q;
}

void StartDBQueue() {
  static std::once_flag once;
  std::call_once(once, [] {
    DefaultMonitorCenter().CheckStartSpeedTaskEx(kSecond * 2);
    logsDbExecQueue().ConfigMonitor(true);
    for (DBQueueTask* q : {&mainDbExecQueue(), &logsDbExecQueue(), &zevirivDbExecQueue()}) q->ConfigWorkNum(1, 4);
    mainDbExecQueue().StartDBExecQueueService("host");
    logsDbExecQueue().StartDBExecQueueService("gnss");
    zevirivDbExecQueue().StartDBExecQueueService("host");
    for (DBQueueTask* q : {&mainDbExecQueue(), &logsDbExecQueue(), &zevirivDbExecQueue()}) {
      q->ConfigMaxQueueSize(kDBQueueMaxWaiting);
    }
    for (SqlTextQueue* q : {&logDbQueue(), &mainDbQueue(), &zevirivDbQueue()}) {
      q->ConfigIdleSleep(kSecond * 5);
      q->ConfigWorkNum(1, 4);
      q->ConfigMaxQueueSize(kDBQueueMaxWaiting);
      q->Start();
    }
  });
}

int64_t DrainDBQueues(Duration limit) {
  auto left = [] {
    int64_t n = 0;
    for (SqlTextQueue* q : {&logDbQueue(), &mainDbQueue(), &zevirivDbQueue()}) n += q->Pending();
    for (DBQueueTask* q : {&mainDbExecQueue(), &logsDbExecQueue(), &zevirivDbExecQueue()}) n += q->Pending();
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  int64_t n = left();
  while (n > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = left();
  }
  return n;
}

}  // namespace gnss
