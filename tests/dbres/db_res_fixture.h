// The DB-resource tests' fixture: a database of its own on the test MariaDB
// registered as data source "main", the table items with 25 rows, the test
// resources of data/engine.res, and a real server whose handler hands every
// request to the query ("/q") or update ("/u") entry as the adapter does.
#pragma once

#include <memory>
#include <string>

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

  HttpRecActionFunc hook_;  // the requests' OnActionEx, when set
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<DBConn> conn_;
};

}  // namespace gnss::testing
