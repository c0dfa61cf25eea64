#include "data/pass_marks.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>

#include "data/db_conn.h"
#include "data/db_driver.h"
#include "data/sql_literal.h"
#include "foundation/format.h"
#include "foundation/logger.h"

namespace gnss {

const std::string_view kPassMarkTableTemplate =
    "CREATE TABLE IF NOT EXISTS `$rep_table$` (\n"
    "  `FPassID` varchar(64) CHARACTER SET ascii NOT NULL,\n"
    "  `FTime` datetime NOT NULL,\n"
    "  PRIMARY KEY (`FPassID`),\n"
    "  KEY `FTime` (`FTime`)\n"
    ") ENGINE=InnoDB";

namespace {

constexpr size_t kSweepMost = 1000;  // marks one sweep deletes at most
constexpr auto kTableRetry = std::chrono::minutes(1);
constexpr auto kSweepEvery = std::chrono::hours(1);

bool IsMarkStoredError(const Error& err) {
  constexpr int kDuplicateKey = 1062;  // ER_DUP_ENTRY
  return err && DbErrorNumber(err) == kDuplicateKey;
}

// The deletion of one mark by its key alone: the row's lock and nothing else.
std::string MarkDeletion(const std::string& id) {
  return Sprintf("DELETE FROM %s WHERE FPassID = %s", kPassMarkTable, ToSQLVal(AnyValue(id)));
}

}  // namespace

std::string PassMarks::NewMark() {
  // A random part per process, so marks of processes started side by side
  // or one after another never meet, and a count within it.
  static const std::string prefix = [] {
    std::random_device rd;
    const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return Sprintf("%016x-%x", r, static_cast<int64_t>(::getpid()));
  }();
  static std::atomic<uint64_t> next{0};
  return Sprintf("%s-%x", prefix, next.fetch_add(1) + 1);
}

Error PassMarks::Prepare(DBConn& conn, PassMark& mark) {
  const auto now = std::chrono::steady_clock::now();
  bool make = false;
  bool sweep = false;
  bool marked = true;
  {
    std::lock_guard lock(mu_);
    make = !ready_.load() && now >= retry_at_;
    marked = make || ready_.load();
    if (marked && now >= sweep_at_) {
      sweep = true;
      sweep_at_ = now + kSweepEvery;
    }
  }
  if (make) {
    auto [sql, err] = conn.CheckCreateTable2(kPassMarkTable, kPassMarkTableTemplate);
    if (err && IsServerGoneError(err)) {
      std::lock_guard lock(mu_);
      sweep_at_ = {};
      return err;
    }
    if (err) {
      std::lock_guard lock(mu_);
      retry_at_ = now + kTableRetry;
      sweep_at_ = {};
      AppLogger().WarnTypef("DB", "[%s]无法建立提交标记表%s,批次不带标记执行:%s", name_, kPassMarkTable, err.message());
      marked = false;
      sweep = false;
    } else {
      ready_ = true;
    }
  }
  if (sweep) {
    if (Error err = Sweep(conn); err && IsServerGoneError(err)) return err;
  }
  // A new mark for every run but the one after a lost commit: a run that
  // ended otherwise left nothing committed, unless a work broke its
  // transaction (a fault, an implicit commit), and the pass must then not
  // take its own mark for done.
  if (!marked) {
    mark.id.clear();  // the table cannot be made: as unmarked passes ran before it
  } else if (!mark.commit_unknown || mark.id.empty()) {
    mark.id = NewMark();
  }
  return Error::None();
}

Error PassMarks::Sweep(DBConn& conn) {
  // Marks of passes that a process ended without deleting (a crash, a
  // kill, a deletion that failed) are of no use once no process can run
  // their passes again. Found by a plain read, which locks nothing, and
  // deleted one by one: no lock of the sweep is ever held while it waits.
  auto [rows, err] = conn.GetRowList(Sprintf("SELECT FPassID FROM %s WHERE FTime < NOW() - INTERVAL 1 DAY LIMIT %d",
                                             kPassMarkTable, static_cast<int64_t>(kSweepMost)));
  for (size_t i = 0; !err && i < rows.size(); ++i) {
    if (!rows[i].empty()) err = conn.ExecSql(MarkDeletion(rows[i][0].AsString())).err;
  }
  // Hourly at most: a sweep that keeps failing shows, and the passes go on.
  if (err && !IsServerGoneError(err)) AppLogger().WarnTypef("DB", "[%s]清理过期提交标记失败:%s", name_, err.message());
  return err;
}

PassMarks::Opened PassMarks::Open(DBConn& conn, PassMark& mark, Error* why) {
  if (mark.id.empty()) return Opened::kRun;
  // The mark is ours (hexadecimal digits and dashes): nothing to escape.
  Error err =
      conn.ExecSql(Sprintf("INSERT INTO %s (FPassID, FTime) VALUES ('%s', NOW())", kPassMarkTable, mark.id)).err;
  if (!err) {
    // The mark is ours now: no earlier run committed, and none still can.
    mark.commit_unknown = false;
    return Opened::kRun;
  }
  if (IsMarkStoredError(err)) {
    (void)conn.RollBack();
    return Opened::kDone;
  }
  if (IsRetryableDBError(err) || DbErrorNumber(err) == 0) {
    // The connection, or a wait for an earlier run still committing on the
    // server, which must end first: the pass stays whole.
    *why = err;
    (void)conn.RollBack();
    return Opened::kAgain;
  }
  // An error of the table itself: a run whose mark cannot be written runs
  // unmarked, as passes ran before marks (the table is made again for the
  // next run).
  TableFailed(err);
  mark.id.clear();
  mark.commit_unknown = false;
  return Opened::kRun;
}

void PassMarks::Ended(DBConn& conn, PassMark& mark) {
  if (!mark.id.empty()) (void)conn.ExecSql(MarkDeletion(mark.id));  // a failure leaves it to the sweep
  mark = PassMark{};
}

void PassMarks::TableFailed(const Error& err) {
  std::lock_guard lock(mu_);
  if (ready_.exchange(false)) {
    AppLogger().WarnTypef("DB", "[%s]提交标记表%s不可用,重建:%s", name_, kPassMarkTable, err.message());
  }
  retry_at_ = {};
}

}  // namespace gnss
