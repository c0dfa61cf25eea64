/*
 * Seeds two customers and a settable clock, then sends requests to the first terminal route and
 * reads the resulting rows back as flat strings a test can compare. Post goes through the mounted
 * route with a fresh token, while PostAsGhost calls the work directly with a hand-made user. Both
 * pass env_, whose clock reads now_, so SetNow decides the time a request sees.
 */
#include "accounts/terminal_fixture.h"

#include "accounts/terminal.h"
#include "foundation/format.h"
#include "support/route_call.h"
#include "web/session_token.h"

namespace gnss::testing {

namespace {}  // namespace

void TerminalTest::SetUp() {
  UserDbTest::SetUp();
  // A skip or fatal failure in the base returns from the base alone; without this check the
  // inserts below would still run.
  if (IsSkipped() || HasFatalFailure()) return;
  SetTokenKey("terminal-test-key");
  caller_ = UserId("13800000001");
  other_ = UserId("13800000002");
  // The level plays no part on this route: the caller is of level "9".
  AddUser(caller_, "", "9");
  AddUser(other_, "", "1");
  ghost_ = UserId("13800000009");
  SetNow(Time::FromCivil(2026, 12, 16, 9, 0, 0, 0, Zone::Local()));
  // Reads now_ at each call, so a SetNow between two requests moves the second one's time.
  env_.clock = [this] {
    std::lock_guard lock(now_mu_);
    return now_;
  };
}

void TerminalTest::SetNow(Time t) {
  std::lock_guard lock(now_mu_);
  now_ = t;
}

void TerminalTest::AddAccount(const std::string& id, const std::string& owner, const std::string& state,
                              const std::string& expiry_sql, const std::string& fip_sql, const std::string& simno_sql) {
  // The id and owner are quoted here, the other values pasted raw so NULL or NOW() works; text
  // values bring their own quotes. Account a1 gets password p-a1.
  Exec(Sprintf(
      "INSERT INTO frontend_users (FID, FPass, FState, FStartTime, FExpireTime, FIp, FSimNo, FOwnerUserID) VALUES "
      "('%s', 'p-%s', %s, '2023-01-01 00:00:00', %s, %s, %s, '%s')",
      id, id, state, expiry_sql, fip_sql, simno_sql, owner));
}

HttpReply TerminalTest::Post(const std::string& user, const std::string& body, const std::string& query) {
  // Expires an hour ahead in real time, independent of now_, which tests move by years.
  const std::string token = MakeToken(user, Time::Now().Add(kHour));
  return ServeRoute(TerminalRoutes()[0], "POST", "token=" + token + query, body, env_);
}

HttpReply TerminalTest::PostAsGhost(const std::string& body) {
  SysUserRec ghost;
  ghost.FID = ghost_;
  return CallRoute(TerminalRoutes()[0], body, &ghost, env_);
}

std::string TerminalTest::Account(const std::string& id) {
  // CONCAT_WS drops NULL arguments, so IFNULL keeps the five positions fixed.
  return Cell(
      "SELECT CONCAT_WS('|', IFNULL(FPass, 'null'), IFNULL(FState, 'null'), IFNULL(FExpireTime, 'null'), "
      "IFNULL(FIp, 'null'), IFNULL(FSimNo, 'null')) FROM frontend_users WHERE FID = '" +
      id + "'");
}

std::string TerminalTest::Bills(const std::string& account) {
  const std::string rows = Cell(
      "SELECT GROUP_CONCAT(CONCAT_WS('|', AccountNumber, activate_account, recharge_duration, fees, remarks, "
      "Phonenumber, Create_time) SEPARATOR ';') FROM xcx_bill_records WHERE AccountNumber = '" +
      account + "'");
  // GROUP_CONCAT over no rows is NULL; an account without bills gives "".
  return rows == "<null>" ? "" : rows;
}

std::string FailureReply(const std::string& msg) {
  return R"({"code":-1,"msg":")" + JsonAscii(msg) + R"("})";
}

}  // namespace gnss::testing
