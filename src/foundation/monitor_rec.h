// Rate records: event counts (and byte totals) that producers add to from any
// thread, and whose per-second rates the monitor centre recalculates with
// Calcu on its own worker. Every field is atomic or guarded; thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace gnss {

// What the monitor centre drives: one recalculation per period.
class IMonitorRec {
 public:
  virtual ~IMonitorRec() = default;
  virtual const std::string& MonitorId() const = 0;
  // seconds: the time since the previous calculation; 0 only sets the starting point.
  virtual void Calcu(double seconds) = 0;
};

// A count of events and its rate per second.
class MonitorSpeedNTimeRec : public IMonitorRec {
 public:
  explicit MonitorSpeedNTimeRec(std::string id = "") : Id(std::move(id)) {}

  const std::string& MonitorId() const override { return Id; }
  void Delta(int64_t n) { CurrN.fetch_add(n, std::memory_order_relaxed); }
  void Calcu(double seconds) override;
  // "<rate>(s) <count>", e.g. "3(s) 1520".
  std::string SpeedIO() const;

  const std::string Id;
  std::atomic<int64_t> CurrN{0};
  std::atomic<int64_t> LastN{0};
  std::atomic<int64_t> LastSpeed{0};
};

// A count of events with their byte total, and both rates per second.
class MonitorSpeedSizeRec : public IMonitorRec {
 public:
  explicit MonitorSpeedSizeRec(std::string id = "") : Id(std::move(id)) {}

  const std::string& MonitorId() const override { return Id; }
  // One event of n bytes.
  void Delta(int64_t n) {
    CurrSize.fetch_add(n, std::memory_order_relaxed);
    CurrN.fetch_add(1, std::memory_order_relaxed);
  }
  void Calcu(double seconds) override;
  // The text of the last calculation that saw events: "n %d, size:%d sec: %.2f".
  std::string LastSpeedCalcuInfo() const;

  const std::string Id;
  std::atomic<int64_t> CurrSize{0};
  std::atomic<int64_t> LastSize{0};
  std::atomic<int64_t> LastSpeedSize{0};
  std::atomic<int64_t> CurrN{0};
  std::atomic<int64_t> LastN{0};
  std::atomic<int64_t> LastSpeedN{0};

 private:
  mutable std::mutex info_mu_;
  std::string last_calcu_info_;  // guarded by info_mu_
};

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec(std::string id = "");
std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec(std::string id = "");

}  // namespace gnss
