// The marks of the DB write queues' passes. Each pass's transaction first
// writes a row of its own (a mark, unique to the pass) into a table of the
// queue's database. When the connection is lost while the pass commits, the
// queue cannot tell whether the commit took; the pass then runs again with
// the same mark first, and the mark's row answers: already there (the first
// run committed) -> the pass is done and nothing is written twice; still
// held by the first run, whose commit the server has not finished -> the
// insert waits for that transaction and then finds the row, or finds it
// gone when the first run rolled back and the pass runs again. A plain look
// for the row would miss a commit still waiting on the server.
// The marks of passes that ended are deleted by later passes of the queue;
// those left behind by a process that ended are swept after a day.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace gnss {

class DBConn;

// The table of the marks, in the queue's database; made when missing.
inline constexpr std::string_view kPassMarkTable = "db_queue_pass_marks";
extern const std::string_view kPassMarkTableTemplate;

// True when a pass's mark is already stored: its first run committed.
bool IsMarkStoredError(const Error& err);

class PassMarks {
 public:
  explicit PassMarks(std::string queue_name) : name_(std::move(queue_name)) {}
  PassMarks(const PassMarks&) = delete;
  PassMarks& operator=(const PassMarks&) = delete;

  // A mark no other pass, of this process or another, has.
  static std::string NewMark();

  // Before a pass's transaction, on its connection: whether the pass is to
  // be marked. Makes the table when missing (after a failure, which is
  // logged, passes run unmarked and the table is tried again a minute
  // later) and once an hour sweeps the marks older than a day. The error of
  // a connection that was lost meanwhile.
  Result<bool> Prepare(DBConn& conn);

  // The statements that open a marked pass's transaction: the mark's
  // insert, and the deletion of marks of passes that have ended (taken
  // from the queue's list into *taken).
  std::vector<std::string> Opening(const std::string& mark, std::vector<std::string>* taken);
  // The pass committed (or found its mark stored): its mark may go.
  void Ended(std::string mark);
  // The pass did not commit: the marks it was to delete wait for the next one.
  void GiveBack(std::vector<std::string> taken);
  // The opening failed with an error of the table itself (not of the
  // connection or of the locks): made again before the next marked pass.
  void TableFailed(const Error& err);

 private:
  const std::string name_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point retry_at_{};  // guarded by mu_; the table's next try after a failure
  std::chrono::steady_clock::time_point sweep_at_{};  // guarded by mu_
  std::vector<std::string> ended_;                    // guarded by mu_; marks to delete
};

}  // namespace gnss
