// The application configuration's documented shape and its whole-number
// settings: what the start checks once, on the entry's thread, before any
// setting is used. The settings read elsewhere are declared beside their
// readers; this is where the start finds them all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/process_end.h"
#include "data/app_config.h"
#include "data/db_driver.h"
#include "data/super_value.h"
#include "foundation/panic.h"
#include "foundation/result.h"
#include "ws/ws_http_service.h"

namespace gnss {

// The members that the entry reads itself.
inline constexpr std::string_view kWsOriginsSetting = "ws-origins";
inline constexpr IntSetting kStopDrainSecondsSetting{"stop-drain-seconds", kDefaultStopDrainLimit / kSecond, 1,
                                                     24 * 3600};
inline constexpr IntSetting kDbLockWaitSecondsSetting{"db-lock-wait-seconds", kDefaultDbLockWait / kSecond, 1,
                                                      kMaxDbLockWaitSeconds};
// The default and why it is so: kDefaultDbIoTimeout.
inline constexpr IntSetting kDbIoTimeoutSecondsSetting{"db-io-timeout-seconds", kDefaultDbIoTimeout / kSecond, 1,
                                                       kMaxDbIoTimeoutSeconds};
inline constexpr IntSetting kFatalDumpMaxBytesSetting{"fatal-dump-max-bytes", kDefaultFatalRecMaxBytes};
inline constexpr IntSetting kWsSendBudgetSetting{"http.ws-send-budget-bytes", WsHttpService::kDefaultSendBudget};
inline constexpr IntSetting kWsMaxChannelsSetting{"http.ws-max-channels", WsHttpService::kDefaultMaxChannels};
inline constexpr IntSetting kWsMaxHubChannelsSetting{"http.ws-max-hub-channels", WsHttpService::kDefaultMaxHubChannels};

// Why the configuration loaded from `file` is not of the documented shape
// (CheckConfigShape of every object, text and list member the service
// reads); none when it is. "package-fees" keeps its own reading: a value
// that is no object refuses every payment, logged when read.
Error CheckAppConfig(const SuperValue& config, std::string_view file);

// One line for each whole-number setting of the service that holds no usable
// value, naming the default taken (IntSettingOf).
std::vector<std::string> AppSettingComplaints(const SuperValue& config);

}  // namespace gnss
