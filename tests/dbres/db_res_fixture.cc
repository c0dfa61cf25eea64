/*
 * Builds the table, data source, resources and running server a test needs, and takes them down
 * with the server first. A posted body reaches the handler, which picks the update entry for "/u"
 * and the query entry for other paths, and writes the JSON error itself when that entry returns a
 * non-zero code. The handler copies hook_ into the request's record, so a hook set between two
 * posts applies to the second.
 */
#include "dbres/db_res_fixture.h"

#include "data/data_source.h"
#include "dbres/db_res.h"
#include "dbres/db_res_query.h"
#include "dbres/db_res_update.h"
#include "foundation/format.h"
#include "foundation/panic.h"

namespace gnss::testing {

std::string WebTestData(const std::string& name) {
  return std::string(GNSS_SOURCE_DIR) + "/tests/dbres/data/" + name;
}

void DBResServerTest::SetUp() {
  MysqlTest::SetUp();
  // A skip or fatal failure in the base only returns from the base, so it is checked again here.
  if (IsSkipped() || HasFatalFailure()) return;
  ConfigDatasourceAll("main", MysqlConnString(database_), "mysql", "", "", "");
  conn_ = Connect();
  ASSERT_TRUE(conn_);
  Exec(
      "CREATE TABLE items (fid INT PRIMARY KEY, fname VARCHAR(64), fdesc VARCHAR(64), fjson TEXT, "
      "ftime DATETIME)");
  std::string values;
  for (int i = 1; i <= 25; ++i) {
    if (!values.empty()) values += ",";
    // The doubled quote is SQL's escape: row 5 is stored as O'Brien, row 6 as n6.
    values += Sprintf("(%d, '%s')", i, i == 5 ? std::string("O''Brien") : Sprintf("n%d", i));
  }
  Exec("INSERT INTO items (fid, fname) VALUES " + values);
  Exec("UPDATE items SET fjson = '{\"a\":1}' WHERE fid = 1");
  // Invalid JSON makes the query leave fjson out of row 2.
  Exec("UPDATE items SET fjson = 'not json' WHERE fid = 2");
  Exec("UPDATE items SET fjson = '[1,2]', fdesc = 'x' WHERE fid = 3");

  auto [parsed, err] = NewSVFromFile(WebTestData("engine.res"));
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(ReplaceDBResFromJson("", parsed, 7, "engine").err);

  server_ = std::make_unique<TestServer>([this](ResponseWriter& w, HttpRequest& r) {
    auto rec = NewHttpRec(&w, &r);
    PanicHandlerWithDebugString(r.path, [&] {
      if (rec->CheckDecodeBody()) return;  // the server answers a body that failed
      if (hook_) rec->OnActionEx = hook_;
      Result<int> out = r.path == "/u" ? innerInvokeDBCommUpdateRes(*rec, 0) : OnHttpDBCommQry(*rec);
      if (out.value != 0) {
        rec->ResponseJSONValues("code", -1, "errcode", out.value, "msg", out.err.message());
      }
    });
  });
}

void DBResServerTest::TearDown() {
  // The handler captures this and reads hook_, so it must stop before the members go.
  server_.reset();
  conn_.reset();
  DBResCleanEx(7, "engine");
  RemoveDatasource("main");
  MysqlTest::TearDown();
}

HttpReply DBResServerTest::Post(const std::string& target, const std::string& body) {
  return RawRequest(server_->port(), "POST", target, "Content-Type: application/json\r\n", body);
}

void DBResServerTest::AnswerFailuresWith(std::string text) {
  hook_ = [this, text = std::move(text)](int64_t action,
                                         const std::vector<AnyValue>& args) -> std::pair<bool, AnyValue> {
    if (action != ActionFailureText) return {false, AnyValue()};
    // Requests may run on another thread than the test reading the list.
    std::lock_guard lock(asked_mu_);
    asked_.push_back(args.at(0).AsText());
    return {true, AnyValue(text)};
  };
}

std::vector<std::string> DBResServerTest::FailuresAsked() {
  std::lock_guard lock(asked_mu_);
  return asked_;
}

void DBResServerTest::Exec(const std::string& sql) {
  MustExec(*conn_, sql);
}

}  // namespace gnss::testing
