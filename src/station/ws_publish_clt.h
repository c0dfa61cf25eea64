// The station network's publishing WebSocket client: wsPublishClt, made by
// StartWsCltService for the hub address "ws-url" of the application
// configuration, through which the configuration-distribution handlers
// publish, and the one rule that keeps a station's connection text out of
// what the log shows of a publication. Made once at start-up on the entry's
// thread; publishing is thread-safe; the client lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "station/config_template.h"
#include "ws/ws_http_clt.h"

namespace gnss {

// The application configuration's member naming the hub.
inline constexpr char kWsUrlSetting[] = "ws-url";

// The process-wide publishing client; null before StartWsCltService.
std::shared_ptr<WsHttpClt> wsPublishClt();

// Makes wsPublishClt for "ws-url" (empty when the member is missing) with an
// empty origin, no topic and no receive callback, and runs its connect loop
// on a thread of its own; returns at once. With "internal-key" set, its
// upgrades carry that key.
void StartWsCltService();
// The same for a given hub address and key (the configuration's, or a test's
// hub); an empty key is not sent.
void StartWsCltServiceFor(const std::string& url, const std::string& key = "");

// The upgrade headers that present the key to the hub: none for an empty key.
WsDialHeaders HubKeyHeaders(const std::string& key);

// Publishes a station or project configuration payload on the topic through
// wsPublishClt, always in the {"__topic":...,"__msg":...} envelope: a payload
// that holds the text "__topic" (a mount point or connection text may) would
// otherwise go out bare and be filed under no topic. "尚未建立连接..." before
// the client exists or while its link is down.
Error PublishConfigPayload(const std::string& topic, std::string_view payload);

// What a line on standard output or in the log shows in place of a
// station's connection text ("$connstring$", "fconnstring"); only the
// published configuration carries the text itself.
inline constexpr std::string_view kHiddenConnString = "***";
std::string MaskStationConnString(std::string_view connstring);

// Publishes a station's configuration to one project: `fill(names)` as a
// ConfigPayload on ProjectTopic(names.project) through PublishConfigPayload,
// after the "DB" line "下发配置：" + payload + topic with the copy that
// `fill` makes of the names with the masked connection text, so the station's
// password goes to the hub alone. A failure to publish is logged; nobody
// waits for a publication.
void PublishStationConfig(const StationTemplateNames& names,
                          const std::function<std::string(const StationTemplateNames&)>& fill);

}  // namespace gnss
