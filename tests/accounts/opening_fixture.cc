/*
 * Sets up the state shared by the account tests: two customers, a clock that stands still and the
 * route environment. Requests then take one of two ways, through the token gate or straight to the
 * route's work with a ready user. Both hand over env_ as it is at the call, so a test can change
 * it between requests. Query results and failure replies come back as text for whole comparison.
 */
#include "accounts/opening_fixture.h"

#include <utility>

#include "accounts/bills.h"
#include "accounts/recharge.h"
#include "foundation/format.h"
#include "foundation/time_helpers.h"
#include "support/route_call.h"
#include "web/session_token.h"

namespace gnss::testing {

void OpeningTest::SetUp() {
  UserDbTest::SetUp();
  // A skip or fatal failure in the base only returns from the base's own SetUp; without this check
  // the lines below would still run.
  if (IsSkipped() || HasFatalFailure()) return;
  SetTokenKey("opening-key");
  // Cut to whole seconds, so that the clock agrees with the text in now_.
  const Time now = Time::FromUnix(Time::Now().Unix());
  clock_ = std::make_unique<ManualClock>(now);
  now_ = DateTimeString(now);
  today_ = now_.substr(0, 10);
  owner_ = UserId("buyer");
  other_ = UserId("other");
  AddUser(owner_, "secret-pw", "1");
  AddUser(other_, "pw", "1");
  env_.clock = clock_->AsClock();
}

HttpReply OpeningTest::Post(std::string_view route, const std::string& caller, const std::string& body) {
  // The token expires an hour after the real time, whatever clock_ shows.
  const std::string token = MakeToken(caller, Time::Now().Add(kHour));
  return ServeRoute(OpeningRoute(route), "POST", "token=" + token, body, env_);
}

HttpReply OpeningTest::PostPastTheGate(std::string_view route, const std::string& body) {
  SysUserRec user;
  user.FID = owner_;
  return CallRoute(OpeningRoute(route), body, &user, env_);
}

std::vector<std::string> OpeningTest::Rows(const std::string& sql) {
  std::vector<std::string> out;
  auto conn = Connect();
  // A failure becomes a row of text, so it fails a comparison, or a check for no rows, with the
  // reason visible.
  if (!conn) return {"<no connection>"};
  auto [rows, err] = conn->GetRowList(sql);
  (void)conn->Close();  // a read: nothing to keep
  if (err) return {"<error " + err.message() + ">"};
  for (const SqlRow& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "|";
      line += row[i].value.IsNone() ? "null" : row[i].AsString();
    }
    out.push_back(line);
  }
  return out;
}

void OpeningTest::AddAccount(const std::string& id) {
  // The id goes into the SQL text unchanged, so it must hold no quote.
  Exec(Sprintf("INSERT INTO frontend_users (FID, FPass, FOwnerUserID) VALUES ('%s', 'x', '%s')", id, other_));
}

std::string OpeningTest::Failure(const std::string& msg) {
  return R"({"code":-1,"msg":")" + JsonAscii(msg) + R"("})";
}

const Route& OpeningRoute(std::string_view route) {
  return route == kBillRoute ? RouteOf(BillRoutes(), route) : RouteOf(RechargeRoutes(), route);
}

}  // namespace gnss::testing
