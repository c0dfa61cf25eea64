#include "foundation/zone_rule.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "foundation/time_value.h"

namespace gnss {
namespace {

// Points the C library at another zone for one check and back afterwards,
// so that the process's local zone stays what the other tests expect.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

int LibraryOffset(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm_value {};
  localtime_r(&tt, &tm_value);
  return static_cast<int>(tm_value.tm_gmtoff);
}

// Instants around every change of offset the C library shows between the
// years 1 and 9999 (found by stepping, then narrowed to the second), and a
// spread of instants in between.
std::vector<int64_t> Probes() {
  std::vector<int64_t> out;
  const int64_t first = Time::kZeroUnixSeconds;
  const int64_t last = 253402300799;  // 9999-12-31 23:59:59 UTC
  const int64_t step = 86400 * 20 + 3607;
  int here = LibraryOffset(first);
  for (int64_t t = first; t < last; t += step) {
    out.push_back(t);
    int64_t next = std::min(t + step, last);
    int there = LibraryOffset(next);
    if (here != there) {
      int64_t lo = t, hi = next;  // the offset changes in (lo, hi]
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (LibraryOffset(mid) == here ? lo : hi) = mid;
      }
      for (int64_t d : {-3601, -1, 0, 1, 3600}) out.push_back(hi + d);
    }
    here = there;
  }
  return out;
}

TEST(ZoneRuleTest, AnswersAsTheCLibraryForEachZone) {
  struct Case {
    const char* tz;
    bool answers_today;  // a listing of this year's times needs no C library call
  };
  const Case cases[] = {
      {"Asia/Shanghai", true},
      {":Asia/Shanghai", true},
      {"Etc/UTC", true},
      {nullptr, true},
      {"", true},
      {"Asia/Kolkata", true},
      {"Europe/Berlin", true},
      {"America/New_York", true},
      {"Australia/Lord_Howe", true},
      {"America/Sao_Paulo", true},
      {"Pacific/Apia", true},
      {"Africa/Casablanca", true},
      {"Asia/Tokyo", true},
  };
  const int64_t today = 1709600889;  // 2024-03-05
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz == nullptr ? "(TZ unset)" : c.tz);
    ScopedTz scoped(c.tz);
    std::unique_ptr<ZoneRule> rule = ZoneRule::FromFile(ZoneRule::FileForTz(c.tz));
    ASSERT_NE(rule, nullptr);
    int answered = 0, mismatched = 0;
    for (int64_t t : Probes()) {
      int offset = 0;
      if (!rule->OffsetAt(t, &offset)) continue;
      ++answered;
      if (offset != LibraryOffset(t) && ++mismatched <= 3) {
        ADD_FAILURE() << "at " << t << ": " << offset << " vs " << LibraryOffset(t);
      }
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_GT(answered, 100);
    int offset = 0;
    EXPECT_EQ(rule->OffsetAt(today, &offset), c.answers_today);
    if (c.answers_today) {
      EXPECT_EQ(offset, LibraryOffset(today));
    }
  }
}

TEST(ZoneRuleTest, NamesTheFileTheCLibraryReads) {
  struct Case {
    const char* tz;
    std::string file;
  };
  const Case cases[] = {
      {nullptr, "/etc/localtime"},
      {"", "/usr/share/zoneinfo/Universal"},
      {"Asia/Shanghai", "/usr/share/zoneinfo/Asia/Shanghai"},
      {":Asia/Shanghai", "/usr/share/zoneinfo/Asia/Shanghai"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "/usr/share/zoneinfo/Asia/Tokyo"},
      {":", ""},
  };
  if (std::getenv("TZDIR") != nullptr) GTEST_SKIP() << "TZDIR is set";
  for (const Case& c : cases) {
    EXPECT_EQ(ZoneRule::FileForTz(c.tz), c.file) << (c.tz == nullptr ? "(unset)" : c.tz);
  }
}

TEST(ZoneRuleTest, RefusesWhatIsNoZoneFile) {
  // A rule text instead of a file name, a missing file, a file of another kind.
  for (const char* tz : {"CST-8", "No/Such_Zone", "/etc/hostname", ":"}) {
    EXPECT_EQ(ZoneRule::FromFile(ZoneRule::FileForTz(tz)), nullptr) << tz;
  }
}

// The test environment's zone converts through its table, the daylight
// saving of 1986 to 1991 included.
TEST(ZoneRuleTest, LocalZoneOfTheTestEnvironmentUsesItsTable) {
  Time t = Time::FromCivil(2024, 3, 5, 7, 8, 9, 0, Zone::Local());
  EXPECT_EQ(t.Unix(), 1709593689);
  EXPECT_EQ(t.Civil().hour, 7);
  Time old = Time::FromCivil(1988, 6, 1, 12, 0, 0, 0, Zone::Local());  // daylight saving then
  EXPECT_EQ(old.Civil().offset, 9 * 3600);
  EXPECT_EQ(old.Civil().hour, 12);
}

}  // namespace
}  // namespace gnss
