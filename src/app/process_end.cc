#include "app/process_end.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "data/proj_start.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/time_value.h"
#include "web/db_write_queues.h"
#include "web/http_start.h"

namespace gnss {

namespace {

// How long the DB write queues may take at a stop signal to write what
// they hold; set from the configuration.
std::atomic<int64_t> g_stop_drain_ns{kDefaultStopDrainLimit.count()};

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
  AppLogger().Warnf("收到退出信号:%s,停止接收请求", ::strsignal(signo));
  // No new work first: with the listeners closed a client is refused rather
  // than answered for a report that the drain below may not reach; the
  // handlers that run finish, so what they queued is drained or counted.
  StopHttpServers();
  // What the DB write queues hold is written while the database takes it,
  // for a bounded time; what is left is counted here and lost with the
  // process.
  int64_t left = DrainDBQueues(Duration(g_stop_drain_ns.load()));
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

void ConfigStopDrainLimit(Duration limit) {
  g_stop_drain_ns.store(limit.count() > 0 ? limit.count() : 0);
}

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
