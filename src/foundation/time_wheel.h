// A hashed timing wheel of 1024 slots that one thread advances every tick, and
// the process-wide wheel `defaultTW` whose due callbacks run on DefaultWorkers.
// Thread-safe: any thread may add tasks; only the wheel thread touches the slots.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/time_value.h"

namespace gnss {

// A task's callback; returning false ends its schedule.
using TWCallback = std::function<bool()>;

// One scheduled task. The wheel thread owns `n`; `breakflag` is written by the
// worker that runs the callback and read by the wheel thread.
struct TWTaskRec {
  enum class Kind { kAfterInterval, kFixedInterval };

  uint32_t handle = 0;
  std::string id;  // also the DefaultWorkers group the callback runs in
  int64_t n = 0;   // whole rotations still to wait in its slot
  TWCallback cb;
  Kind kind = Kind::kAfterInterval;
  Duration interval{0};
  std::atomic<int> breakflag{0};

  // Runs the callback once unless the schedule has ended; a fault in the
  // callback ends only this call.
  void DoTask();
};

using TWTaskPtr = std::shared_ptr<TWTaskRec>;

class TimeWheel {
 public:
  static constexpr uint16_t kSlotNum = 1024;
  static constexpr Duration kDefaultTick = kMillisecond * 100;

  // Hands a due task to whatever runs it; must not run the callback inline
  // for a wheel that others share.
  using Executor = std::function<void(const TWTaskPtr&)>;

  // A wheel that is not running yet: a tick below 1 ns becomes 100 ms. The
  // clock (the real one by default) is the wheel's only wall clock, read at
  // every insertion and once when the thread starts.
  explicit TimeWheel(Duration tick, Clock clock = nullptr);
  // Stops and joins the wheel thread when Start ran (defaultTW never ends).
  ~TimeWheel();
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;

  void SetExecutor(Executor executor) { exec_task_cb_ = std::move(executor); }
  // Starts the wheel thread: it waits for the next whole second of the clock,
  // then ticks on every whole multiple of the tick after it, counted on the
  // monotonic clock.
  void Start();

  // Handle 0 when refused (the reason goes to standard error).
  uint32_t AddTaskAfterInterval(std::string id, Duration first_delay, Duration interval, TWCallback cb);
  uint32_t AddTaskFixedInterval(std::string id, Duration interval, TWCallback cb);

  Duration tick() const { return rollt_; }

  // For a driver of its own (tests with an injected clock), never together
  // with Start: carries out the waiting commands, and runs one tick step.
  void RunPendingCommands();
  void TickStep();

 private:
  struct Command {
    int code = 0;  // 1 after-interval, 2 fixed-interval
    TWTaskPtr task;
    Duration first_delay{0};
  };

  void Send(Command cmd);
  void Loop();
  void Execute(const Command& cmd);
  void InsertTask(const TWTaskPtr& task, const Time& due);
  void Dispatch(const TWTaskPtr& task);
  void Reschedule(const TWTaskPtr& task);
  Time NextFixedInstant(const Time& base, Duration interval) const;
  Time Now() const { return ClockNow(clock_); }

  std::atomic<uint32_t> handlecnt_{0};
  uint16_t slotIdx_ = 0;
  std::array<std::vector<TWTaskPtr>, kSlotNum> slots_;
  Duration rollt_;
  Clock clock_;
  Executor exec_task_cb_;
  std::atomic<uint8_t> activeflag_{0};

  // The command queue: with the wheel thread running, a sender waits until
  // the thread has taken its command.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> commands_;
  uint64_t sent_seq_ = 0;
  uint64_t taken_seq_ = 0;
  bool threaded_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The slot step of an insertion: whole ticks from now to the due time, at
// least one, so that a task never comes due in the scan that inserted it.
int64_t TimeWheelTicksUntil(Duration until, Duration tick);

// The process-wide wheel (100 ms tick, callbacks on DefaultWorkers grouped by
// task id); made on first use by exactly one caller.
TimeWheel& defaultTW();
// True only for the caller that created defaultTW.
bool checkDefaultTimeWheel();

uint32_t AddTaskAfterInterval(std::string id, Duration first_delay, Duration interval, TWCallback cb);
uint32_t AddTaskFxiedInterval(std::string id, Duration interval, TWCallback cb);

// Duration in its short text form ("100ms", "1.5s", "2m0s").
std::string DurationText(Duration d);

}  // namespace gnss
