// A MariaDB test database registered as the data source "host", holding the
// users subsystem's tables of scripts/users-schema.sql (sys_users and
// users_key read by the request pipeline among them), and helpers to add
// their rows. Ids are made unique per test
// because the user cache lives for the whole test process.
#pragma once

#include <string>

#include "support/manual_clock.h"
#include "support/mysql_fixture.h"

namespace gnss::testing {

class UserDbTest : public MysqlTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A user id unique to this test: the test database's name, "-" and the suffix.
  std::string UserId(const std::string& suffix) const { return database_ + "-" + suffix; }
  void AddUser(const std::string& id, const std::string& pass, const std::string& level);
  // An API key for the user, valid until `fendtime_sql` (an SQL expression).
  void AddKey(const std::string& key, const std::string& user, const std::string& fendtime_sql);
  void Exec(const std::string& sql);
};

// The user cache ages its entries by the clock while this lives, by the real
// clock again after: a test reloads a user by moving the clock.
class UserCacheClockScope {
 public:
  explicit UserCacheClockScope(ManualClock& clock);
  ~UserCacheClockScope();
  UserCacheClockScope(const UserCacheClockScope&) = delete;
  UserCacheClockScope& operator=(const UserCacheClockScope&) = delete;
};

// The reply text the server writes for a UTF-8 text: characters above U+007F
// as \u escapes with upper-case hexadecimal digits.
std::string JsonAscii(const std::string& utf8);

}  // namespace gnss::testing
