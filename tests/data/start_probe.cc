// A small program that starts and ends like the service: the fatal-dump file,
// the logger from "log.xml", the command line and the application
// configuration. The start-up tests run it as a real process.
//   PROBE_BURST=n  logs n records of type "SQL" right before the end.
//   PROBE_BUSY=1   ends while tasks on DefaultWorkers and defaultTW keep
//                  using the process-wide objects.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "data/app_config.h"
#include "data/command_flags.h"
#include "data/data_source.h"
#include "data/proj_start.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "foundation/monitor_center.h"
#include "foundation/multi_group_task.h"
#include "foundation/panic.h"
#include "foundation/time_helpers.h"
#include "foundation/time_wheel.h"

namespace {

// What a pool task of the service touches: the data sources, the command
// line, the crash-dump names, the monitor centre, the zones, the logger.
void UseProcessWideObjects() {
  gnss::GetConnString("probe");
  gnss::CommandLineFlags().StringValue("uuidfile");
  gnss::PanicDumpFileName(1);
  gnss::GetExecuteFileDirectory();
  gnss::DefaultMonitorCenter().RecCount();
  gnss::NowString();
  gnss::AppLogger().Debugf("busy %s", gnss::AppUUID());
}

void StartBusyWork() {
  gnss::ConfigDatasourceAll("probe", "probe:secret@tcp(127.0.0.1:1)/probe", "mysql", "", "", "");
  static std::atomic<int> started{0};
  constexpr int kBusy = 6;
  for (int g = 0; g < kBusy; ++g) {
    gnss::Error err = gnss::DefaultWorkers().PostTaskFunc(g, [] {
      ++started;
      for (;;) UseProcessWideObjects();
    });
    // Without the task the wait below would never end.
    if (err) {
      std::fprintf(stderr, "busy task: %s\n", err.message().c_str());
      std::exit(1);
    }
  }
  gnss::AddTaskAfterInterval("probe-busy", gnss::kMillisecond * 100, gnss::kMillisecond * 100, [] {
    UseProcessWideObjects();
    return true;
  });
  while (started.load() < kBusy) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
  // As the service does: the command line first, while standard error is
  // the terminal's.
  gnss::CmdFlagPrepareUUIDFile();
  gnss::ParseCommandLine(argc, argv);
  gnss::ProjScope proj;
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
  if (std::getenv("PROBE_BUSY") != nullptr) StartBusyWork();
  return 0;
}
