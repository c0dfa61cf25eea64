/*
 * Turns the counts held by registered records into rates at a set interval. A new interval takes
 * the next schedule number and gives the wheel a task bound to it. Each run of that task copies
 * the record pointers, measures the time since the previous run and passes it to each record; its
 * return value then tells whether its schedule is still the current one.
 */
#include "foundation/monitor_center.h"

#include <vector>

#include "foundation/no_destructor.h"
#include "foundation/time_helpers.h"

namespace gnss {

void MonitorCenter::CheckStartSpeedTaskEx(Duration d) {
  int64_t dna;
  {
    std::lock_guard<std::mutex> lock(schedule_mu_);
    if (d == calcu_interval_) return;
    calcu_interval_ = d;
    // fetch_add returns the old value, so the first schedule gets 1; raising the number makes
    // Calculate return false for earlier ones.
    dna = calc_task_dna_.fetch_add(1) + 1;
  }
  auto calculation = [this, dna] { return Calculate(dna); };
  if (wheel_ != nullptr) {
    wheel_->AddTaskAfterInterval("monitor_calcu", kSecond, d, calculation);
  } else {
    AddTaskAfterInterval("monitor_calcu", kSecond, d, calculation);
  }
}

void MonitorCenter::AddMonitorRec(const RecKey& id, std::shared_ptr<IMonitorRec> rec) {
  if (!rec) return;
  std::unique_lock<std::shared_mutex> lock(rec_mu_);
  recMap_[id] = std::move(rec);
}

void MonitorCenter::AddMonitorRec(std::shared_ptr<IMonitorRec> rec) {
  if (!rec) return;
  const IMonitorRec* key = rec.get();
  AddMonitorRec(RecKey(key), std::move(rec));
}

size_t MonitorCenter::RecCount() const {
  std::shared_lock<std::shared_mutex> lock(rec_mu_);
  return recMap_.size();
}

bool MonitorCenter::Calculate(int64_t dna) {
  // Copied so that Calcu runs without rec_mu_: adding a record need not wait for it, and one
  // replaced meanwhile lives until this pass ends.
  std::vector<std::shared_ptr<IMonitorRec>> recs;
  {
    std::shared_lock<std::shared_mutex> lock(rec_mu_);
    recs.reserve(recMap_.size());
    for (const auto& [key, rec] : recMap_) recs.push_back(rec);
  }
  {
    // Two schedules may overlap for one period; their calculations take turns.
    std::lock_guard<std::mutex> lock(calc_mu_);
    Time now = Time::Now();
    double seconds = 0;
    if (!TimeIsUnixZero(lastCalcu_T_)) {
      seconds = static_cast<double>(now.Sub(lastCalcu_T_).count()) / 1e9;
    }
    lastCalcu_T_ = now;
    for (const auto& rec : recs) rec->Calcu(seconds);
  }
  return dna == calc_task_dna_.load();
}

MonitorCenter& DefaultMonitorCenter() {
  static NoDestructor<MonitorCenter> center;
  return center.get();
}

}  // namespace gnss
