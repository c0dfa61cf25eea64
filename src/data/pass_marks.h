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
//
// Every queue of a database writes its marks into the one table, and their
// passes run side by side, so no statement on the table waits for another
// pass (under InnoDB's record, gap and next-key locks alike):
// - Inside a pass the table is written once: the insert of the pass's own
//   mark, its first statement. While that insert waits the pass holds no
//   lock yet, so nobody waits for it there. The insert waits only for an
//   earlier run of the same pass that is still committing (the point of the
//   mark), or for a moment for a deletion below.
// - A mark is deleted only once its pass is known to have committed (the
//   commit was answered, or the rerun found the mark), by its key, in an
//   autocommitted statement of its own outside any pass: it locks that one
//   row (or, when the row has gone already, the gap where it stood, until
//   the statement ends) and, holding it, waits for nothing else. The
//   marks left behind (by a process that was killed, or a deletion that
//   failed) are swept after a day the same way, row by row, found by a read
//   that locks nothing.
// So a wait on the table never closes a circle: the passes cannot deadlock
// on it, nor wait for one another there.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace gnss {

class DBConn;

// The table of the marks, in the queue's database; made when missing.
inline constexpr std::string_view kPassMarkTable = "db_queue_pass_marks";
extern const std::string_view kPassMarkTableTemplate;

// The mark of one pass, kept with the pass through its runs.
struct PassMark {
  std::string id;               // the run's mark; empty: the run is unmarked
  bool commit_unknown = false;  // a run's commit got no answer: it may have committed
};

class PassMarks {
 public:
  // How a run's transaction opened (PassMarks::Open).
  enum class Opened {
    kRun,    // the run goes on, marked (or unmarked: the table failed)
    kDone,   // the mark was there, an earlier run committed: rolled back, the pass is done
    kAgain,  // the connection, or a lock (an earlier run still committing): rolled back,
             // the pass runs again whole, after the queue's wait
  };

  explicit PassMarks(std::string queue_name) : name_(std::move(queue_name)) {}
  PassMarks(const PassMarks&) = delete;
  PassMarks& operator=(const PassMarks&) = delete;

  // A mark no other pass, of this process or another, has.
  static std::string NewMark();

  // Before a run of the pass, on its connection and outside a transaction:
  // makes the table when missing (after a failure, which is logged, passes
  // run unmarked and the table is tried again a minute later), sweeps once
  // an hour, and gives the run its mark: the pass's own after a lost
  // commit, else a new one. The error of a connection that was lost
  // meanwhile.
  [[nodiscard]] Error Prepare(DBConn& conn, PassMark& mark);
  // The run's first statement, in its transaction, which it rolls back
  // unless kRun (*why: the error).
  [[nodiscard]] Opened Open(DBConn& conn, PassMark& mark, Error* why);
  // The run committed, or Open found it done: its mark goes, outside any
  // transaction (left to the sweep when that fails).
  void Ended(DBConn& conn, PassMark& mark);
  // The run's commit got no answer: the next run keeps the mark.
  static void CommitLost(PassMark& mark) { mark.commit_unknown = !mark.id.empty(); }

 private:
  // The table could not be written: made again before the next marked run.
  void TableFailed(const Error& err);
  [[nodiscard]] Error Sweep(DBConn& conn);

  const std::string name_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point retry_at_{};  // guarded by mu_; the table's next try after a failure
  std::chrono::steady_clock::time_point sweep_at_{};  // guarded by mu_
};

}  // namespace gnss
