// DateSRCConfDis: the project configuration of one configid, filled from the
// current project template with the configid's project (from "DATA-SRC")
// and the ports of the configuration text, published on "/cmd/" + configid
// through wsPublishClt. Thread-safe; keeps no state.
#pragma once

#include <string_view>

#include "station/config_records.h"

namespace gnss {

// (true, "数据源配置下发成功！") once published; (false, message) and nothing
// published when "DATA-SRC" cannot be read or is missing.
StepResult DateSRCConfDis(std::string_view configid, std::string_view config_text);

// The payload DateSRCConfDis publishes for that "DATA-SRC" content, template
// and configuration text.
std::string ProjectConfigPayload(const SuperValue& data_src, std::string_view template_text, std::string_view configid,
                                 std::string_view config_text);

}  // namespace gnss
