#include "foundation/time_wheel.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/format.h"
#include "foundation/multi_group_task.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/time_helpers.h"

namespace gnss {

namespace {

using SteadyClock = std::chrono::steady_clock;

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// `value` counts units of 10^-digits; trailing zeros of the fraction dropped.
std::string FractionText(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t rest = value % scale;
  if (rest != 0) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, static_cast<size_t>(digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

}  // namespace

std::string DurationText(Duration d) {
  int64_t v = d.count();
  bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000 * 1000) {
    out = FractionText(u, 3) + "µs";
  } else if (u < 1000 * 1000 * 1000) {
    out = FractionText(u, 6) + "ms";
  } else {
    constexpr uint64_t kMinuteNs = 60ULL * 1000 * 1000 * 1000;
    out = FractionText(u % kMinuteNs, 9) + "s";
    uint64_t minutes = u / kMinuteNs;
    if (minutes != 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes / 60 != 0) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

int64_t TimeWheelTicksUntil(Duration until, Duration tick) {
  int64_t f = until.count() / tick.count();
  // A task less than one tick away would land in the slot being scanned and
  // either wait a whole rotation or be dispatched again in the same scan.
  return f < 1 ? 1 : f;
}

void TWTaskRec::DoTask() {
  if (breakflag.load() == 1 || !cb) return;
  PanicHandlerWithDebugString(id, [this] {
    if (!cb()) breakflag.store(1);
  });
}

TimeWheel::TimeWheel(Duration tick, Clock clock)
    : rollt_(tick < kNanosecond ? kDefaultTick : tick), clock_(std::move(clock)) {}

TimeWheel::~TimeWheel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TimeWheel::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (threaded_) return;
    threaded_ = true;
  }
  thread_ = std::thread([this] {
    // A fault in the wheel's own work is written to a crash dump; the wheel
    // then goes on ticking rather than ending every schedule of the process.
    while (!PanicHandler([this] {
      Loop();
      return true;
    })) {
    }
  });
}

uint32_t TimeWheel::AddTaskAfterInterval(std::string id, Duration first_delay, Duration interval, TWCallback cb) {
  if (interval < rollt_) {
    WriteStderr(Sprintf("interval must be > roll time[%s]", DurationText(rollt_)));
    return 0;
  }
  auto task = std::make_shared<TWTaskRec>();
  task->handle = handlecnt_.fetch_add(1) + 1;
  task->id = std::move(id);
  task->cb = std::move(cb);
  task->kind = TWTaskRec::Kind::kAfterInterval;
  task->interval = interval;
  uint32_t handle = task->handle;
  Send(Command{1, std::move(task), first_delay});
  return handle;
}

uint32_t TimeWheel::AddTaskFixedInterval(std::string id, Duration interval, TWCallback cb) {
  if (interval < kSecond || interval < rollt_) {
    WriteStderr(Sprintf("interval must be > roll time[%s] and a second", DurationText(rollt_)));
    return 0;
  }
  auto task = std::make_shared<TWTaskRec>();
  task->handle = handlecnt_.fetch_add(1) + 1;
  task->id = std::move(id);
  task->cb = std::move(cb);
  task->kind = TWTaskRec::Kind::kFixedInterval;
  task->interval = interval;
  uint32_t handle = task->handle;
  Send(Command{2, std::move(task), Duration{0}});
  return handle;
}

void TimeWheel::Send(Command cmd) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t seq = ++sent_seq_;
  commands_.push_back(std::move(cmd));
  cv_.notify_all();
  if (!threaded_) return;
  cv_.wait(lock, [&] { return taken_seq_ >= seq || stopping_; });
}

void TimeWheel::RunPendingCommands() {
  for (;;) {
    Command cmd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (commands_.empty()) return;
      cmd = std::move(commands_.front());
      commands_.pop_front();
      ++taken_seq_;
    }
    Execute(cmd);
  }
}

void TimeWheel::Loop() {
  activeflag_.store(1);
  // Ticks are counted on the monotonic clock, so a wall clock stepped back
  // (or forward) never stops or rushes them; they start at the next whole
  // second of the wheel's clock and so fall on its whole multiples of the
  // tick as long as the two clocks agree.
  constexpr int64_t kSecondNs = 1'000'000'000;
  const int64_t into_second = ((Now().UnixNano() % kSecondNs) + kSecondNs) % kSecondNs;
  const Duration to_second(kSecondNs - into_second);
  std::unique_lock<std::mutex> lock(mu_);
  auto second = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(to_second);
  if (cv_.wait_until(lock, second, [&] { return stopping_; })) return;
  auto tick = std::chrono::duration_cast<SteadyClock::duration>(rollt_);
  auto next_tick = second + tick;
  for (;;) {
    cv_.wait_until(lock, next_tick, [&] { return stopping_ || !commands_.empty(); });
    if (stopping_) return;
    if (!commands_.empty()) {
      Command cmd = std::move(commands_.front());
      commands_.pop_front();
      ++taken_seq_;
      lock.unlock();
      cv_.notify_all();
      Execute(cmd);
      lock.lock();
      continue;
    }
    auto now = SteadyClock::now();
    if (now < next_tick) continue;
    lock.unlock();
    TickStep();
    lock.lock();
    next_tick += tick;
    // A wheel that fell behind skips the ticks it missed, as a ticker does.
    now = SteadyClock::now();
    while (next_tick <= now) next_tick += tick;
  }
}

