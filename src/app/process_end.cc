#include "app/process_end.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "data/db_driver.h"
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

// SIGHUP is what a foreground run gets when its terminal or SSH session
// closes: it stops the process as SIGTERM does, so the queues are written.
// A run started with it ignored (nohup) keeps ignoring it: a blocked signal
// is queued whatever its disposition, so it is left out of the set then.
sigset_t StopSignals() {
  static const bool hangup_ignored = [] {
    struct sigaction was {};
    return ::sigaction(SIGHUP, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
  }();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (!hangup_ignored) sigaddset(&set, SIGHUP);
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

// Set once by a thread of the stop, with its count; waited for with a bound.
struct StopDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  int count = 0;      // guarded by mu

  void Set(int n = 0) {
    {
      std::lock_guard lock(mu);
      done = true;
      count = n;
    }
    cv.notify_all();
  }
  bool WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, until, [this] { return done; });
  }
};

[[noreturn]] void EndBySignal(int signo) {
  std::lock_guard lock(EndMutex());
  AppLogger().Warnf("收到退出信号:%s,停止接收请求", ::strsignal(signo));
  // The whole stop takes the drain limit at most, whatever a handler or the
  // database does meanwhile: a supervisor's stop time-out, whose SIGKILL
  // would lose the queues, is not reached.
  const Duration limit(g_stop_drain_ns.load());
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + limit;
  // No new work first: with the listeners closed a client is refused rather
  // than answered for a report that the drain below may not reach; the
  // handlers that run finish, so what they queued is drained or counted. The
  // DB write queues go on writing meanwhile.
  auto stopped = std::make_shared<StopDone>();
  GoFunc2([stopped] {
    StopHttpServers();
    stopped->Set();
  });
  if (!stopped->WaitUntil(start + limit / 2)) {
    // The handlers still running have had their half: the statements they
    // wait in are ended (the queues' are left to run), so they finish and
    // the queues get the rest of the time. On a thread of its own, so an
    // unreachable database holds up nothing.
    const auto left = until - std::chrono::steady_clock::now();
    auto ended = std::make_shared<StopDone>();
    GoFunc2([left, ended] { ended->Set(EndRunningStatements(std::chrono::duration_cast<Duration>(left))); });
    if (ended->WaitUntil(until)) {
      AppLogger().Warnf("退出时请求处理仍未结束,已中止其数据库语句:%d", static_cast<int64_t>(ended->count));
    }
    if (!stopped->WaitUntil(until)) AppLogger().Warnf("退出时仍有请求处理未结束");
  }
  // What the DB write queues hold is written while the database takes it,
  // until the limit; what is left is counted here and lost with the process.
  const auto rest = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  int64_t left = DrainDBQueues(std::chrono::duration_cast<Duration>(rest));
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
      if (::sigwait(&set, &signo) == 0 && sigismember(&set, signo) == 1) EndBySignal(signo);
    }
  });
}

void EndProcess(int code) {
  std::lock_guard lock(EndMutex());
  FinishLogs();
  std::_Exit(code);
}

}  // namespace gnss
