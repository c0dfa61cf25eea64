/*
 * Checks that a statement naming a password column is logged with all its literals masked, and
 * that any other statement is logged unchanged. A database error is judged by the statement that
 * caused it.
 */
#include "data/sql_log_mask.h"

#include <gtest/gtest.h>

namespace gnss {
namespace {

TEST(SqlLogMask, LiteralsAreMaskedOnlyNextToAPasswordColumn) {
  struct Case {
    std::string sql, want;
  };
  // Column case does not matter, and n=5 is masked along with FPass. Digits inside names such as
  // t1 and k2 stay.
  const Case cases[] = {
      {"INSERT INTO t (a, b) VALUES ('x', 12)", "INSERT INTO t (a, b) VALUES ('x', 12)"},
      {"UPDATE u SET FPass='s3cret', n=5 WHERE id='a'", "UPDATE u SET FPass=***, n=*** WHERE id=***"},
      {"update u set `user_password` = \"p\" where x = 1.5e3", "update u set `user_password` = *** where x = ***"},
      {"INSERT INTO t (fpass) VALUES ('it''s \\' still')", "INSERT INTO t (fpass) VALUES (***)"},
      {"SELECT 'fpass' FROM t2 WHERE v=3", "SELECT 'fpass' FROM t2 WHERE v=3"},  // only a text holds "pass"
      {"UPDATE t1 SET PASSWD=X'4142' WHERE k2=.5", "UPDATE t1 SET PASSWD=X*** WHERE k2=***"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(MaskSqlForLog(c.sql), c.want);
  }
  // The message loses everything from the quoted text onward, but keeps the number 1064 before it.
  EXPECT_EQ(MaskSqlErrorForLog("UPDATE u SET fpass='abc'", "Error 1064: near 'abc' at line 1"), "Error 1064: near ***");
  EXPECT_EQ(MaskSqlErrorForLog("UPDATE u SET a='abc'", "Error 1064: near 'abc'"), "Error 1064: near 'abc'");
}

}  // namespace
}  // namespace gnss
