// The DB-resource tests' fixture: a database of its own on the test MariaDB
// registered as data source "main", the table items with 25 rows, the test
// resources of data/engine.res, and a real server whose handler hands every
// request to the query ("/q") or update ("/u") entry as the adapter does.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/mysql_fixture.h"
#include "support/web_fixture.h"
#include "web/http_rec.h"

namespace gnss::testing {

// The folder of the web tests' data files.
std::string WebTestData(const std::string& name);

class DBResServerTest : public MysqlTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Posts a JSON body to the path; the reply.
  HttpReply Post(const std::string& target, const std::string& body);
  // Runs a statement on the test database.
  void Exec(const std::string& sql);

  // Sets hook_ to answer ActionFailureText with the text.
  void AnswerFailuresWith(std::string text);
  // The error texts ActionFailureText was asked with so far.
  std::vector<std::string> FailuresAsked();

  HttpRecActionFunc hook_;  // the requests' OnActionEx, when set
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<DBConn> conn_;

 private:
  std::mutex asked_mu_;
  std::vector<std::string> asked_;  // guarded by asked_mu_
};

}  // namespace gnss::testing
