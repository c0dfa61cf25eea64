// The account opening and bill routes behind the token gate on a real
// server in front of the test's database, with two customers and a clock
// that stands still at the start of the test (today).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/route_table.h"
#include "support/manual_clock.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/route_form.h"

namespace gnss::testing {

class OpeningTest : public UserDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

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
  RouteEnv env_;  // the clock_
  ServeMux mux_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace gnss::testing
