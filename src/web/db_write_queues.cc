#include "web/db_write_queues.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/db_driver.h"
#include "data/sql_log_mask.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/monitor_center.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"

namespace gnss {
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

namespace {

constexpr size_t kSeriesTexts = 64;               // texts sent in one round trip at most
constexpr size_t kSeriesBytes = size_t{1} << 18;  // and their bytes, well below the server's packet limit

// The refusal callback of a queued text, carried as its second value.
class RefusedHook : public ValueObject {
 public:
  explicit RefusedHook(SqlTextQueue::RefusedFunc fn) : fn_(std::move(fn)) {}
  std::string TextForm() const override { return "RefusedHook"; }
  std::string_view TypeName() const override { return "RefusedHook"; }
  const SqlTextQueue::RefusedFunc& fn() const { return fn_; }

 private:
  SqlTextQueue::RefusedFunc fn_;
};

ArgList TextItem(std::string sql, SqlTextQueue::RefusedFunc on_refused) {
  ArgList args{AnyValue(std::move(sql))};
  if (on_refused)
    args.push_back(AnyValue(std::shared_ptr<const ValueObject>(std::make_shared<RefusedHook>(std::move(on_refused)))));
  return args;
}

SqlTextQueue::RefusedFunc HookOf(const ArgList& args) {
  if (args.size() < 2 || args[1].kind() != ValueKind::kObject) return {};
  auto hook = std::dynamic_pointer_cast<const RefusedHook>(args[1].AsObject());
  return hook ? hook->fn() : SqlTextQueue::RefusedFunc();
}

// A statement as one of a series: the separator is the driver's, so a
// text's own closing semicolon would make an empty statement.
std::string_view WithoutClosingSemicolon(std::string_view sql) {
  while (!sql.empty() &&
         (sql.back() == ';' || sql.back() == ' ' || sql.back() == '\n' || sql.back() == '\r' || sql.back() == '\t')) {
    sql.remove_suffix(1);
  }
  return sql;
}

}  // namespace

void SqlTextQueue::LogFull(const Error& err, const std::string& sql) {
  if (auto n = full_log_.Note()) {
    AppLogger().WarnTypef(kSqlLogType, "[%s]%s 拒绝SQL(%d次):%s", name_, err.message(), *n,
                          StatementHead(MaskSqlForLog(sql)));
  }
}

Error SqlTextQueue::Push(std::string sql, RefusedFunc on_refused) {
  if (sql.empty()) return Error("SQL为空");
  // The place first, so a refused text is still at hand for its log record.
  if (Error err = queue_.Reserve(1)) {
    LogFull(err, sql);
    return err;
  }
  PushReserved(std::move(sql), std::move(on_refused));
  return Error();
}

Error SqlTextQueue::Push(ArgList args) {
  if (args.empty() || !args[0].IsText()) return Error("SQL队列只接受SQL文本");
  return Push(args[0].AsText());
}

Error SqlTextQueue::Reserve(int32_t n) {
  Error err = queue_.Reserve(n);
  if (err) LogFull(err, Sprintf("(%d条)", static_cast<int64_t>(n)));
  return err;
}

void SqlTextQueue::PushReserved(std::string sql, RefusedFunc on_refused) {
  pushed_.fetch_add(1);
  queue_.PushReserved(TextItem(std::move(sql), std::move(on_refused)));
}

int32_t SqlTextQueue::Count() const {
  std::lock_guard lock(mu_);
  return queue_.Count() + held_texts_;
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

void SqlTextQueue::Refused(const Text& text, const Error& err) {
  if (auto n = refused_log_.Note()) {
    AppLogger().WarnTypef(kSqlLogType, "SQL(%s)执行异常(%d次):%s", StatementHead(MaskSqlForLog(text.sql)), *n,
                          StatementHead(MaskSqlErrorForLog(text.sql, err.message())));
  }
  if (text.on_refused) text.on_refused(text.sql, err);
}

void SqlTextQueue::Hold(Pass pass) {
  std::lock_guard lock(mu_);
  held_texts_ += static_cast<int32_t>(pass.texts.size());
  held_.push_front(std::move(pass));
}

SqlTextQueue::PassEnd SqlTextQueue::RunTransaction(DBConn& conn, Pass& pass,
                                                   std::vector<std::pair<size_t, Error>>* refused, Error* why) {
  // One commit for the pass: with durable commits each commit waits for the
  // log to reach the disk, so the pass costs one flush instead of one per
  // text, and the series cost one round trip per 64 texts instead of one
  // each. The savepoint before each text keeps one that fails from taking
  // the others with it, as when each text ran on its own.
  auto end = [&](const Error& err) {
    *why = err;
    if (conn.InTrans()) (void)conn.RollBack();
    return IsServerGoneError(err) ? PassEnd::kLost : PassEnd::kOneByOne;
  };
  if (Error err = conn.BeginTrans()) return end(err);
  switch (marks_.Open(conn, pass.mark, why)) {
    case PassMarks::Opened::kDone:
      marks_.Ended(conn, pass.mark);
      return PassEnd::kStored;
    case PassMarks::Opened::kAgain:
      return PassEnd::kLost;
    case PassMarks::Opened::kRun:
      break;
  }
  const std::vector<Text>& texts = pass.texts;
  std::vector<std::string_view> series;  // views of the pass's texts: no copy
  series.reserve(2 * std::min(texts.size(), kSeriesTexts));
  size_t i = 0;
  while (i < texts.size()) {
    series.clear();
    size_t bytes = 0;
    size_t j = i;
    for (; j < texts.size() && j - i < kSeriesTexts && bytes < kSeriesBytes; ++j) {
      series.emplace_back("SAVEPOINT q");
      series.emplace_back(WithoutClosingSemicolon(texts[j].sql));
      bytes += texts[j].sql.size();
    }
    auto [rows, err] = conn.ExecSqlSeries(series);
    if (!err) {
      i = j;
      continue;
    }
    const size_t ran = rows.size();
    // The statement that failed is a savepoint (even) or a text (odd); a
    // savepoint that fails, an error of the connection or of the locks, or
    // one the server did not number, leaves the pass to run again.
    if (IsRetryableDBError(err) || ran % 2 == 0 || DbErrorNumber(err) == 0) return end(err);
    const size_t failed = i + ran / 2;
    if (Error back = conn.ExecSql("ROLLBACK TO SAVEPOINT q").err) return end(back);
    refused->emplace_back(failed, err);
    i = failed + 1;
  }
  if (Error err = conn.Commit()) {
    // Without the server's answer the commit may have taken: the pass runs
    // again, and its mark tells.
    if (IsServerGoneError(err) || DbErrorNumber(err) == 0) {
      *why = err;
      return PassEnd::kCommitLost;
    }
    return end(err);
  }
  marks_.Ended(conn, pass.mark);
  return PassEnd::kCommitted;
}

void SqlTextQueue::DrainPass() {
  if (!WaitRetry()) return;
  if (Count() == 0) return;
  // The pass is a transaction that the end of the process leaves to roll
  // back by itself; its texts are counted there.
  KeepStatementsAtStop keep;

  DAOHelper dao(datasource_);
  dao.MaxPackageRowCount = 3000;
  // Nothing is taken before the connection answers.
  Error err = dao.PrepareDBConn();
  if (!err) err = dao.Conn()->GetFirstVal("SELECT 1").err;
  if (err) {
    AppLogger().WarnTypef(kSqlLogType, "准备连接异常:%s", err.message());
    (void)dao.Close();  // nothing ran on it
    Failed();
    return;
  }

  // A pass kept after a lost connection runs first, whole and with its mark.
  Pass pass;
  {
    std::lock_guard lock(mu_);
    if (!held_.empty()) {
      pass = std::move(held_.front());
      held_.pop_front();
      held_texts_ -= static_cast<int32_t>(pass.texts.size());
    }
  }
  if (pass.texts.empty()) {
    pass.texts.reserve(16);
    queue_.PopTaskArgMaxFunc(kDrainBatch, [&](ArgList& args) {
      if (args.empty() || !args[0].IsText()) {
        done_.fetch_add(1);
        return true;  // Push lets only texts in
      }
      pass.texts.push_back(Text{args[0].TakeText(), HookOf(args)});
      return true;
    });
  }

  bool lost = false;
  Error why;
  // Runs one pass; true when it has ended (committed, or found committed).
  auto run = [&](Pass& p) {
    if (Error e = marks_.Prepare(*dao.Conn(), p.mark)) {
      why = e;
      lost = true;
      return false;
    }
    std::vector<std::pair<size_t, Error>> refused;
    switch (RunTransaction(*dao.Conn(), p, &refused, &why)) {
      case PassEnd::kCommitted:
        done_.fetch_add(static_cast<int64_t>(p.texts.size()));
        for (const auto& [at, e] : refused) Refused(p.texts[at], e);
        return true;
      case PassEnd::kStored:
        // The run whose commit was lost had committed: what it refused is told now.
        done_.fetch_add(static_cast<int64_t>(p.texts.size()));
        for (const auto& [at, e] : p.refused) Refused(p.texts[at], e);
        return true;
      case PassEnd::kCommitLost:
        PassMarks::CommitLost(p.mark);
        p.refused = std::move(refused);
        lost = true;
        return false;
      case PassEnd::kLost:
        lost = true;
        return false;
      case PassEnd::kOneByOne:
        return false;
    }
    return false;
  };
  if (!pass.texts.empty() && !run(pass) && !lost) {
    // A deadlock or a lock wait: another transaction holds what these texts
    // need. Each one on its own now, so the pass cannot lose to it again.
    AppLogger().WarnTypef(kSqlLogType, "[%s]事务未完成,逐条重做:%s", name_, why.message());
    for (size_t k = 0; k < pass.texts.size(); ++k) {
      Pass one;
      one.texts.push_back(std::move(pass.texts[k]));
      if (run(one)) continue;
      // Lost again, or locked out again: this text and those after it wait.
      Pass rest;
      for (size_t r = k + 1; r < pass.texts.size(); ++r) rest.texts.push_back(std::move(pass.texts[r]));
      if (!rest.texts.empty()) Hold(std::move(rest));
      Hold(std::move(one));
      lost = true;
      break;
    }
  } else if (lost) {
    Hold(std::move(pass));
  }
  (void)dao.Close();  // the pass's transaction has ended, one way or the other
  if (lost) {
    AppLogger().WarnTypef(kSqlLogType, "准备连接异常:%s", why.message());
    Failed();
    return;
  }
  std::lock_guard lock(mu_);
  wait_ = Duration{0};
}

SqlTextQueue& mainDbQueue() {
  static NoDestructor<SqlTextQueue> q("mainDbQueue", kHostSource);
  return *q;
}
SqlTextQueue& logDbQueue() {
  static NoDestructor<SqlTextQueue> q("logDbQueue", kGnssSource);
  return *q;
}
SqlTextQueue& zevirivDbQueue() {
  static NoDestructor<SqlTextQueue> q("zevirivDbQueue", kHostSource);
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
    mainDbExecQueue().StartDBExecQueueService(kHostSource);
    logsDbExecQueue().StartDBExecQueueService(kGnssSource);
    zevirivDbExecQueue().StartDBExecQueueService(kHostSource);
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
