// Station statistics: the per-station messages that the stream services post
// in batches to "/api/web/sys/BatchRecData". A message that arrived late is
// queued as a row of caster_site_msg_history; the latest message of each
// station that carried signal-to-noise figures is kept here until the
// per-minute job writes it back. Thread-safe: requests run at once, the cache
// is a concurrent map whose entries are replaced whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "data/db_conn.h"
#include "data/super_value.h"
#include "foundation/sync_map.h"
#include "foundation/time_value.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kBatchRecDataRoute = "/api/web/sys/BatchRecData";

// A message whose receive delay is above this many seconds is kept as history.
inline constexpr int64_t kLateMessageSeconds = 3;

// Station mount point → the JSON text of its latest message with "snr"
// (members "id", "delaysecs", "rtcm_t", "sat", "recv_t", "recv_delaysecs",
// "snr", "projectid"). Only ids of stations are kept, each under the
// station's own FMountPoint (and with it as "id") however the message spelt
// it; entries are replaced, never removed.
SyncMap<std::string>& siteMsgCache();

// The eight-member record of one message of the list, "recv_t" as
// yyyy-mm-dd hh:mm:ss and "recv_delaysecs" a whole number; a message that
// is no object gives empty texts and 0.
SuperValue SiteMsgRecord(const SuperValue& message, const std::string& projectid);

// The request's "list" parsed within the limits: an array or object of
// messages, or any other JSON value (a lone number included), which holds
// none; the parse error when the text is no JSON or past the limits.
Result<SuperValue> ParseSiteMsgList(std::string_view text, const json::ReadLimits& limits);

// The INSERT of the record into caster_site_msg_history, every value a literal.
std::string SiteMsgHistoryInsert(const SuperValue& record);

// A mount point as the tables' key columns compare it (letter case and
// trailing blanks aside), so that a batched look-up matches what
// "where FMountPoint=?" would.
std::string MountPointKey(std::string_view id);

// How many keys one batched look-up binds.
inline constexpr size_t kLookupBatch = 500;

// Of the keys, those that the key column of the table holds: MountPointKey
// of the key -> the text of value_column in its first row. Table and column
// names are the caller's fixed texts; the keys are bound, kLookupBatch to a
// statement.
Result<std::map<std::string, std::string>> LookUpKeys(DBConn& conn, std::string_view table, std::string_view key_column,
                                                      std::string_view value_column, std::span<const std::string> keys);

// Messages whose id names no station, refused from siteMsgCache: counted,
// and logged at most once an interval with the count since the last line
// and one of the ids, so a peer posting ids by the thousand neither fills
// the cache nor the log. Thread-safe.
class RefusedSiteIds {
 public:
  explicit RefusedSiteIds(Duration interval = kMinute) : interval_(interval) {}
  // Counts n refusals; writes the line when the interval has passed since
  // the last one (or none was written yet). Whether it wrote one.
  bool Note(int64_t n, std::string_view example, const Time& now);

 private:
  const Duration interval_;
  std::mutex mu_;
  int64_t count_ = 0;  // guarded by mu_; refusals not yet in a line
  std::string example_;
  Time last_;  // guarded by mu_; zero before the first line
};

// Takes in one batch: the elements of the parsed list (an array's elements,
// an object's member values) queued by their delay, and those with "snr"
// whose id names a station (looked up on the connection) cached under the
// station's own mount point; the others are refused and counted. Without
// the look-up nothing is cached.
void StoreSiteMsgs(const SuperValue& list, const std::string& projectid, DBConn& conn);

// "/api/web/sys/BatchRecData", without token.
RouteGroup BatchRecDataRoutes();

}  // namespace gnss
