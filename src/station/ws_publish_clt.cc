#include "station/ws_publish_clt.h"

#include <atomic>

#include "data/app_config.h"
#include "foundation/panic.h"

namespace gnss {

namespace {

constexpr char kWsUrlSetting[] = "ws-url";

std::atomic<std::shared_ptr<WsHttpClt>>& PublishClient() {
  static auto* client = new std::atomic<std::shared_ptr<WsHttpClt>>();  // lives for the whole process
  return *client;
}

}  // namespace

std::shared_ptr<WsHttpClt> wsPublishClt() {
  return PublishClient().load();
}

void StartWsCltService() {
  std::shared_ptr<WsHttpClt> client = NewWsHttpClt(AppConfigString(kWsUrlSetting, ""), "");
  PublishClient().store(client);
  GoFunc2([client] { client->Start(); });
}

}  // namespace gnss
