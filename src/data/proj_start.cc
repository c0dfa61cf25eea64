#include "data/proj_start.h"

#include <memory>

#include "foundation/log_config.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"

namespace gnss {

namespace {

std::shared_ptr<SafeLogger>& StartedLogger() {
  static NoDestructor<std::shared_ptr<SafeLogger>> logger;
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
