/*
 * Checks a loaded configuration against two constant tables, one of members with the kind each
 * must hold, one of whole-number settings. CheckAppConfig hands the first to CheckConfigShape and
 * returns the first misfit as an error. AppSettingComplaints walks the second and gathers a line
 * for each bad value, which is no error because the default stands in. Neither keeps state or
 * logs.
 */
#include "app/app_settings.h"

#include "accounts/login_special.h"
#include "accounts/recharge.h"
#include "accounts/sys_login.h"
#include "dbres/db_comm_res.h"
#include "station/ws_publish_clt.h"
#include "web/http_start.h"
#include "web/session_token.h"

namespace gnss {

namespace {

// Rows are checked from the top, so an object has to stay ahead of its members.
constexpr ConfigMember kAppConfigShape[] = {
    {kHttpSetting, ConfigMemberKind::kObject},       {kHttpAddrSetting, ConfigMemberKind::kText},
    {kHttpCertFileSetting, ConfigMemberKind::kText}, {kHttpKeyFileSetting, ConfigMemberKind::kText},
    {kWsUrlSetting, ConfigMemberKind::kText},        {kTokenKeySetting, ConfigMemberKind::kText},
    {kInternalKeySetting, ConfigMemberKind::kText},  {kWsOriginsSetting, ConfigMemberKind::kTextList},
    {kResServerSetting, ConfigMemberKind::kText},    {kResTokenSetting, ConfigMemberKind::kText},
    {kXcxServerSetting, ConfigMemberKind::kText},    {kXcxCaFileSetting, ConfigMemberKind::kText},
};

// Pointers to the declared settings, so their bounds live in one place. A setting left out still
// falls back when read, but yields no complaint here.
const IntSetting* const kAppIntSettings[] = {
    &kMaxHandlersSetting,       &kMaxBodyBytesSetting,       &kMaxBodiesBytesSetting,     &kMaxOpenBodyBytesSetting,
    &kMaxBodyValuesSetting,     &kMaxBodyDepthSetting,       &kMaxConnsPerAddressSetting, &kMaxConnsPerNetworkSetting,
    &kDescriptorReserveSetting, &kHeadTimeoutSecondsSetting, &kWsSendBudgetSetting,       &kWsMaxChannelsSetting,
    &kWsMaxHubChannelsSetting,  &kStopDrainSecondsSetting,   &kDbLockWaitSecondsSetting,  &kDbIoTimeoutSecondsSetting,
    &kFatalDumpMaxBytesSetting, &kLoginGrantSetting,         &kPasswordLengthSetting,
};

}  // namespace

Error CheckAppConfig(const SuperValue& config, std::string_view file) {
  return CheckConfigShape(config, file, kAppConfigShape);
}

std::vector<std::string> AppSettingComplaints(const SuperValue& config) {
  std::vector<std::string> lines;
  for (const IntSetting* setting : kAppIntSettings) {
    // Fresh for each setting: IntSettingOf leaves it untouched when the value is usable, so a
    // shared string would repeat the previous complaint.
    std::string complaint;
    (void)IntSettingOf(config, *setting, &complaint);  // only the complaint is wanted here
    if (!complaint.empty()) lines.push_back(std::move(complaint));
  }
  return lines;
}

}  // namespace gnss
