// The monitor centre: the registered rate records and the one time-wheel
// schedule that recalculates their per-second rates. Thread-safe: records may
// be added from any thread while a calculation runs on a worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "foundation/monitor_rec.h"
#include "foundation/time_value.h"
#include "foundation/time_wheel.h"

namespace gnss {

class MonitorCenter {
 public:
  // Records are keyed by a text or by the record's own identity.
  using RecKey = std::variant<std::string, const IMonitorRec*>;

  // The schedule runs on `wheel`, or on defaultTW when none is given.
  explicit MonitorCenter(TimeWheel* wheel = nullptr) : wheel_(wheel) {}

  // (Re)starts the periodic calculation with interval d; the same interval
  // again changes nothing. A replaced schedule calculates once more and ends.
  void CheckStartSpeedTaskEx(Duration d);

  // Replaces a record stored under the same key; the next calculation includes it.
  void AddMonitorRec(const RecKey& id, std::shared_ptr<IMonitorRec> rec);
  // Keyed by the record itself.
  void AddMonitorRec(std::shared_ptr<IMonitorRec> rec);
  size_t RecCount() const;

  // One calculation for schedule number `dna`; false once that schedule has
  // been replaced.
  bool Calculate(int64_t dna);

 private:
  TimeWheel* wheel_;
  std::mutex calc_mu_;
  Time lastCalcu_T_;  // guarded by calc_mu_; zero before the first calculation
  std::atomic<int64_t> calc_task_dna_{0};
  std::mutex schedule_mu_;
  Duration calcu_interval_{0};  // guarded by schedule_mu_
  mutable std::shared_mutex rec_mu_;
  std::map<RecKey, std::shared_ptr<IMonitorRec>> recMap_;  // guarded by rec_mu_
};

// The process-wide centre; its schedule runs on defaultTW.
MonitorCenter& DefaultMonitorCenter();

}  // namespace gnss
