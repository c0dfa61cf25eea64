#include "web/sys_user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "data/data_source.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "web/session_token.h"

namespace gnss {
namespace {

// The users and keys in a real database.
class SysUserTest : public testing::UserDbTest {
 protected:
  void SetUp() override {
    UserDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    user_ = UserId("u1");
    AddUser(user_, "pw", "1");
  }

  std::string user_;
};

using testing::UserCacheClockScope;

TEST_F(SysUserTest, CacheReloadsOnlyEntriesOlderThanItsAge) {
  testing::ManualClock clock(Time::Now());
  UserCacheClockScope on_clock(clock);
  EXPECT_EQ(CheckGetUser(user_)->OrgID, "1");
  Exec("UPDATE sys_users SET FLevel='9' WHERE FID='" + user_ + "'");
  // Up to 10 s old: no query, the cached level.
  EXPECT_EQ(CheckGetUser(user_)->OrgID, "1");
  clock.Advance(kSecond * 10);
  EXPECT_EQ(CheckGetUser(user_)->OrgID, "1");
  clock.Advance(kNanosecond);
  EXPECT_EQ(CheckGetUser(user_)->OrgID, "9");
  // A reload that fails keeps the fields loaded before.
  Exec("DROP TABLE sys_users");
  clock.Advance(kSecond * 11);
  testing::LogCapture capture;
  EXPECT_EQ(CheckGetUser(user_)->OrgID, "9");
  testing::CapturedLog::Line line = capture.log().Find("更新用户信息出现异常, 使用缓存用户信息:");
  EXPECT_EQ(line.type, "DB");
}

TEST_F(SysUserTest, ReloadsNeverShowAHalfWrittenRecord) {
  // Pass and level change together; readers must always see a matching pair.
  // Every reading of the cache's clock is 11 s after the one before: each
  // lookup finds its entry too old and reloads it.
  testing::ManualClock clock(Time::Now(), kSecond * 11);
  UserCacheClockScope on_clock(clock);
  const std::string id = UserId("pair");
  AddUser(id, "a", "1");
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        SysUserPtr u = CheckGetUser(id);
        if (!((u->Pass == "a" && u->OrgID == "1") || (u->Pass == "b" && u->OrgID == "2"))) ++mismatches;
      }
    });
  }
  auto conn = Connect();
  for (int i = 0; i < 20; ++i) {
    MustExec(*conn, i % 2 == 0 ? "UPDATE sys_users SET FPass='b', FLevel='2' WHERE FID='" + id + "'"
                               : "UPDATE sys_users SET FPass='a', FLevel='1' WHERE FID='" + id + "'");
  }
  EXPECT_TRUE(conn->Close().ok());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(SysUserTest, IdsLongerThanTheColumnAreNoUsers) {
  const std::string cjk = "\xE7\x94\xA8";  // one character, three bytes
  struct Case {
    std::string id;
    bool fits;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", true},
      {[&] {
         std::string t;
         for (int i = 0; i < 64; ++i) t += cjk;
         return t;
       }(),
       true},
      {[&] {
         std::string t;
         for (int i = 0; i < 65; ++i) t += cjk;
         return t;
       }(),
       false},
      {std::string(100000, 'n'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(FitsUserId(c.id), c.fits) << c.id.size();
  const UserCacheCounts before = UserCacheSizes();
  EXPECT_EQ(CheckGetUser(std::string(100000, 'n'))->FID, "");
  EXPECT_EQ(CheckUserPass(std::string(65, 'a'), "x").message(), "用户[" + std::string(65, 'a') + "]不存在");
  const UserCacheCounts after = UserCacheSizes();
  EXPECT_EQ(after.lookups, before.lookups);
  EXPECT_EQ(after.known, before.known);
  EXPECT_EQ(after.unknown, before.unknown);
}

TEST_F(SysUserTest, UnknownIdsAreRememberedBrieflyAndBoundedly) {
  testing::ManualClock clock(Time::Now());
  UserCacheClockScope on_clock(clock);
  const UserCacheCounts start = UserCacheSizes();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(CheckGetUser(UserId("ghost-" + std::to_string(i)))->FID, "");
  UserCacheCounts now = UserCacheSizes();
  EXPECT_EQ(now.known, start.known);
  EXPECT_LE(now.unknown, static_cast<int64_t>(kUnknownUsersKept));
  EXPECT_EQ(now.lookups, start.lookups + 1000);

  // Within the cache age an unknown id costs no lookup; its row shows after.
  const std::string late = UserId("late");
  EXPECT_EQ(CheckGetUser(late)->FID, "");
  AddUser(late, "pw", "2");
  const int64_t lookups = UserCacheSizes().lookups;
  EXPECT_EQ(CheckGetUser(late)->FID, "");
  EXPECT_EQ(UserCacheSizes().lookups, lookups);
  clock.Advance(kSecond * 11);
  EXPECT_EQ(CheckGetUser(late)->OrgID, "2");
  EXPECT_EQ(UserCacheSizes().known, start.known + 1);

  // A user whose row goes leaves the entries for the short list.
  Exec("DELETE FROM sys_users WHERE FID='" + late + "'");
  clock.Advance(kSecond * 11);
  EXPECT_EQ(CheckGetUser(late)->FID, "");
  EXPECT_EQ(UserCacheSizes().known, start.known);
  for (int i = 0; i < 100; ++i) (void)CheckGetUser(UserId("more-" + std::to_string(i)));
  EXPECT_LE(UserCacheSizes().unknown, static_cast<int64_t>(kUnknownUsersKept));
}

TEST_F(SysUserTest, KeyLookupWithoutTheDataSource) {
  RemoveDatasource("host");
  auto [id, err] = check_user_key("anything");
  EXPECT_EQ(err.message(), "database connect fail");
}

TEST_F(SysUserTest, KeyLookupsReuseTheirConnectionsAndMissesAreCountedNotLoggedEach) {
  // users_key as a view that names the connection reading it.
  Exec("DROP TABLE users_key");
  Exec("CREATE TABLE key_rows (fkey varchar(128) NOT NULL, fendtime datetime)");
  Exec("CREATE VIEW users_key AS SELECT fkey, CAST(CONNECTION_ID() AS CHAR) AS fuser, fendtime FROM key_rows");
  Exec("INSERT INTO key_rows VALUES ('good', NOW() + INTERVAL 1 DAY)");
  testing::LogCapture capture;
  auto [first, err] = check_user_key("good");
  ASSERT_FALSE(err) << err.message();
  auto records = [&] {
    int64_t n = 0;
    for (const auto& line : capture.log().lines()) n += line.message.starts_with(kErrKeyNotFound);
    return n;
  };
  int misses = 0;
  auto miss = [&] {
    // A text that is no valid token is a key as well.
    auto [id, missed] = misses % 2 == 0 ? check_user_key("guess-" + std::to_string(misses)) : GetIDFromToken("a.b.c");
    ++misses;
    EXPECT_EQ(missed.message(), kErrKeyNotFound);
    return missed.message() == kErrKeyNotFound;
  };
  constexpr int kMisses = 200;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kMisses; ++i) ASSERT_TRUE(miss());
  // The record of an earlier miss of the process (a repeat, another test)
  // may hold the next one back for up to a second: missing goes on until
  // one is written.
  ASSERT_TRUE(testing::AwaitTrue([&] { return !miss() || records() >= 1; }));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  auto [last, last_err] = check_user_key("good");
  ASSERT_FALSE(last_err) << last_err.message();
  // One connection served every lookup, the misses included.
  EXPECT_EQ(last, first);
  // The misses are counted in records at most a second apart, not one each.
  EXPECT_GE(records(), 1);
  EXPECT_LE(records(), seconds.count() + 1);
  EXPECT_LT(records(), misses / 4);
}

TEST_F(SysUserTest, CheckUserPass) {
  AddUser(UserId("empty"), "", "1");
  struct Case {
    std::string id, pass, want;
  };
  const Case cases[] = {
      {user_, "pw", ""},
      {user_, "PW", "用户[" + user_ + "]密码不匹配"},
      {user_, "", "用户[" + user_ + "]密码不匹配"},
      {UserId("empty"), "", "用户[" + UserId("empty") + "]密码不匹配"},  // an empty stored password never matches
      {UserId("empty"), "x", "用户[" + UserId("empty") + "]密码不匹配"},
      {UserId("none"), "pw", "用户[" + UserId("none") + "]不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.pass);
    EXPECT_EQ(CheckUserPass(c.id, c.pass).message(), c.want);
  }
}

}  // namespace
}  // namespace gnss
