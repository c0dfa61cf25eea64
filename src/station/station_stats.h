// Station statistics: the per-station messages that the stream services post
// in batches to "/api/web/sys/BatchRecData". A message that arrived late is
// queued as a row of caster_site_msg_history; the latest message of each
// station that carried signal-to-noise figures is kept here until the
// per-minute job writes it back. Thread-safe: requests run at once, the cache
// is a concurrent map whose entries are replaced whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "foundation/sync_map.h"
#include "web/route_form.h"

namespace gnss {

inline constexpr std::string_view kBatchRecDataRoute = "/api/web/sys/BatchRecData";

// A message whose receive delay is above this many seconds is kept as history.
inline constexpr int64_t kLateMessageSeconds = 3;

// Station mount point → the JSON text of its latest message with "snr"
// (members "id", "delaysecs", "rtcm_t", "sat", "recv_t", "recv_delaysecs",
// "snr", "projectid"). Entries are replaced, never removed.
SyncMap<std::string>& siteMsgCache();

// The eight-member record of one message of the list, "recv_t" as
// yyyy-mm-dd hh:mm:ss and "recv_delaysecs" a whole number; a message that
// is no object gives empty texts and 0.
SuperValue SiteMsgRecord(const SuperValue& message, const std::string& projectid);

// The INSERT of the record into caster_site_msg_history, every value a literal.
std::string SiteMsgHistoryInsert(const SuperValue& record);

// Takes in one batch: the elements of the parsed list (an array's elements,
// an object's member values) queued and cached by their delay and "snr".
void StoreSiteMsgs(const SuperValue& list, const std::string& projectid);

// "/api/web/sys/BatchRecData", without token.
RouteGroup BatchRecDataRoutes();

}  // namespace gnss
