// The stream-chain report collector: wsCollectorClt, a second topic client
// to the hub "ws-url", subscribed to "/cmd/wsoutput". Each report stamps the
// station's FLastUptime and is stored as the station's latest value of its
// kind in caster_ntripsvr_monitor; a position report ("posi-1005") updates
// the station's stored position instead, when the station allows it.
// Threading: onCollectorTopic runs on the client's reading thread and only
// posts; handleWsOutput runs on DefaultWorkers, one report at a time per
// topic, each on a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "data/super_value.h"
#include "foundation/any_value.h"
#include "ws/ws_http_clt.h"

namespace gnss {

inline constexpr std::string_view kWsOutputTopic = "/cmd/wsoutput";
inline constexpr std::string_view kPositionReportType = "posi-1005";

// The process-wide collecting client; null before StartWsCollectorService.
std::shared_ptr<WsHttpClt> wsCollectorClt();

// Makes wsCollectorClt for "ws-url" (empty when the member is missing) with
// an empty origin, subscribed to "/cmd/wsoutput" with onCollectorTopic as
// its receive callback, and runs its connect loop on a thread of its own;
// returns at once. With "internal-key" set, its upgrades carry that key.
void StartWsCollectorService();
// The same for a given hub address and key (the configuration's, or a test's
// hub); an empty key is not sent.
void StartWsCollectorServiceFor(const std::string& url, const std::string& key = "");

// The receive callback: a report that is an object is posted to
// DefaultWorkers, grouped by its topic; any other value is dropped with a
// warning.
void onCollectorTopic(WsHttpClt& client, const std::string& topic, const AnyValue& value);

// Stores one report (see the header comment); reports of other topics are
// passed over. The report must be owned by the calling thread alone.
void handleWsOutput(const std::string& topic, const SuperValue& report);

// A geodetic figure as the C conversion %.12G writes it.
std::string GeodeticText(double value);

}  // namespace gnss
