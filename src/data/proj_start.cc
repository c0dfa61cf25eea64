#include "data/proj_start.h"

#include <memory>

#include "foundation/log_config.h"
#include "foundation/panic.h"

namespace gnss {

namespace {

std::shared_ptr<SafeLogger>& StartedLogger() {
  static std::shared_ptr<SafeLogger>* logger = new std::shared_ptr<SafeLogger>();  // lives for the whole process
  return *logger;
}

}  // namespace

void StartProj() {
  (void)SetFatalRec("");  // without the file, standard error stays on the console
  StartedLogger() = CreateAppLogger();
}

void DeferProj() {
  DeferFatalRec();
  if (std::shared_ptr<SafeLogger> logger = std::move(StartedLogger())) logger->Close();
}

}  // namespace gnss
