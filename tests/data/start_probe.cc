// A small program that starts and ends like the service: the fatal-dump file,
// the logger from "log.xml", the command line and the application
// configuration. The start-up tests run it as a real process.
//   PROBE_BURST=n  logs n records of type "SQL" right before the end.
#include <cstdlib>
#include <string>

#include "data/app_config.h"
#include "data/command_flags.h"
#include "data/proj_start.h"
#include "foundation/logger.h"

int main(int argc, char** argv) {
  gnss::ProjScope proj;
  gnss::CmdFlagPrepareUUIDFile();
  gnss::ParseCommandLine(argc, argv);
  std::optional<gnss::SuperValue> config = gnss::LoadConfigFromAnyWhere();
  if (!config) {
    gnss::AppLogger().Err("没有找到可用的应用配置文件");
    return 1;
  }
  gnss::AppLogger().Infof("probe=%s uuidfile=%s", gnss::AppConfigString("probe"),
                          gnss::CommandLineFlags().StringValue("uuidfile"));
  const char* burst = std::getenv("PROBE_BURST");
  const int n = burst != nullptr ? std::atoi(burst) : 0;
  for (int i = 0; i < n; ++i) gnss::AppLogger().InfoTypef("SQL", "burst %d", i);
  return 0;
}
