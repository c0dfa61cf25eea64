/*
 * Prepares a fresh database for each test, registers it as a data source and loads the users
 * tables, then lets tests insert rows through short-lived connections. It also swaps the user
 * cache's clock for a scope and builds the escaped JSON text that tests compare replies with.
 */
#include "support/user_db_fixture.h"

#include "data/data_source.h"
#include "foundation/format.h"
#include "web/sys_user.h"

namespace gnss::testing {

void UserDbTest::SetUp() {
  MysqlTest::SetUp();
  // A skip or fatal failure in the base SetUp returns here normally, so it has to be checked
  // before the database is used.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(ConfigDatasourceAll("host", MysqlConnString(database_), "mysql", "", "", ""));
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  MustExecFile(*conn, UsersSchemaFile());
  EXPECT_TRUE(conn->Close().ok());
}

void UserDbTest::TearDown() {
  // The data source goes first, while the database it points to is still there.
  RemoveDatasource("host");
  MysqlTest::TearDown();
}

void UserDbTest::Exec(const std::string& sql) {
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  MustExec(*conn, sql);
  EXPECT_TRUE(conn->Close().ok());
}

void UserDbTest::AddUser(const std::string& id, const std::string& pass, const std::string& level) {
  Exec(Sprintf("INSERT INTO sys_users (FID, FPass, FLevel) VALUES ('%s', '%s', '%s')", id, pass, level));
}

void UserDbTest::AddKey(const std::string& key, const std::string& user, const std::string& fendtime_sql) {
  // The end time stands unquoted so that MariaDB evaluates it as an expression.
  Exec(Sprintf("INSERT INTO users_key (fkey, fuser, fendtime) VALUES ('%s', '%s', %s)", key, user, fendtime_sql));
}

std::string JsonAscii(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    // The mask drops the length bits of the lead byte. For C3 A9, extra is 1 and the mask 1F,
    // leaving 3; the next byte adds 29, giving U+00E9.
    uint32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += extra + 1;
    if (cp > 0xFFFF) {
      // Above U+FFFF JSON needs a surrogate pair: U+1F600 becomes F600 here, then D83D and DE00.
      cp -= 0x10000;
      out += Sprintf("\\u%04X\\u%04X", static_cast<int64_t>(0xD800 + (cp >> 10)),
                     static_cast<int64_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out += Sprintf("\\u%04X", static_cast<int64_t>(cp));
    }
  }
  return out;
}

UserCacheClockScope::UserCacheClockScope(ManualClock& clock) {
  ConfigUserCacheClock(clock.AsClock());
}

UserCacheClockScope::~UserCacheClockScope() {
  ConfigUserCacheClock(nullptr);
}

}  // namespace gnss::testing
