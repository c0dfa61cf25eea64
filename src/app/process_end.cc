#include "app/process_end.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "data/proj_start.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/time_value.h"
#include "web/db_write_queues.h"

namespace gnss {

namespace {

constexpr Duration kStopDrainLimit = kSecond * 5;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Taken by whichever end comes first and never given back: the process ends
// while holding it.
std::mutex& EndMutex() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}

void FinishLogs() {
  DeferProj();
  std::fflush(nullptr);
}

[[noreturn]] void EndBySignal(int signo) {
  std::lock_guard lock(EndMutex());
  // What the DB write queues still hold is written while the database takes
  // it, for a bounded time; what is left is lost with the process.
  int64_t left = DrainDBQueues(kStopDrainLimit);
  AppLogger().Warnf("退出前DB写入队列未完成:%d", left);
  AppLogger().Warnf("收到退出信号:%s,进程结束", ::strsignal(signo));
  FinishLogs();
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // only when the signal did not end the process
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals() {
  GoFunc2([] {
    sigset_t set = StopSignals();
    for (;;) {
      int signo = 0;
      if (::sigwait(&set, &signo) == 0 && (signo == SIGTERM || signo == SIGINT)) EndBySignal(signo);
    }
  });
}

void EndProcess(int code) {
  std::lock_guard lock(EndMutex());
  FinishLogs();
  std::_Exit(code);
}

}  // namespace gnss
