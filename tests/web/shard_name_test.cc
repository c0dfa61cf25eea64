#include "web/shard_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/time_helpers.h"

namespace gnss {
namespace {

TEST(MakeHashID, NamesShardsByTheCrc24QOfTheKey) {
  EXPECT_EQ(Crc24Q("123456789"), 0xCDE703u);
  EXPECT_EQ(Crc24Q(""), 0u);
  struct Case {
    std::string prefix, key;
    int width;
    int64_t modulus;
    std::string want;
  };
  const Case cases[] = {
      {"frontend_session_202612_", "123456789", 2, 20, "frontend_session_202612_19"},
      {"frontend_session_202612_", "", 2, 20, "frontend_session_202612_00"},
      {"p", "", 0, 20, "p"},          // width 0 and remainder 0: the prefix alone
      {"p", "k152", 2, 200, "p07"},   // CRC 0x9FE72F
      {"p", "k317", 2, 200, "p123"},  // CRC 0x1663BB: wider than the width
      {"p", "123456789", 8, 0x1000000, "p13494019"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MakeHashID(c.prefix, c.key, c.width, c.modulus), c.want);
  }
}

// The tests run in Asia/Shanghai (UTC+8), so a local month can start while
// UTC is still in the month before.
TEST(SessionTableName, MonthlyTableOfTheLocalMonth) {
  const Zone* local = Zone::Local();
  struct Case {
    const char* label;
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {"last second of January", Time::FromCivil(2024, 1, 31, 23, 59, 59, 999999999, local), "frontend_session_202401"},
      {"first second of February", Time::FromCivil(2024, 2, 1, 0, 0, 0, 0, local), "frontend_session_202402"},
      {"leap day", Time::FromCivil(2024, 2, 29, 23, 59, 59, 0, local), "frontend_session_202402"},
      {"first of March after a leap day", Time::FromCivil(2024, 3, 1, 0, 0, 0, 0, local), "frontend_session_202403"},
      {"new year's eve", Time::FromCivil(2023, 12, 31, 23, 59, 59, 0, local), "frontend_session_202312"},
      {"new year", Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, local), "frontend_session_202401"},
      // 2023-12-31 16:00:00 UTC: already January here, still December in UTC
      {"new year locally", Time::FromUnix(1704038400, 0, local), "frontend_session_202401"},
      {"same instant in UTC", Time::FromUnix(1704038400, 0, Zone::Utc()), "frontend_session_202312"},
      {"a second before it locally", Time::FromUnix(1704038400 - 1, 0, local), "frontend_session_202312"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SessionTableName(c.t), c.want);
    // the pattern the tables have always been named by
    EXPECT_EQ(SessionTableName(c.t), ParseTimeFmt("frontend_session_#yyyy##mm#", c.t));
  }
}

TEST(SessionTableName, YearAndMonthAsWritten) {
  struct Case {
    int year, month;
    std::string want;
  };
  const Case cases[] = {
      {2026, 12, "frontend_session_202612"}, {2024, 1, "frontend_session_202401"},
      {1, 1, "frontend_session_000101"},  // the table of an unreadable date
      {0, 1, "frontend_session_000001"},     {9999, 12, "frontend_session_999912"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d-%d", static_cast<int64_t>(c.year), static_cast<int64_t>(c.month)));
    EXPECT_EQ(SessionTableName(c.year, c.month), c.want);
  }
  for (auto [year, month] : {std::pair{2024, 0}, {2024, 13}, {-1, 1}, {10000, 1}}) {
    SCOPED_TRACE(Sprintf("%d-%d", static_cast<int64_t>(year), static_cast<int64_t>(month)));
    EXPECT_THROW(SessionTableName(year, month), PanicFault);
  }
}

TEST(SessionShardName, TwentyShardsOfAMonthlyTable) {
  const std::string month = SessionTableName(2026, 12);
  EXPECT_EQ(SessionShardName(month, 0), "frontend_session_202612_00");
  EXPECT_EQ(SessionShardName(month, 7), "frontend_session_202612_07");
  EXPECT_EQ(SessionShardName(month, 19), "frontend_session_202612_19");
  for (int shard : {-1, 20, 100}) {
    SCOPED_TRACE(shard);
    EXPECT_THROW(SessionShardName(month, shard), PanicFault);
  }

  struct Case {
    std::string account, want;
  };
  const Case cases[] = {
      {"abc", "frontend_session_202612_01"},        // CRC-24Q 0x9FF359
      {"", "frontend_session_202612_00"},           // no account: shard 00
      {"123456789", "frontend_session_202612_19"},  // CRC-24Q 0xCDE703: the last shard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(SessionShardNameOf(month, c.account), c.want);
  }
  // Every account lands in one of the twenty shards, the one its CRC names,
  // and the same one in another month.
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    std::string account = "acc" + std::to_string(i);
    std::string shard = SessionShardNameOf(month, account);
    EXPECT_EQ(shard, SessionShardName(month, static_cast<int>(Crc24Q(account) % kSessionShards)));
    EXPECT_EQ(SessionShardNameOf(SessionTableName(2027, 1), account).substr(month.size()), shard.substr(month.size()));
    seen.insert(shard);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSessionShards));
}

}  // namespace
}  // namespace gnss
