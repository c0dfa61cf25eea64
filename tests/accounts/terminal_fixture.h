// The account page served in process as it is mounted (headers, token gate,
// work) on the test's database: two customers (the caller and another owner)
// with session tokens, a clock the test sets (the request time), and helpers
// to add and read accounts and bill rows.
#pragma once

#include <mutex>
#include <string>

#include "foundation/time_value.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/route_form.h"

namespace gnss::testing {

class TerminalTest : public UserDbTest {
 protected:
  void SetUp() override;

  void SetNow(Time t);
  // An account row; the values are SQL literals.
  void AddAccount(const std::string& id, const std::string& owner, const std::string& state,
                  const std::string& expiry_sql, const std::string& fip_sql, const std::string& simno_sql = "NULL");
  // One request as `user` with the body (JSON) and extra URL query text
  // ("&name=value").
  HttpReply Post(const std::string& user, const std::string& body, const std::string& query = "");
  // One request's work called in process past the gate as `ghost_`, a user without a sys_users row
  // (as the gate's cache may still hold one whose row was deleted).
  HttpReply PostAsGhost(const std::string& body);
  // FPass|FState|FExpireTime|FIp|FSimNo of the account, "null" for NULL.
  std::string Account(const std::string& id);
  // The bill rows of the account, each its seven written columns joined by
  // "|", rows joined by ";" in insertion order.
  std::string Bills(const std::string& account);

  std::string caller_, other_, ghost_;
  RouteEnv env_;  // the clock the test sets

 private:
  std::mutex now_mu_;
  Time now_;  // guarded by now_mu_
};

// {"code":0}, a work's plain success, as the server writes it.
inline constexpr char kOkReply[] = R"({"code":0})";
// {"code":-1,"msg":...} as the server writes it.
std::string FailureReply(const std::string& msg);

}  // namespace gnss::testing
