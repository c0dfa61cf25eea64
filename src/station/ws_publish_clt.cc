#include "station/ws_publish_clt.h"

#include <atomic>

#include "data/app_config.h"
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

void StartWsCltServiceFor(const std::string& url, const std::string& key) {
  std::shared_ptr<WsHttpClt> client = NewWsHttpClt(url, "", HubKeyHeaders(key));
  PublishClient().store(client);
  GoFunc2([client] { client->Start(); });
}

}  // namespace gnss
