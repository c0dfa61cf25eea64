// Faults the tests of the write queues make in a pass (the queued statements
// run on one connection, in one transaction) on a test database: a deadlock
// with another transaction, and the pass's connection killed while one of
// its statements runs. Both queues promise the same after either: every
// statement in once.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "data/db_conn.h"

namespace gnss::testing {

// The deadlock: two transactions take two rows of the table "d" in opposite
// order. The other one holds rows 2 to 1000 from the start; the pass takes
// row 1 (kDeadlockFirst) and then waits for row 2 (kDeadlockSecond). Once it
// waits, the other one takes row 1 and commits, and the server ends the
// lighter of the two, the pass's, as the deadlock's victim. After the pass
// has run again, once, "SELECT v FROM d WHERE n = 1" (and n = 2) reads 101.
inline constexpr char kDeadlockFirst[] = "UPDATE d SET v = v + 100 WHERE n = 1";
inline constexpr char kDeadlockSecond[] = "UPDATE d SET v = v + 100 WHERE n = 2";

// Makes the table "d" (rows 1 to 1000, v 0) through `conn` and opens on
// `other`, a connection of the same database, the transaction that holds
// rows 2 to 1000 (and never row 1, whatever the plan). Before the pass
// starts, and before the queue of the pass is made: `other` must go first,
// or a failed check leaves the pass waiting for its rows for ever.
::testing::AssertionResult StartDeadlock(DBConn& conn, DBConn& other);

// Waits (60 s at the most) until the pass runs kDeadlockSecond on the
// database, looked up through `conn` (the lock-wait view of the transactions
// does not always list it), then closes the circle on `other` and commits.
::testing::AssertionResult CloseDeadlock(DBConn& conn, DBConn& other, std::string_view database);

// Kills, `times` times, the connection that runs a statement holding
// `marker` on the database (looked up and killed through `conn`), each time
// a new one: the pass runs again after each kill. Fails when no new one came
// within 60 s.
::testing::AssertionResult KillPassConnection(DBConn& conn, std::string_view database, std::string_view marker,
                                              int times);

}  // namespace gnss::testing
