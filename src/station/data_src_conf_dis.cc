/*
 * Builds the configuration message of one configid and hands it to the publisher. DateSRCConfDis
 * fetches the "DATA-SRC" record and the current template, then ProjectConfigPayload does the
 * filling without touching the database.
 */
#include "station/data_src_conf_dis.h"

#include <memory>
#include <string>

#include "foundation/logger.h"
#include "station/config_template.h"
#include "station/ws_publish_clt.h"
#include "web/replies.h"

namespace gnss {

// A configid not found in the list gives an empty project, and unreadable configuration text gives
// empty ports; the template is filled and returned either way.
std::string ProjectConfigPayload(const SuperValue& data_src, std::string_view template_text, std::string_view configid,
                                 std::string_view config_text) {
  std::string project = RegionOfConfigId(data_src, configid);
  std::string obs_port;
  std::string eph_port;
  auto [conf, err] = NewSVFromBuf(config_text);
  if (!err && conf.IsObject()) {  // a text that is no JSON object names no port
    obs_port = conf.StringByName("obs-port", "");
    eph_port = conf.StringByName("eph-port", "");
  }
  return ConfigPayload(FillProjectTemplate(template_text, configid, project, obs_port, eph_port));
}

StepResult DateSRCConfDis(std::string_view configid, std::string_view config_text) {
  auto [data_src, err] = fid_get_config("FConfig", kDataSrcId);
  if (err) {
    AppLogger().WarnTypef("DB", "查询区域配置方法调用异常：%s", err.message());
    return {false, std::string(kMsgLookupFailed)};
  }
  // Covers a stored text that does not parse as well, since fid_get_config reports both as no
  // value.
  if (!data_src) return {false, std::string(kMsgNoDataSrc)};
  std::string payload = ProjectConfigPayload(*data_src, projectTemplate(), configid, config_text);
  // Fire and forget: without a link the configuration is not kept.
  (void)PublishConfigPayload(ConfigIdTopic(configid), payload);
  return {true, "数据源配置下发成功！"};
}

}  // namespace gnss
