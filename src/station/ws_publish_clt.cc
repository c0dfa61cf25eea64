/*
 * Keeps the publishing client in an atomic pointer and sends station configurations through it.
 * Start-up stores the client and then runs its connect loop; a publication loads the pointer, so
 * it fails with an error until start-up has run.
 */
#include "station/ws_publish_clt.h"

#include <atomic>

#include "data/app_config.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"

namespace gnss {

namespace {

std::atomic<std::shared_ptr<WsHttpClt>>& PublishClient() {
  static NoDestructor<std::atomic<std::shared_ptr<WsHttpClt>>> client;
  return *client;
}

}  // namespace

std::shared_ptr<WsHttpClt> wsPublishClt() {
  return PublishClient().load();
}

void StartWsCltService() {
  StartWsCltServiceFor(AppConfigString(kWsUrlSetting, ""), AppConfigString(kInternalKeySetting, ""));
}

WsDialHeaders HubKeyHeaders(const std::string& key) {
  if (key.empty()) return {};
  return {{kWsInternalKeyHeader, key}};
}

Error PublishConfigPayload(const std::string& topic, std::string_view payload) {
  std::shared_ptr<WsHttpClt> client = wsPublishClt();
  if (!client) return Error("尚未建立连接...");
  return client->PublishInEnvelope(topic, payload);
}

std::string MaskStationConnString(std::string_view) {
  // Connection texts come in many forms (user:pass@host, host:port/mount:
  // user:pass, ?password=..., blank-separated words), so no rule can tell
  // the password from the rest: the whole text is hidden.
  return std::string(kHiddenConnString);
}

// fill runs twice, first with the masked names for the log and then with the real ones for the
// hub. The log line is written before the attempt, so it shows that a publication was tried, not
// that it arrived.
void PublishStationConfig(const StationTemplateNames& names,
                          const std::function<std::string(const StationTemplateNames&)>& fill) {
  const std::string topic = ProjectTopic(names.project);
  StationTemplateNames shown = names;
  shown.connstring = MaskStationConnString(names.connstring);
  AppLogger().WarnTypef("DB", "下发配置：%s", ConfigPayload(fill(shown)) + topic);
  Error err = PublishConfigPayload(topic, ConfigPayload(fill(names)));
  if (err) AppLogger().WarnTypef("DB", "下发配置：%s", err.message());
}

void StartWsCltServiceFor(const std::string& url, const std::string& key) {
  std::shared_ptr<WsHttpClt> client = NewWsHttpClt(url, "", HubKeyHeaders(key));
  // Stored before the loop starts, so publishers may get a client whose link is not up yet.
  PublishClient().store(client);
  GoFunc2([client] { client->Start(); });
}

}  // namespace gnss