void TimeWheel::Execute(const Command& cmd) {
  if (cmd.code == 1) {
    InsertTask(cmd.task, Now().Add(rollt_).Add(cmd.first_delay));
  } else if (cmd.code == 2) {
    InsertTask(cmd.task, NextFixedInstant(Now().Add(rollt_), cmd.task->interval));
  }
}

void TimeWheel::InsertTask(const TWTaskPtr& task, const Time& due) {
  int64_t f = TimeWheelTicksUntil(due.Sub(Now()), rollt_);
  // The scans after this insertion visit slotIdx+1, slotIdx+2, ...: the task
  // comes due at exactly the f-th of them.
  task->n = (f - 1) / kSlotNum;
  slots_[static_cast<size_t>((slotIdx_ + f) % kSlotNum)].push_back(task);
}

void TimeWheel::TickStep() {
  activeflag_.store(1);
  slotIdx_ = static_cast<uint16_t>((slotIdx_ + 1) % kSlotNum);
  auto& slot = slots_[slotIdx_];
  // Only the tasks present when the scan begins are visited; those put into
  // this slot meanwhile wait for its next turn.
  std::vector<TWTaskPtr> visiting;
  visiting.swap(slot);
  for (auto& task : visiting) {
    if (task->breakflag.load() == 1) continue;  // schedule ended: drop it
    if (task->n > 0) {
      --task->n;
      slot.push_back(std::move(task));
      continue;
    }
    Dispatch(task);
  }
}

void TimeWheel::Dispatch(const TWTaskPtr& task) {
  if (exec_task_cb_) {
    exec_task_cb_(task);
  } else {
    task->DoTask();
  }
  Reschedule(task);
}

void TimeWheel::Reschedule(const TWTaskPtr& task) {
  if (task->breakflag.load() == 1 || activeflag_.load() != 1) return;
  if (task->kind == TWTaskRec::Kind::kAfterInterval) {
    InsertTask(task, Now().Add(task->interval));
    return;
  }
  Time base = Now().Add(rollt_ >= kSecond ? rollt_ : kSecond);
  InsertTask(task, NextFixedInstant(base, task->interval));
}

Time TimeWheel::NextFixedInstant(const Time& base, Duration interval) const {
  return FixintervalOffsetTime(base, interval, 1);
}

namespace {

std::atomic<int> g_default_flag{0};
std::atomic<TimeWheel*> g_default_tw{nullptr};

// Hands a due task of defaultTW to DefaultWorkers in the group of its id, so
// one task never runs twice at once.
void Func_ExecTask_GroupSync(const TWTaskPtr& task) {
  Error err = DefaultWorkers().PostTaskFunc(GroupId(task->id), [task] { task->DoTask(); });
  if (err) {
    WriteStderr(Sprintf("[%s]投递异步任务到组[%p]出现异常:%s, 任务未被执行!\n", NowString(), task->id, err.message()));
  }
}

}  // namespace

bool checkDefaultTimeWheel() {
  if (g_default_tw.load() != nullptr) return false;
  int expected = 0;
  if (g_default_flag.compare_exchange_strong(expected, 1)) {
    auto wheel = std::make_unique<TimeWheel>(Duration{0});
    wheel->SetExecutor(Func_ExecTask_GroupSync);
    wheel->Start();
    // Published once configured and running; it lives for the whole process.
    g_default_tw.store(wheel.release());
    return true;
  }
  // The maker may need far longer than a short pause on a loaded machine;
  // wait for it to publish the wheel rather than fault a sound caller.
  WaitForPublished(g_default_tw, std::chrono::seconds(30));
  if (g_default_tw.load() != nullptr) return false;
  Panic("defaultTW");
}

TimeWheel& defaultTW() {
  checkDefaultTimeWheel();
  return *g_default_tw.load();
}

uint32_t AddTaskAfterInterval(std::string id, Duration first_delay, Duration interval, TWCallback cb) {
  return defaultTW().AddTaskAfterInterval(std::move(id), first_delay, interval, std::move(cb));
}

uint32_t AddTaskFxiedInterval(std::string id, Duration interval, TWCallback cb) {
  return defaultTW().AddTaskFixedInterval(std::move(id), interval, std::move(cb));
}

}  // namespace gnss
