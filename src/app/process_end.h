// The two ways the service process ends: the entry's return, and a stop
// request from the system (SIGTERM, SIGINT, SIGHUP). Both run DeferProj once, so the
// log records still queued are written and standard error is back on the
// console, then end the process at once, without destroying the process-wide
// objects that worker threads still use. Thread-safe; the first ender wins.
#pragma once

#include "foundation/time_value.h"

namespace gnss {

// Blocks the stop signals on the calling thread: SIGTERM, SIGINT and SIGHUP
// (unless the process started with SIGHUP ignored, as under nohup). Called
// first on the main thread, before any other thread starts, so that every
// thread inherits the mask and only the watcher of WatchStopSignals takes
// the signals.
void BlockStopSignals();

// The longest the DB write queues may drain at a stop signal (30 s unless
// set; the configuration's "stop-drain-seconds").
inline constexpr Duration kDefaultStopDrainLimit = kSecond * 30;
void ConfigStopDrainLimit(Duration limit);

// Starts the thread that waits for a stop signal; on one it logs
// "收到退出信号:%s,停止接收请求", stops the HTTP servers (listeners closed
// first, then the connections) and gives the running handlers half the drain
// limit to finish, then ends the database statements they wait in
// ("退出时请求处理仍未结束,已中止其数据库语句:%d"; the DB write queues' are
// left running) and waits for them until the limit at most; the DB write
// queues drain meanwhile, until they are empty or the limit has passed. It
// logs what they still hold ("退出前DB写入队列未完成:%d") and
// "收到退出信号:%s,进程结束", runs DeferProj and ends the process by that
// signal (as a process without a handler for it would end). The whole stop
// takes the limit and the writing of the last log records.
void WatchStopSignals();

// Runs DeferProj and ends the process with the exit code. A stop signal that
// arrives meanwhile waits for this end.
[[noreturn]] void EndProcess(int code);

}  // namespace gnss
