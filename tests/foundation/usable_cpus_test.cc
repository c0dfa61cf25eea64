/*
 * Checks how many CPUs a process may use, given its affinity mask and its cgroup quota. The quota
 * lookup runs against a fake proc and cgroup tree written into a temporary directory, the
 * combining of the two bounds runs on plain numbers, and the last test joins both by narrowing a
 * real thread mask over fake files. Because the files are fake, a quota on the machine running the
 * tests doesn't change the results.
 */
#include "foundation/usable_cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "support/cpu_mask.h"
#include "support/temp_dir.h"

namespace gnss {
namespace {

using testing::RunOnCpus;
using testing::TempDir;
using testing::ThreadMaskCpus;
using testing::WriteFileText;

// A fake /proc and cgroup tree: the process's cgroup line and the cpu.max
// files by cgroup path ("" the root of the tree).
CpuFiles FakeCgroups(const TempDir& dir, const std::string& self_cgroup,
                     const std::map<std::string, std::string>& cpu_max) {
  CpuFiles files{dir / "proc", dir / "cgroup"};
  WriteFileText(files.proc_root + "/self/cgroup", self_cgroup);
  // Paths other than the root's start with a slash, so "/a" becomes cgroup_root/a/cpu.max and ""
  // becomes cgroup_root/cpu.max. An empty map leaves the tree without a cpu.max file.
  for (const auto& [path, text] : cpu_max) WriteFileText(files.cgroup_root + path + "/cpu.max", text);
  return files;
}

TEST(UsableCpusTest, CgroupQuotaIsTheTightestOfTheCgroupAndItsParents) {
  struct Case {
    const char* what;
    std::string self_cgroup;
    std::map<std::string, std::string> cpu_max;
    std::optional<CpuQuota> quota;
  };
  // Tightness is a ratio: 10000/10000 is 1 CPU and beats the child's 150000/100000, which is 1.5.
  // The winning pair comes back as written, not scaled to a common period. Malformed text counts
  // as no quota, not as zero. In the v1 and "/../x" cases a readable cpu.max does exist, so an
  // empty result shows the cgroup line itself was passed over.
  const Case cases[] = {
      {"no quota", "0::/a\n", {{"/a", "max 100000\n"}}, std::nullopt},
      {"a quota", "0::/a\n", {{"/a", "250000 100000\n"}}, CpuQuota{250000, 100000}},
      {"another period", "0::/a\n", {{"/a", "50000 20000\n"}}, CpuQuota{50000, 20000}},
      {"the period left out", "0::/a\n", {{"/a", "150000\n"}}, CpuQuota{150000, 100000}},
      {"the parent's",
       "1:cpu:/\n0::/s/u\n",
       {{"/s", "100000 100000\n"}, {"/s/u", "max 100000\n"}},
       CpuQuota{100000, 100000}},
      {"the child's, tighter",
       "0::/s/u\n",
       {{"/s", "400000 100000\n"}, {"/s/u", "50000 100000\n"}},
       CpuQuota{50000, 100000}},
      {"the parent's, tighter by CPUs",
       "0::/s/u\n",
       {{"/s", "10000 10000\n"}, {"/s/u", "150000 100000\n"}},
       CpuQuota{10000, 10000}},
      {"a container's own root", "0::/\n", {{"", "200000 100000\n"}}, CpuQuota{200000, 100000}},
      {"the root above the cgroup", "0::/a\n", {{"", "300000 100000\n"}}, CpuQuota{300000, 100000}},
      {"no cpu.max file", "0::/a\n", {}, std::nullopt},
      {"cgroup v1 alone", "4:cpu,cpuacct:/a\n", {{"/a", "50000 100000\n"}}, std::nullopt},
      {"no cgroup line at all", "", {{"/a", "50000 100000\n"}}, std::nullopt},
      {"a cgroup outside the view", "0::/../x\n", {{"/../x", "50000 100000\n"}}, std::nullopt},
      {"a word for a quota", "0::/a\n", {{"/a", "lots 100000\n"}}, std::nullopt},
      {"a negative quota", "0::/a\n", {{"/a", "-5 100000\n"}}, std::nullopt},
      {"a zero period", "0::/a\n", {{"/a", "50000 0\n"}}, std::nullopt},
      {"trailing bytes", "0::/a\n", {{"/a", "50000 100000x\n"}}, std::nullopt},
      {"an empty file", "0::/a\n", {{"/a", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps cpu.max files of an earlier case from being found as a
    // parent's or the root's.
    TempDir dir;
    std::optional<CpuQuota> quota = CgroupCpuQuota(FakeCgroups(dir, c.self_cgroup, c.cpu_max));
    // Has to be an ASSERT: past it, a found quota guarantees an expected one, so c.quota can be
    // dereferenced below.
    ASSERT_EQ(quota.has_value(), c.quota.has_value());
    if (!quota) continue;
    EXPECT_EQ(quota->quota_us, c.quota->quota_us);
    EXPECT_EQ(quota->period_us, c.quota->period_us);
  }
  EXPECT_FALSE(CgroupCpuQuota(CpuFiles{"/nonexistent-proc", "/nonexistent-cgroup"}).has_value());
}

TEST(UsableCpusTest, TheMaskIsLoweredToTheQuotaRoundedUp) {
  using Bound = UsableCpuCount::Bound;
  struct Case {
    std::size_t mask;
    std::optional<CpuQuota> quota;
    std::size_t count;
    Bound bound;
    const char* text;
  };
  // The quota is rounded up for the count but shown unrounded, to at most two decimals:
  // 250000/100000 counts as 3 and reads 2.5. On a tie, 3 against 3, the mask is named as the
  // bound. INT64_MAX over a period of 1 guards the rounding, since adding the period before
  // dividing would overflow.
  const Case cases[] = {
      {4, std::nullopt, 4, Bound::kAffinityMask, "affinity mask of 4 CPUs"},
      {1, std::nullopt, 1, Bound::kAffinityMask, "affinity mask of 1 CPU"},
      {8, CpuQuota{250000, 100000}, 3, Bound::kCgroupQuota, "cgroup cpu.max quota 2.5 CPUs"},
      {8, CpuQuota{25000, 100000}, 1, Bound::kCgroupQuota, "cgroup cpu.max quota 0.25 CPUs"},
      {4, CpuQuota{100000, 300000}, 1, Bound::kCgroupQuota, "cgroup cpu.max quota 0.33 CPUs"},
      {8, CpuQuota{200000, 100000}, 2, Bound::kCgroupQuota, "cgroup cpu.max quota 2 CPUs"},
      {3, CpuQuota{300000, 100000}, 3, Bound::kAffinityMask, "affinity mask of 3 CPUs"},
      {2, CpuQuota{400000, 100000}, 2, Bound::kAffinityMask, "affinity mask of 2 CPUs"},
      {16, CpuQuota{INT64_MAX, 1}, 16, Bound::kAffinityMask, "affinity mask of 16 CPUs"},
  };
  for (const Case& c : cases) {
    UsableCpuCount usable = CombineCpuBounds(c.mask, c.quota);
    EXPECT_EQ(usable.count, c.count) << c.text;
    EXPECT_EQ(usable.bound, c.bound) << c.text;
    EXPECT_EQ(usable.Describe(), c.text);
  }
  // An unreadable mask falls back on the online CPUs.
  const std::size_t online = std::max(1u, std::thread::hardware_concurrency());
  // A mask of 0 stands for one that could not be read.
  UsableCpuCount unread = CombineCpuBounds(0, std::nullopt);
  EXPECT_EQ(unread.count, online);
  EXPECT_EQ(unread.Describe(), std::to_string(online) + (online == 1 ? " online CPU" : " online CPUs"));
  // The quota still applies on top of the fallback: half a CPU rounds up to 1, however many are
  // online.
  EXPECT_EQ(CombineCpuBounds(0, CpuQuota{50000, 100000}).count, 1u);
}

// On a thread of its own, so the test's thread keeps its mask.
UsableCpuCount UsableOnCpus(const std::vector<int>& cpus, const CpuFiles& files) {
  UsableCpuCount usable;
  // The result is captured by reference and returned on the next line, so RunOnCpus must have
  // finished the callback by the time it returns.
  RunOnCpus(cpus, [&] { usable = UsableCpus(files); });
  return usable;
}

TEST(UsableCpusTest, CountsTheCallingThreadsMaskUnderTheQuota) {
  const std::vector<int> all = ThreadMaskCpus();
  ASSERT_FALSE(all.empty());
  TempDir dir;
  const CpuFiles unlimited = FakeCgroups(dir, "0::/a\n", {{"/a", "max 100000\n"}});
  EXPECT_EQ(UsableCpus(unlimited).count, all.size());
  EXPECT_EQ(AffinityMaskCpus(), all.size());

  // The CPU is picked from the thread's own mask, because a fixed number such as 0 may not be
  // allowed where the test runs.
  UsableCpuCount one = UsableOnCpus({all.back()}, unlimited);
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.Describe(), "affinity mask of 1 CPU");
  if (all.size() < 2) GTEST_SKIP() << "one CPU: no mask of two to narrow to";
  const std::vector<int> two = {all[0], all[1]};
  EXPECT_EQ(UsableOnCpus(two, unlimited).Describe(), "affinity mask of 2 CPUs");
  // A second tree, so that the limited cgroup doesn't overwrite the unlimited one, which has the
  // same path.
  TempDir limited_dir;
  UsableCpuCount limited = UsableOnCpus(two, FakeCgroups(limited_dir, "0::/a\n", {{"/a", "50000 100000\n"}}));
  EXPECT_EQ(limited.count, 1u);
  EXPECT_EQ(limited.Describe(), "cgroup cpu.max quota 0.5 CPUs");
  EXPECT_EQ(ThreadMaskCpus(), all);  // the test's thread is as it was
}

}  // namespace
}  // namespace gnss
