/*
 * Provokes a deadlock or a lost connection in a pass that runs elsewhere, using the server's
 * process list to see when the pass has reached the right statement. StartDeadlock leaves a
 * transaction open on the second connection, and CloseDeadlock needs that same connection to
 * complete the circle and commit. KillPassConnection works without them. A failed statement or
 * wait comes back as an AssertionFailure that carries the SQL.
 */
#include "support/pass_faults.h"

#include <chrono>
#include <string>

#include "support/mysql_fixture.h"
#include "support/test_sync.h"

namespace gnss::testing {

namespace {

constexpr std::chrono::seconds kPassBound{60};

::testing::AssertionResult Run(DBConn& conn, std::string_view sql) {
  auto [n, err] = conn.ExecSql(sql);
  if (err) return ::testing::AssertionFailure() << sql << ": " << err.message();
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult StartDeadlock(DBConn& conn, DBConn& other) {
  for (std::string_view sql : {
           "CREATE TABLE d (n int NOT NULL PRIMARY KEY, v int NOT NULL)",
           "INSERT INTO d (n, v) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) "
           "SELECT n, 0 FROM s",
       }) {
    if (auto done = Run(conn, sql); !done) return done;
  }
  // Read committed: a plan that scans the whole table (the optimizer's
  // choice, on statistics that lag behind the insert) then keeps no lock on
  // row 1, which the pass must take before it waits.
  if (auto done = Run(other, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !done) return done;
  if (auto done = Run(other, "START TRANSACTION"); !done) return done;
  // The transaction stays open on return, with 999 changed rows against the pass's one, which
  // makes the pass the lighter victim.
  return Run(other, "UPDATE d SET v = v + 1 WHERE n >= 2");
}

::testing::AssertionResult CloseDeadlock(DBConn& conn, DBConn& other, std::string_view database) {
  // INFO is compared as a whole, so this query, which merely contains the pass's statement, does
  // not count itself. The statement can sit inside single quotes because it has none of its own.
  const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                              std::string(database) + "' AND COMMAND = 'Query' AND INFO = '" + kDeadlockSecond + "'";
  if (!AwaitTrueWithin(kPassBound, [&] { return Cell(conn, waiting) == "1"; })) {
    return ::testing::AssertionFailure() << "the pass did not wait for row 2: " << waiting << " gives "
                                         << Cell(conn, waiting);
  }
  // Row 1 is held by the waiting pass, so this update closes the circle and can finish once the
  // server has rolled the pass back.
  if (auto done = Run(other, "UPDATE d SET v = v + 1 WHERE n = 1"); !done) return done;
  return Run(other, "COMMIT");
}

::testing::AssertionResult KillPassConnection(DBConn& conn, std::string_view database, std::string_view marker,
                                              int times) {
  // The LIKE pattern also matches this query's own text, hence the CONNECTION_ID() exclusion. With
  // no match COALESCE gives 0, which the wait below treats as not yet.
  const std::string running = "SELECT COALESCE(MAX(ID), 0) FROM information_schema.PROCESSLIST WHERE DB = '" +
                              std::string(database) + "' AND ID <> CONNECTION_ID() AND INFO LIKE '%" +
                              std::string(marker) + "%'";
  int64_t last = 0;
  for (int kill = 0; kill < times; ++kill) {
    int64_t id = 0;
    if (!AwaitTrueWithin(kPassBound, [&] {
          id = CellNumber(conn, running);
          // A killed connection can stay listed for a moment; comparing with the last id keeps it
          // from being counted as the pass's next attempt.
          return id > 0 && id != last;
        })) {
      return ::testing::AssertionFailure() << "no new connection ran the pass after kill " << kill << ": " << running;
    }
    if (auto done = Run(conn, "KILL CONNECTION " + std::to_string(id)); !done) return done;
    last = id;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace gnss::testing
