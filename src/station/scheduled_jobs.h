// The station network's two scheduled jobs: every night at 03:00 the month's
// session tables lose the NTRIP sessions that sent almost nothing or lasted
// almost no time, and at second 0 of every minute the in-memory caches of the
// latest station messages and atmosphere records are written back to their
// tables through the DB write queues. Each run opens and closes its own
// connection; a run due while the job's previous run still goes on is
// skipped (and logged); thread-safe.
#pragma once

#include <string>

namespace gnss {

class DAOHelper;

// The schedules, six fields with seconds first, on the local clock.
inline constexpr char kCleanSessionsSchedule[] = "0 0 3 * * *";
inline constexpr char kFlushCachesSchedule[] = "0 */1 * * * *";

// Starts both scheduled jobs, not only the clean-up its name says: the
// nightly clean-up of the session tables (kCleanSessionsSchedule,
// cleanSessionsJob) and the per-minute write-back of the station caches
// (kFlushCachesSchedule, flushCachesJob), each on a scheduler of its own
// until the process ends. Called once by the entry at start-up; a later call
// does nothing.
void CrontabClean();

// Cleans the monthly session table of the local month, then its shards "00"
// to "19" in order, on one connection of "gnss"; the first failed statement
// ends the run.
void cleanSessionsJob();

// Writes every entry of siteMsgCache and then of atmoCache back, on one
// connection of "host" for the look-ups (batched, two statements for up to
// kLookupBatch stations); the writes go to the queues.
void flushCachesJob();

// The visitors of the two cache walks; false ends the walk. flushSiteMsg looks
// up the station on the job's connection.
bool flushSiteMsg(DAOHelper& dao, const std::string& id, const std::string& text);
bool flushAtmoRecord(const std::string& lineid, const std::string& text);

}  // namespace gnss
