/*
 * Works out how many CPUs a thread pool may count on by measuring two bounds apart and taking the
 * lower. The mask side asks the kernel; the quota side finds the process's cgroup from its proc
 * file and climbs from there to the root, keeping the tightest cpu.max. A side that cannot be read
 * yields 0 or no quota, so the combining step still has an answer and no error reaches the caller.
 * Nothing is cached: each call reads the mask and the files afresh.
 */
#include "foundation/usable_cpus.h"

#include <sched.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <thread>

#include "foundation/file_helpers.h"
#include "foundation/format.h"

namespace gnss {

namespace {

// A mask for this many CPUs first; a kernel built for more refuses it
// (EINVAL) and the mask doubles.
constexpr std::size_t kFirstMaskCpus = 1024;
// Doubling ends here, so a kernel that keeps answering EINVAL is asked eleven times at most.
constexpr std::size_t kMostMaskCpus = std::size_t{1} << 20;

std::optional<int64_t> PositiveNumber(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so the end check turns down "100x".
  // Refusing zero keeps the period a valid divisor in CpuQuota.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

// "max 100000" (no quota) or "250000 100000"; the period may be left out
// (the kernel's default, 100 ms).
std::optional<CpuQuota> ParseCpuMax(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Without a blank this is npos and the quota is the whole text: "250000" reads as 250000 in
  // 100000, or 2.5 CPUs.
  const std::size_t blank = text.find(' ');
  const std::string_view quota = text.substr(0, blank);
  const std::string_view period = blank == std::string_view::npos ? "100000" : text.substr(blank + 1);
  if (quota == "max") return std::nullopt;
  auto quota_us = PositiveNumber(quota);
  auto period_us = PositiveNumber(period);
  if (!quota_us || !period_us) return std::nullopt;
  return CpuQuota{*quota_us, *period_us};
}

// The cgroup v2 path of the process ("/system.slice/x.service"); none
// without a "0::" line, or when the cgroup lies outside the namespace's
// view ("/../x"), where none of its files can be read.
std::optional<std::string> OwnCgroupPath(const CpuFiles& files) {
  auto [text, err] = ReadFileData(files.proc_root + "/self/cgroup");
  if (err) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.substr(0, 3) != "0::") continue;
    std::string_view path = line.substr(3);
    if (path.empty() || path.front() != '/' || path == "/.." || path.find("/../") != std::string_view::npos ||
        path.ends_with("/..")) {
      return std::nullopt;
    }
    return std::string(path);
  }
  return std::nullopt;
}

// 2.5, 0.33, 4: at most two decimals, no trailing zeros.
std::string CpusText(double cpus) {
  // The two decimals always bring a point, which stops the stripping: "10.00" becomes "10." and
  // then "10", keeping its own zero.
  std::string text = Sprintf("%.2f", cpus);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::size_t AffinityMaskCpus() {
  for (std::size_t cpus = kFirstMaskCpus; cpus <= kMostMaskCpus; cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (mask == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, mask);
    const bool read = ::sched_getaffinity(0, bytes, mask) == 0;
    // Saved before CPU_FREE, so that freeing cannot disturb the value tested below.
    const int err = errno;
    const int count = read ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (read) return static_cast<std::size_t>(count);
    if (err != EINVAL) return 0;
  }
  return 0;
}

std::optional<CpuQuota> CgroupCpuQuota(const CpuFiles& files) {
  std::optional<std::string> path = OwnCgroupPath(files);
  if (!path) return std::nullopt;
  std::optional<CpuQuota> tightest;
  // A parent's quota holds for every cgroup under it.
  std::string at = *path == "/" ? std::string() : *path;
  for (;;) {
    auto [text, err] = ReadFileData(files.cgroup_root + at + "/cpu.max");
    // A level without a readable cpu.max is passed over; the walk goes on to its parent.
    std::optional<CpuQuota> quota = err ? std::nullopt : ParseCpuMax(text);
    if (quota && (!tightest || quota->cpus() < tightest->cpus())) tightest = quota;
    if (at.empty()) break;
    // Cuts the last component: "/a/b" becomes "/a", then "", whose turn reads the root's file and
    // ends the loop. OwnCgroupPath lets through only paths with a leading slash, so rfind finds
    // one.
    at.resize(at.rfind('/'));
  }
  return tightest;
}

UsableCpuCount CombineCpuBounds(std::size_t mask_cpus, std::optional<CpuQuota> quota) {
  UsableCpuCount usable;
  usable.quota = quota;
  if (mask_cpus != 0) {
    usable.count = mask_cpus;
    usable.bound = UsableCpuCount::Bound::kAffinityMask;
  } else {
    usable.count = std::thread::hardware_concurrency();
    usable.bound = UsableCpuCount::Bound::kOnlineCpus;
  }
  // With a quota of 2.5 CPUs a mask of 4 is lowered to 3; a mask of 3 stays, and remains the
  // bound.
  if (quota && quota->whole_cpus() < usable.count) {
    usable.count = quota->whole_cpus();
    usable.bound = UsableCpuCount::Bound::kCgroupQuota;
  }
  // hardware_concurrency may answer 0 when the number is unknown.
  if (usable.count == 0) usable.count = 1;
  return usable;
}

UsableCpuCount UsableCpus(const CpuFiles& files) {
  return CombineCpuBounds(AffinityMaskCpus(), CgroupCpuQuota(files));
}

std::string UsableCpuCount::Describe() const {
  switch (bound) {
    case Bound::kAffinityMask:
      return Sprintf(count == 1 ? "affinity mask of %d CPU" : "affinity mask of %d CPUs", count);
    case Bound::kCgroupQuota:
      // CombineCpuBounds sets this bound only when a quota is present. The text shows the quota
      // itself, 2.5 where count is 3.
      return Sprintf("cgroup cpu.max quota %s CPUs", CpusText(quota->cpus()));
    case Bound::kOnlineCpus:
      break;
  }
  return Sprintf(count == 1 ? "%d online CPU" : "%d online CPUs", count);
}

}  // namespace gnss
