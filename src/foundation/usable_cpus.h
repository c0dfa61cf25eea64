// How many CPUs this process may run on: the CPUs of its affinity mask
// (taskset, a cgroup cpuset), lowered by a cgroup v2 CPU quota (a
// container's CPU limit, a systemd unit's CPUQuota), so that the thread
// pools sized by it put no more busy threads on the machine than it gives
// the process. Thread-safe: reads files and the calling thread's mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gnss {

// A cgroup's "cpu.max": quota_us of CPU time in every period_us.
struct CpuQuota {
  int64_t quota_us = 0;
  int64_t period_us = 0;

  double cpus() const { return static_cast<double>(quota_us) / static_cast<double>(period_us); }
  // The CPUs it lets the process keep busy, rounded up: 2.5 is 3.
  std::size_t whole_cpus() const {
    return static_cast<std::size_t>(quota_us / period_us + (quota_us % period_us != 0 ? 1 : 0));
  }
};

// Where cgroup files are read; a test gives folders of its own.
struct CpuFiles {
  std::string proc_root = "/proc";
  std::string cgroup_root = "/sys/fs/cgroup";
};

struct UsableCpuCount {
  enum class Bound {
    kAffinityMask,  // the CPUs of the mask
    kCgroupQuota,   // the quota, rounded up, below the mask
    kOnlineCpus,    // the mask could not be read
  };
  std::size_t count = 1;  // at least 1
  Bound bound = Bound::kOnlineCpus;
  std::optional<CpuQuota> quota;  // the tightest quota set, whether or not it bound

  // Where count came from: "affinity mask of 4 CPUs", "cgroup cpu.max quota
  // 2.5 CPUs" or "15 online CPUs".
  std::string Describe() const;
};

// The CPUs in the calling thread's affinity mask (a new thread inherits its
// creator's); 0 when it cannot be read.
std::size_t AffinityMaskCpus();

// The tightest cgroup v2 CPU quota on the process: the smallest "cpu.max"
// (by CPUs) of its own cgroup, named by the "0::" line of
// <proc_root>/self/cgroup, and of the cgroups above it, each read from
// <cgroup_root><path>/cpu.max. None when each says "max", when no such file
// can be read or parsed, or under cgroup v1 alone (no "0::" line).
std::optional<CpuQuota> CgroupCpuQuota(const CpuFiles& files = {});

// The count from the two: the mask's CPUs (the online CPUs when
// mask_cpus is 0), lowered to the quota rounded up, at least 1.
UsableCpuCount CombineCpuBounds(std::size_t mask_cpus, std::optional<CpuQuota> quota);

// CombineCpuBounds of the calling thread's mask and the process's quota.
// Called at start on the thread that then makes the pool's threads.
UsableCpuCount UsableCpus(const CpuFiles& files = {});

}  // namespace gnss
