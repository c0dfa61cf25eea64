/*
 * Counts each occurrence before taking the lock, then decides under it whether the current second
 * has a line left.
 */
#include "foundation/every_second_log.h"

#include <string>

#include "foundation/text_tools.h"

namespace gnss {

namespace {
constexpr int kStatementHeadBytes = 300;
}  // namespace

std::optional<int64_t> EverySecondLog::Note() {
  count_.fetch_add(1);
  std::lock_guard lock(mu_);
  const Time now = ClockNow(clock_);
  // A clock set back starts a new second too.
  if (lines_ == 0 || now.Sub(since_) >= kSecond || now.Sub(since_) < Duration(0)) {
    since_ = now;
    lines_ = 0;
  }
  if (lines_ >= per_second_) return std::nullopt;
  ++lines_;
  // The count restarts here: at one line a second, five calls in one second yield 1, and the next
  // second's first call yields 5.
  return count_.exchange(0);
}

std::string StatementHead(std::string_view sql) {
  if (sql.size() <= static_cast<size_t>(kStatementHeadBytes)) return std::string(sql);
  return TrimUtf8Buf(sql, kStatementHeadBytes) + "...";
}

}  // namespace gnss
