#include "data/pass_marks.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "data/db_conn.h"
#include "data/db_driver.h"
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

constexpr size_t kDeletesPerPass = 256;  // marks of ended passes one pass deletes at most
// Marks waiting to be deleted at most: should passes keep failing to delete
// them, the rest is left to the sweep.
constexpr size_t kEndedMost = 8192;
constexpr auto kTableRetry = std::chrono::minutes(1);
constexpr auto kSweepEvery = std::chrono::hours(1);

}  // namespace

bool IsMarkStoredError(const Error& err) {
  constexpr int kDuplicateKey = 1062;  // ER_DUP_ENTRY
  return err && DbErrorNumber(err) == kDuplicateKey;
}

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

Result<bool> PassMarks::Prepare(DBConn& conn) {
  const auto now = std::chrono::steady_clock::now();
  bool make = false;
  bool sweep = false;
  {
    std::lock_guard lock(mu_);
    make = !ready_.load() && now >= retry_at_;
    if (!make && !ready_.load()) return Ok(false);
    if (now >= sweep_at_) {
      sweep = true;
      sweep_at_ = now + kSweepEvery;
    }
  }
  if (make) {
    auto [sql, err] = conn.CheckCreateTable2(kPassMarkTable, kPassMarkTableTemplate);
    if (err && IsServerGoneError(err)) {
      std::lock_guard lock(mu_);
      sweep_at_ = {};
      return {false, err};
    }
    if (err) {
      std::lock_guard lock(mu_);
      retry_at_ = now + kTableRetry;
      sweep_at_ = {};
      AppLogger().WarnTypef("DB", "[%s]无法建立提交标记表%s,批次不带标记执行:%s", name_, kPassMarkTable, err.message());
      return Ok(false);
    }
    ready_ = true;
  }
  if (sweep) {
    // Marks of passes that a process ended without deleting (a crash, a kill)
    // are of no use once no process can run their passes again.
    auto [rows, err] =
        conn.ExecSql(Sprintf("DELETE FROM %s WHERE FTime < NOW() - INTERVAL 1 DAY LIMIT 10000", kPassMarkTable));
    if (err && IsServerGoneError(err)) return {false, err};
    // Hourly at most: a sweep that keeps failing shows, and the passes go on.
    if (err) AppLogger().WarnTypef("DB", "[%s]清理过期提交标记失败:%s", name_, err.message());
  }
  return Ok(true);
}

std::vector<std::string> PassMarks::Opening(const std::string& mark, std::vector<std::string>* taken) {
  std::vector<std::string> out;
  out.push_back(Sprintf("INSERT INTO %s (FPassID, FTime) VALUES ('%s', NOW())", kPassMarkTable, mark));
  {
    std::lock_guard lock(mu_);
    const size_t n = std::min(ended_.size(), kDeletesPerPass);
    taken->assign(std::make_move_iterator(ended_.end() - static_cast<std::ptrdiff_t>(n)),
                  std::make_move_iterator(ended_.end()));
    ended_.resize(ended_.size() - n);
  }
  if (!taken->empty()) {
    // The marks are ours (hexadecimal digits and dashes): nothing to escape.
    std::string in;
    for (const std::string& m : *taken) {
      if (!in.empty()) in += ',';
      in += '\'';
      in += m;
      in += '\'';
    }
    out.push_back(Sprintf("DELETE FROM %s WHERE FPassID IN (%s)", kPassMarkTable, in));
  }
  return out;
}

void PassMarks::Ended(std::string mark) {
  std::lock_guard lock(mu_);
  if (ended_.size() < kEndedMost) ended_.push_back(std::move(mark));
}

void PassMarks::GiveBack(std::vector<std::string> taken) {
  std::lock_guard lock(mu_);
  for (std::string& m : taken) {
    if (ended_.size() >= kEndedMost) break;
    ended_.push_back(std::move(m));
  }
}

void PassMarks::TableFailed(const Error& err) {
  std::lock_guard lock(mu_);
  if (ready_.exchange(false)) {
    AppLogger().WarnTypef("DB", "[%s]提交标记表%s不可用,重建:%s", name_, kPassMarkTable, err.message());
  }
  retry_at_ = {};
}

}  // namespace gnss
