// Station statistics: the per-station messages that the stream services post
// in batches. The latest message of each station that carried signal-to-noise
// figures is kept here until the per-minute job writes it back.
#pragma once

#include <string>

#include "foundation/sync_map.h"

namespace gnss {

// Station mount point → the JSON text of its latest message with "snr"
// (members "id", "delaysecs", "rtcm_t", "sat", "recv_t", "recv_delaysecs",
// "snr", "projectid"). Entries are replaced, never removed.
SyncMap<std::string>& siteMsgCache();

}  // namespace gnss
