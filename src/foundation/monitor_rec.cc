/*
 * Derives per-second rates by comparing running counts with their values at the previous
 * calculation. Producers only add to the current counters; Calcu reads each once, divides the
 * growth by the elapsed seconds and keeps what it read as the next baseline. The counters are
 * relaxed atomics that order no other data, while the text of the last calculation needs a mutex.
 */
#include "foundation/monitor_rec.h"

#include <cmath>
#include <limits>
#include <memory>

#include "foundation/format.h"

namespace gnss {

namespace {

// A difference per second, truncated toward zero; a rate beyond the 64-bit
// range (a clock step of a nanosecond) is clamped instead of overflowing.
int64_t PerSecond(int64_t diff, double seconds) {
  // 7 events in 2 seconds give 3.5, stored as 3; -7 gives -3.
  double rate = std::trunc(static_cast<double>(diff) / seconds);
  if (std::isnan(rate)) return 0;
  // Just below 2^63 (about 9.223e18): converting a double outside the int64_t range is undefined.
  if (rate >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (rate <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rate);
}

}  // namespace

void MonitorSpeedNTimeRec::Calcu(double seconds) {
  int64_t curr = CurrN.load(std::memory_order_relaxed);
  int64_t last = LastN.load(std::memory_order_relaxed);
  if (seconds != 0) LastSpeed.store(curr == last ? 0 : PerSecond(curr - last, seconds), std::memory_order_relaxed);
  // Moves on even when seconds is 0, which leaves LastSpeed as it was.
  LastN.store(curr, std::memory_order_relaxed);
}

std::string MonitorSpeedNTimeRec::SpeedIO() const {
  return Sprintf("%d(s) %d", LastSpeed.load(std::memory_order_relaxed), CurrN.load(std::memory_order_relaxed));
}

void MonitorSpeedSizeRec::Calcu(double seconds) {
  int64_t curr_n = CurrN.load(std::memory_order_relaxed);
  int64_t curr_size = CurrSize.load(std::memory_order_relaxed);
  int64_t last_n = LastN.load(std::memory_order_relaxed);
  int64_t last_size = LastSize.load(std::memory_order_relaxed);
  if (seconds != 0) {
    if (curr_n == last_n) {
      LastSpeedN.store(0, std::memory_order_relaxed);
      LastSpeedSize.store(0, std::memory_order_relaxed);
    } else {
      int64_t dn = curr_n - last_n;
      int64_t dsize = curr_size - last_size;
      {
        std::lock_guard lock(info_mu_);
        // 20 events with 3000 bytes in 2 seconds give "n 20, size:3000 sec: 2.00" and rates of 10
        // and 1500.
        last_calcu_info_ = Sprintf("n %d, size:%d sec: %.2f", dn, dsize, seconds);
      }
      LastSpeedN.store(PerSecond(dn, seconds), std::memory_order_relaxed);
      LastSpeedSize.store(PerSecond(dsize, seconds), std::memory_order_relaxed);
    }
  }
  // The values read at the start, not fresh loads: an event added since then would otherwise be
  // missing from the next difference.
  LastSize.store(curr_size, std::memory_order_relaxed);
  LastN.store(curr_n, std::memory_order_relaxed);
}

std::string MonitorSpeedSizeRec::LastSpeedCalcuInfo() const {
  std::lock_guard lock(info_mu_);
  return last_calcu_info_;
}

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec(std::string id) {
  return std::make_shared<MonitorSpeedNTimeRec>(std::move(id));
}

std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec(std::string id) {
  return std::make_shared<MonitorSpeedSizeRec>(std::move(id));
}

}  // namespace gnss
