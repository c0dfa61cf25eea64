// The account opening and bill routes served in process as they are mounted
// (headers, token gate, work) on the test's database, with two customers and
// a clock that stands still at the start of the test (today).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/manual_clock.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/route_form.h"

namespace gnss::testing {

class OpeningTest : public UserDbTest {
 protected:
  void SetUp() override;

  // A request with the caller's session token.
  HttpReply Post(std::string_view route, const std::string& caller, const std::string& body);
  // The same request's work called in process past the token gate, from the
  // first customer: for the failures that the gate, which reads the
  // database too, would answer first.
  HttpReply PostPastTheGate(std::string_view route, const std::string& body);
  // The rows of a query, each row's cells joined by "|" (NULL as "null").
  std::vector<std::string> Rows(const std::string& sql);
  // An account row of another owner, to steer the numbering.
  void AddAccount(const std::string& id);
  // The reply of a failure.
  static std::string Failure(const std::string& msg);

  std::unique_ptr<ManualClock> clock_;
  std::string now_;    // the clock's time as "2006-01-02 15:04:05"
  std::string today_;  // its date
  std::string owner_, other_;
  RouteEnv env_;  // the clock_; a request is served with it as it is then
};

// The row of the route, of the opening or the bill group.
const Route& OpeningRoute(std::string_view route);

}  // namespace gnss::testing
