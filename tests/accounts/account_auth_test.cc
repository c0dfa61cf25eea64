#include "accounts/account_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/session_reports.h"
#include "data/data_source.h"
#include "data/db_queue_task.h"
#include "foundation/format.h"
#include "foundation/text_tools.h"
#include "http/route_table.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/mysql_fixture.h"
#include "support/private_mysql.h"
#include "support/route_call.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/replies.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

using std::chrono::seconds;
using testing::HttpReply;
using testing::JsonAscii;

const std::string kGga = "$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M,,*5B";

// One session report as the casters send it.
std::string Report(const std::string& session, const std::string& account, const std::string& flastdata) {
  return R"({"fsessionid":")" + session + R"(","fuserid":")" + account +
         R"(","fowneruserid":"owner1","flastposilng":116.123456,"flastposilat":39.98,"flastposiflag":4,)"
         R"("flogintime":"2026-12-16 10:00:00","flasttime":"2026-12-16 10:05:00","fstate":"0",)"
         R"("frecvbytes":"1200","fsendbytes":"34000","flastdata":")" +
         flastdata + R"("})";
}

// The JSON text as a JSON string literal.
std::string Quoted(const std::string& json) {
  std::string out = "\"";
  for (char c : json) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", static_cast<int64_t>(c));
    }
  }
  return out;
}

std::string ReplyCode0() {
  return R"({"code":0})";
}
std::string ReplyFailure(std::string_view msg) {
  return R"({"code":-1,"msg":")" + JsonAscii(std::string(msg)) + R"("})";
}

// The route's row served in process as the entry mounts it (headers, gate,
// work), with the setup of the running test: its own database (as the
// database of "data" and of "gnss"), its own month (the tables of another
// test never share a name with its tables, also in one process) and its own
// started queues.
class AccountAuthTest : public testing::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const int year = 2100 + next_year_.fetch_add(1);
    clock_ = std::make_unique<testing::ManualClock>(Time::FromCivil(year, 12, 16, 10, 0, 0, 0, Zone::Local()));
    month_ = SessionTableName(year, 12);
    ASSERT_TRUE(ConfigDatasourceAll("gnss", testing::MysqlConnString(database_), "mysql", "", "", ""));
    // The handler opens "data" on the test's database, whatever its entry names.
    ASSERT_TRUE(ConfigDatasourceAll("data", testing::MysqlConnString("gnss_test"), "mysql", "", "", ""));
    shard_rows_ = std::make_unique<SqlTextQueue>("log-" + database_, "gnss");
    shard_rows_->ConfigWorkNum(1, 4);
    shard_rows_->ConfigMaxQueueSize(kDBQueueMaxWaiting);
    shard_rows_->ConfigIdleSleep(kMillisecond * 20);
    shard_rows_->Start();
    session_rows_ = NewDBQueueTask();
    session_rows_->ConfigWorkNum(1, 4);
    session_rows_->ConfigMaxQueueSize(kDBQueueMaxWaiting);
    session_rows_->StartDBExecQueueService("gnss");
    admin_ = Connect("charset=utf8mb4");
    ASSERT_NE(admin_, nullptr);
    Use(TestSetup());
  }

  void TearDown() override {
    session_rows_.reset();
    shard_rows_.reset();
    if (admin_) {
      EXPECT_TRUE(admin_->Close().ok());
    }
    RemoveDatasource("data");
    RemoveDatasource("gnss");
    MysqlTest::TearDown();
  }

  RouteEnv TestSetup() {
    RouteEnv setup;
    setup.clock = clock_->AsClock();
    setup.session_db = database_;
    setup.shard_rows = shard_rows_.get();
    setup.session_rows = session_rows_.get();
    return setup;
  }
  // The setup of the requests that follow.
  void Use(const RouteEnv& setup) { env_ = setup; }
  // A real server in front of the route's row with the setup, for what a
  // request brings on the wire.
  static std::unique_ptr<testing::TestServer> ServerWith(const RouteEnv& setup) {
    return std::make_unique<testing::TestServer>(
        RouteHandler(AccountAuthRoutes()[0], std::make_shared<const RouteEnv>(setup)));
  }

  HttpReply Serve(const std::string& method, const std::string& query, const std::string& body) {
    return testing::ServeRoute(AccountAuthRoutes()[0], method, query, body, env_);
  }
  HttpReply PostBody(const std::string& body) { return Serve("POST", "", body); }
  HttpReply PostList(const std::string& list_json) { return PostBody(R"({"list":)" + list_json + "}"); }

  int64_t Count(const std::string& sql) {
    auto [v, err] = admin_->GetFirstVal(sql);
    return err || !v ? -1 : v->AsInt64(-1);
  }
  bool TableExists(const std::string& db, const std::string& table) {
    auto [v, err] =
        admin_->GetFirstVal("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                            {AnyValue(db), AnyValue(table)});
    return err.ok() && v && v->AsInt64() == 1;
  }
  std::string Shard(const std::string& account) const { return SessionShardNameOf(month_, account); }
  // Waits until both queues have run everything handed to them.
  bool AwaitQueuesDrained() {
    return testing::AwaitTrueWithin(seconds(60),
                                    [&] { return shard_rows_->Pending() == 0 && session_rows_->Pending() == 0; });
  }
  bool AwaitCount(const std::string& sql, int64_t want) {
    return testing::AwaitTrueWithin(seconds(60), [&] { return Count(sql) == want; });
  }

  inline static std::atomic<int> next_year_{0};

  std::unique_ptr<testing::ManualClock> clock_;
  RouteEnv env_;  // of the requests, TestSetup() unless a test sets its own
  std::string month_;
  std::unique_ptr<SqlTextQueue> shard_rows_;
  std::unique_ptr<DBQueueTask> session_rows_;
  std::unique_ptr<DBConn> admin_;
};

TEST_F(AccountAuthTest, ReportListStoresShardAndMonthlyRows) {
  const std::string kept = "中 " + kGga;     // U+4E2D passes the character check
  const std::string rejected = "一" + kGga;  // U+4E00 does not
  // A refused text is printed cut short, not whole, whatever its size.
  const std::string huge = "一" + std::string(200000, 'x');
  testing::CapturedFd out(1);
  HttpReply r = PostList("[" + Report("s1", "abc", kGga) + "," + Report("s2", "abc", kept) + "," +
                         Report("s3", "abc", rejected) + "," + Report("s4", "abc", huge) + "]");
  out.Restore();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ReplyCode0());
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_NE(out.Text().find("数据格式非法： " + rejected + "\n"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("数据格式非法： 一xxx"), std::string::npos);
  EXPECT_LT(out.Text().size(), 3 * kLoggedTextBound);

  const std::string shard = month_ + "_01";  // abc: CRC-24Q 0x9FF359
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + month_, 2));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + shard, 2));
  ASSERT_TRUE(AwaitQueuesDrained());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + shard + " WHERE FSessionID = 's1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID = 's3'"), 0);

  const std::string row = testing::Cell(
      *admin_,
      "SELECT CONCAT_WS('|', FUserID, FOwnerUserID, FLastPosiLng, FLastPosiLat, FLastPosiHeight, FLastPosiFlag, "
      "FLoginTime, FLastTime, FState, FRecvBytes, FSendBytes) FROM " +
          month_ + " WHERE FSessionID = 's1'");
  EXPECT_EQ(row, "abc|owner1|116.123456|39.980000|43.200000|4|2026-12-16 10:00:00|2026-12-16 10:05:00|0|1200|34000");
  EXPECT_EQ(
      testing::Cell(*admin_, "SELECT CONCAT_WS('|', FUserId, FLastPosiLng, FLastPosiHeight, FState, FRecvBytes) FROM " +
                                 shard + " WHERE FSessionID = 's1'"),
      "abc|116.123456|43.200000|0|1200");
  EXPECT_EQ(testing::Cell(*admin_, "SELECT FLastData FROM " + shard + " WHERE FSessionID = 's2'"), kept);
  EXPECT_EQ(testing::Cell(*admin_, "SELECT FLastData FROM " + month_ + " WHERE FSessionID = 's2'"), kept);
}

TEST_F(AccountAuthTest, ListAsArrayTextObjectOrQueryParameter) {
  struct Case {
    std::string name, method, query, body;
  };
  const Case cases[] = {
      {"array", "POST", "", R"({"list":[)" + Report("arr", "a1", "") + "]}"},
      {"text", "POST", "", R"({"list":)" + Quoted("[" + Report("txt", "a1", kGga) + "]") + "}"},
      {"object", "POST", "",
       R"({"list":{"x":)" + Report("obj1", "a1", "") + R"(,"y":)" + Report("obj2", "a1", "") + "}}"},
      {"query", "GET", "list=" + UrlEncoded("[" + Report("qry", "a1", kGga) + "]"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Serve(c.method, c.query, c.body);
    EXPECT_EQ(r.body, ReplyCode0());
  }
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("a1"), 5));
  ASSERT_TRUE(AwaitQueuesDrained());
  EXPECT_EQ(testing::Cell(*admin_, "SELECT GROUP_CONCAT(FSessionID ORDER BY FSessionID) FROM " + month_),
            "arr,obj1,obj2,qry,txt");
}

TEST_F(AccountAuthTest, UnreadableListAnswersNothing) {
  testing::LogCapture log;
  const std::string bodies[] = {"{}", R"({"list":""})", R"({"list":"not json"})", "not json at all"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    HttpReply r = PostBody(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  size_t warnings = 0;
  for (const auto& line : log.log().lines()) warnings += line.message.starts_with("登录json语句解析失败:");
  EXPECT_EQ(warnings, std::size(bodies));
  EXPECT_FALSE(TableExists(database_, month_));  // nothing reached the database
}

// With the operator's key set, a report is stored only from a request that
// carries it: a page in a browser that posts a report as text/plain (which
// needs no preflight) gets the empty response and ends no session. No reply
// carries cross-origin headers, so no page may read one either. On a real
// server, as the page's request arrives.
TEST_F(AccountAuthTest, WithAnInternalKeyOnlyRequestsCarryingItAreStored) {
  RouteEnv keyed = TestSetup();
  keyed.internal_key = "casters-key";
  std::unique_ptr<testing::TestServer> server = ServerWith(keyed);
  const std::string route(kAccountAuthRoute);
  const std::string json = "Content-Type: application/json\r\n";
  const std::string page = "Content-Type: text/plain\r\nOrigin: http://foreign.example\r\n";
  auto list = [](const std::string& session) { return R"("list":[)" + Report(session, "acc", kGga) + "]"; };
  struct Case {
    std::string name, target, headers, body;
    bool stored;
  };
  const Case cases[] = {
      {"no key", route, json, "{" + list("none") + "}", false},
      {"a page's text/plain post", route, page, "{" + list("page") + "}", false},
      {"another key", route, json, R"({"internal-key":"casters-kez",)" + list("other") + "}", false},
      {"an empty key", route + "?internal-key=", json, "{" + list("empty") + "}", false},
      {"the key in the body", route, json, R"({"internal-key":"casters-key",)" + list("body") + "}", true},
      {"the key in the query", route + "?internal-key=casters-key", json, "{" + list("query") + "}", true},
  };
  bool stored_before = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored && !stored_before) {
      EXPECT_FALSE(TableExists(database_, month_));  // the refused reached no table
    }
    stored_before = stored_before || c.stored;
    HttpReply r = testing::RawRequest(server->port(), "POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.stored ? ReplyCode0() : "");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "");
  }
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + month_, 2));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("acc"), 2));
  ASSERT_TRUE(AwaitQueuesDrained());
  EXPECT_EQ(testing::Cell(*admin_, "SELECT GROUP_CONCAT(FSessionID ORDER BY FSessionID) FROM " + month_), "body,query");
  EXPECT_EQ(testing::Cell(*admin_, "SELECT GROUP_CONCAT(FSessionID ORDER BY FSessionID) FROM " + Shard("acc")),
            "body,query");

  // Without a key set every report is taken, still without those headers.
  RouteEnv open = TestSetup();
  open.internal_key = "";
  server = ServerWith(open);
  HttpReply r = testing::RawRequest(server->port(), "POST", route, page, "{" + list("open") + "}");
  EXPECT_EQ(r.body, ReplyCode0());
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");
}

TEST_F(AccountAuthTest, EmptyListMakesTheMonthlyTable) {
  EXPECT_EQ(PostList("[]").body, ReplyCode0());
  EXPECT_TRUE(TableExists(database_, month_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_), 0);
  // The table is probed again, not made twice, on the next request; an
  // object without members holds no report either.
  EXPECT_EQ(PostList("{}").body, ReplyCode0());
}

TEST_F(AccountAuthTest, AccountsGoToTheShardOfTheirDigits) {
  struct Case {
    std::string account, digits;
  };
  const Case cases[] = {{"abc", "01"}, {"", "00"}, {"T001", "10"}, {"13800138000", "08"}};
  std::string list = "[";
  for (const auto& c : cases) {
    if (list.size() > 1) list += ",";
    list += Report(std::string("sess-").append(c.account), c.account, "");
  }
  EXPECT_EQ(PostList(list + "]").body, ReplyCode0());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_TRUE(
        AwaitCount("SELECT COUNT(*) FROM " + month_ + "_" + c.digits + " WHERE FUserId = '" + c.account + "'", 1));
    EXPECT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID = 'sess-" + c.account + "'", 1));
    EXPECT_EQ(testing::Cell(*admin_,
                            "SELECT FLastPosiHeight FROM " + month_ + " WHERE FSessionID = 'sess-" + c.account + "'"),
              "0.000000");  // no sentence: height 0
  }
}

TEST_F(AccountAuthTest, ConcurrentFirstReportsOfOneSessionLeaveOneRow) {
  testing::LogCapture log;
  // The upserts wait until every request is answered, then four workers
  // take them at once, as they do when the casters report in bursts.
  auto held = NewDBQueueTask();
  held->ConfigWorkNum(4, 4);
  held->ConfigMaxQueueSize(kDBQueueMaxWaiting);
  RouteEnv setup = TestSetup();
  setup.session_rows = held.get();
  Use(setup);
  constexpr int kRequests = 20;
  std::vector<std::string> bodies(kRequests);
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) {
    callers.emplace_back([&, i] {
      bodies[i] = PostList(std::string("[")
                               .append(Report("one-new-session", "u20", Sprintf("$GPGGA,%d*00", int64_t{i})))
                               .append("]"))
                      .body;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& body : bodies) EXPECT_EQ(body, ReplyCode0());
  held->StartDBExecQueueService("gnss");
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("u20"), kRequests));
  ASSERT_TRUE(testing::AwaitTrueWithin(seconds(60), [&] { return held->queue().Count() == 0; }));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + month_, 1));
  held.reset();  // its workers have written everything they took
  // The row holds one of the reports, whichever ran last.
  EXPECT_TRUE(testing::Cell(*admin_, "SELECT FLastData FROM " + month_).starts_with("$GPGGA,"));
  for (const auto& line : log.log().lines()) EXPECT_NE(line.type, "sql") << line.message;
}

// A refused write answers -1 and nothing of the request is stored: the
// places of both writes of every report are held before any is queued.
TEST_F(AccountAuthTest, RefusedWriteAnswersFailureAndStoresNothingOfTheRequest) {
  testing::LogCapture log;
  // A queue that holds nothing refuses every push.
  SqlTextQueue full_rows("full", "gnss");
  full_rows.ConfigMaxQueueSize(0);
  auto full_sessions = NewDBQueueTask();
  full_sessions->ConfigMaxQueueSize(0);
  full_sessions->StartDBExecQueueService("gnss");

  RouteEnv shard_refused = TestSetup();
  shard_refused.queue_room_wait = Duration{0};  // refused at once
  shard_refused.shard_rows = &full_rows;
  Use(shard_refused);
  EXPECT_EQ(PostList("[" + Report("r1", "ref", "") + "]").body, ReplyFailure(kMsgSessionNotQueued));

  RouteEnv session_refused = TestSetup();
  session_refused.queue_room_wait = Duration{0};
  session_refused.session_rows = full_sessions.get();
  Use(session_refused);
  EXPECT_EQ(PostList("[" + Report("r2", "ref", "") + "," + Report("r2b", "ref", "") + "]").body,
            ReplyFailure(kMsgSessionNotQueued));

  // A report after them through the same queues: once it is in, anything
  // of the refused ones would be too.
  Use(TestSetup());
  EXPECT_EQ(PostList("[" + Report("r3", "ref", "") + "]").body, ReplyCode0());
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID = 'r3'", 1));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("ref") + " WHERE FSessionID = 'r3'", 1));
  ASSERT_TRUE(AwaitQueuesDrained());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + Shard("ref") + " WHERE FSessionID <> 'r3'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID <> 'r3'"), 0);
  // Each refusal is logged with the queue's reason.
  EXPECT_EQ(log.log().Find("拒绝SQL").type, "SQL");
  EXPECT_EQ(log.log().Find("拒绝任务").type, "DB");
}

// Requests past what the queues hold, while they take nothing: every report
// answered -1 has no row, every one answered 0 has both.
TEST_F(AccountAuthTest, ABurstPastTheQueuesStoresAllOfARequestOrNothing) {
  testing::LogCapture log;
  SqlTextQueue rows("burst-" + database_, "gnss");
  rows.ConfigWorkNum(1, 4);
  rows.ConfigMaxQueueSize(40);
  rows.ConfigIdleSleep(kMillisecond * 20);
  auto sessions = NewDBQueueTask();
  sessions->ConfigWorkNum(1, 4);
  sessions->ConfigMaxQueueSize(30);
  RouteEnv setup = TestSetup();
  setup.queue_room_wait = Duration{0};  // they never drain meanwhile
  setup.shard_rows = &rows;
  setup.session_rows = sessions.get();
  Use(setup);
  constexpr int kCallers = 8;
  constexpr int kRequests = 6;  // each of one or two reports
  std::vector<std::vector<std::pair<std::vector<std::string>, std::string>>> sent(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRequests; ++r) {
        std::vector<std::string> ids;
        std::string list = "[";
        for (int k = 0; k <= (r % 2); ++k) {
          ids.push_back(Sprintf("b%d-%d-%d", int64_t{c}, int64_t{r}, int64_t{k}));
          list.append(k > 0 ? "," : "").append(Report(ids.back(), Sprintf("acc%d", int64_t{c}), ""));
        }
        sent[c].emplace_back(ids, PostList(list + "]").body);
      }
    });
  }
  for (auto& t : callers) t.join();
  rows.Start();
  sessions->StartDBExecQueueService("gnss");
  ASSERT_TRUE(testing::AwaitTrueWithin(seconds(60), [&] { return rows.Pending() == 0 && sessions->Pending() == 0; }));
  int stored = 0, refused = 0;
  for (int c = 0; c < kCallers; ++c) {
    for (const auto& [ids, reply] : sent[c]) {
      const bool ok = reply == ReplyCode0();
      if (!ok) {
        EXPECT_EQ(reply, ReplyFailure(kMsgSessionNotQueued));
      }
      (ok ? stored : refused) += 1;
      for (const std::string& id : ids) {
        SCOPED_TRACE(id + " " + reply);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID = '" + id + "'"), ok ? 1 : 0);
        EXPECT_EQ(
            Count("SELECT COUNT(*) FROM " + Shard(Sprintf("acc%d", int64_t{c})) + " WHERE FSessionID = '" + id + "'"),
            ok ? 1 : 0);
      }
    }
  }
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0);
}

// The same burst past what the queues hold while they drain: each request
// waits for room instead of being refused, and every report is stored.
TEST_F(AccountAuthTest, ABurstPastDrainingQueuesWaitsForRoom) {
  SqlTextQueue rows("room-" + database_, "gnss");
  rows.ConfigWorkNum(1, 4);
  rows.ConfigMaxQueueSize(6);
  rows.ConfigIdleSleep(kMillisecond * 20);
  rows.Start();
  auto sessions = NewDBQueueTask();
  sessions->ConfigWorkNum(1, 4);
  sessions->ConfigMaxQueueSize(4);
  sessions->StartDBExecQueueService("gnss");
  RouteEnv setup = TestSetup();
  setup.queue_room_wait = kSecond * 60;
  setup.shard_rows = &rows;
  setup.session_rows = sessions.get();
  Use(setup);
  constexpr int kCallers = 8;
  constexpr int kRequests = 6;
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRequests; ++r) {
        const std::string id = Sprintf("w%d-%d", int64_t{c}, int64_t{r});
        std::string list = "[";
        list.append(Report(id, "abc", "")).append(",").append(Report(id + "b", "abd", "")).append("]");
        if (PostList(list).body != ReplyCode0()) refused.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(testing::AwaitTrueWithin(seconds(60), [&] { return rows.Pending() == 0 && sessions->Pending() == 0; }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_), 2 * kCallers * kRequests);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + Shard("abc")) + Count("SELECT COUNT(*) FROM " + Shard("abd")),
            2 * kCallers * kRequests);
}

// The times, state and byte counts are datetime and integer columns, which
// refuse '' in strict mode: a report without them is kept with NULLs, and
// a value they cannot take is refused by the server and logged.
TEST_F(AccountAuthTest, AReportWithoutItsTimesAndCountsIsKeptWithNulls) {
  testing::LogCapture log;
  std::string bad = Report("bad", "abc", "");
  bad.replace(bad.find("2026-12-16 10:05:00"), std::string_view("2026-12-16 10:05:00").size(), "yesterday");
  EXPECT_EQ(PostList(R"([{"fsessionid":"bare","fuserid":"abc","flastdata":""},)" + bad + "]").body, ReplyCode0());
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID = 'bare'", 1));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("abc") + " WHERE FSessionID = 'bare'", 1));
  ASSERT_TRUE(AwaitQueuesDrained());
  const std::string nulls =
      "SELECT CONCAT_WS('|', IFNULL(FLoginTime, 'null'), IFNULL(FLastTime, 'null'), IFNULL(FState, 'null'), "
      "IFNULL(FRecvBytes, 'null'), IFNULL(FSendBytes, 'null')) FROM ";
  EXPECT_EQ(testing::Cell(*admin_, nulls + month_ + " WHERE FSessionID = 'bare'"), "null|null|null|null|null");
  EXPECT_EQ(testing::Cell(*admin_, nulls + Shard("abc") + " WHERE FSessionID = 'bare'"), "null|null|null|null|null");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID = 'bad'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + Shard("abc") + " WHERE FSessionID = 'bad'"), 0);
  std::set<std::string> refused_types;
  for (const auto& line : log.log().lines()) {
    if (line.message.find("Incorrect datetime value: 'yesterday'") != std::string::npos)
      refused_types.insert(line.type);
  }
  EXPECT_EQ(refused_types, (std::set<std::string>{"SQL", "sql"}));
}

TEST_F(AccountAuthTest, ADroppedShardIsMadeAgainByTheNextReport) {
  testing::LogCapture log;
  EXPECT_EQ(PostList("[" + Report("d1", "abc", "") + "]").body, ReplyCode0());
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("abc"), 1));
  MustExec(*admin_, "DROP TABLE " + Shard("abc"));
  // The report that finds the table gone is refused there; its name is forgotten.
  EXPECT_EQ(PostList("[" + Report("d2", "abc", "") + "]").body, ReplyCode0());
  ASSERT_TRUE(testing::AwaitTrueWithin(seconds(60), [&] { return !createdSessionShards().Load(Shard("abc")).second; }));
  EXPECT_NE(log.log().Find("doesn't exist").message, "");
  EXPECT_EQ(PostList("[" + Report("d3", "abc", "") + "]").body, ReplyCode0());
  EXPECT_TRUE(TableExists(database_, Shard("abc")));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("abc") + " WHERE FSessionID = 'd3'", 1));
}

// The monthly table dropped behind the service's back: the month is known,
// so the request makes no probe; its upserts find the table gone, make it
// again and run again.
TEST_F(AccountAuthTest, ADroppedMonthlyTableIsMadeAgainAndTheNextReportsLand) {
  testing::LogCapture log;
  EXPECT_EQ(PostList("[" + Report("m1", "abc", "") + "]").body, ReplyCode0());
  ASSERT_TRUE(AwaitQueuesDrained());
  ASSERT_EQ(Count("SELECT COUNT(*) FROM " + month_), 1);
  MustExec(*admin_, "DROP TABLE " + month_);
  EXPECT_EQ(PostList("[" + Report("m2", "abc", "first") + "," + Report("m2", "abc", "later") + "," +
                     Report("m3", "abd", "") + "]")
                .body,
            ReplyCode0());
  ASSERT_TRUE(AwaitQueuesDrained());
  EXPECT_TRUE(TableExists(database_, month_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_), 2);
  // Two passes may hold the session's upserts and run in either order; in
  // one pass the second updates the row the first made in the new table,
  // which InnoDB refuses a transaction older than the table: none refused.
  const std::string m2 = testing::Cell(*admin_, "SELECT FLastData FROM " + month_ + " WHERE FSessionID = 'm2'");
  EXPECT_TRUE(m2 == "first" || m2 == "later") << m2;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_ + " WHERE FSessionID = 'm3'"), 1);
  EXPECT_EQ(log.log().Find("sql(").message, "");
}

// Once its tables are made a request needs no connection of "data": with
// that data source gone the reports are still queued and stored.
TEST_F(AccountAuthTest, KnownTablesCostTheRequestNoConnection) {
  EXPECT_EQ(PostList("[" + Report("k1", "abc", "") + "]").body, ReplyCode0());
  RemoveDatasource("data");
  EXPECT_EQ(PostList("[" + Report("k2", "abc", "") + "]").body, ReplyCode0());
  ASSERT_TRUE(AwaitQueuesDrained());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + Shard("abc")), 2);
  // A shard not made yet needs the connection: refused, nothing of the request stored.
  EXPECT_EQ(PostList("[" + Report("k3", "abc", "") + "," + Report("k4", "abd", "") + "]").body,
            ReplyFailure(kMsgPrepareDBFailed));
  ASSERT_TRUE(AwaitQueuesDrained());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + month_), 2);
}

// The service's connections are cut every 0.2 s while reports come in: every
// report answered 0 reaches both tables.
TEST_F(AccountAuthTest, ReportsAcknowledgedThroughConnectionCutsReachBothTables) {
  testing::LogCapture log;
  shard_rows_->ConfigRetryWait(kMillisecond * 20, kMillisecond * 200);
  session_rows_->ConfigRetryWait(kMillisecond * 20, kMillisecond * 200);
  std::atomic<bool> stop{false};
  std::atomic<int> cuts{0};
  const int64_t admin_id = Count("SELECT CONNECTION_ID()");
  std::thread cutter([&] {
    std::unique_ptr<DBConn> killer = Connect();
    while (!stop.load()) {
      auto [ids, err] = killer->GetRowList(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID() AND ID <> ?",
          {AnyValue(database_), AnyValue(admin_id)});
      for (const SqlRow& id : ids) {
        if (killer->ExecSql(Sprintf("KILL CONNECTION %d", id[0].AsInt64())).err.ok()) ++cuts;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(killer->Close().ok());
  });
  std::vector<std::string> acknowledged;
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + seconds(4);
  for (int r = 0; std::chrono::steady_clock::now() < until; ++r) {
    std::vector<std::string> ids;
    std::string list = "[";
    for (int k = 0; k < 5; ++k) {
      ids.push_back(Sprintf("c%d-%d", int64_t{r}, int64_t{k}));
      list.append(k > 0 ? "," : "").append(Report(ids.back(), "cut", ""));
    }
    if (PostList(list + "]").body == ReplyCode0()) {
      acknowledged.insert(acknowledged.end(), ids.begin(), ids.end());
    } else {
      ++refused;  // the handler's own connection was cut: nothing queued
    }
  }
  stop = true;
  cutter.join();
  EXPECT_GT(cuts.load(), 5);
  ASSERT_FALSE(acknowledged.empty());
  ASSERT_TRUE(testing::AwaitTrueWithin(seconds(60),
                                       [&] { return shard_rows_->Pending() == 0 && session_rows_->Pending() == 0; }));
  auto stored = [&](const std::string& table) {
    auto [rows, err] = admin_->GetRowList("SELECT DISTINCT FSessionID FROM " + table);
    EXPECT_TRUE(err.ok()) << err.message();
    std::set<std::string> ids;
    for (const SqlRow& row : rows) ids.insert(row[0].AsString());
    return ids;
  };
  const std::set<std::string> monthly = stored(month_);
  const std::set<std::string> shard = stored(Shard("cut"));
  for (const std::string& id : acknowledged) {
    EXPECT_EQ(monthly.count(id), 1u) << id;
    EXPECT_EQ(shard.count(id), 1u) << id;
  }
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("refused", refused);
}

TEST_F(AccountAuthTest, FailedTableCreationIsTriedAgain) {
  testing::LogCapture log;
  // "data" opened as a user that may read and write the tables but not make them.
  const std::string user = "r" + database_;
  MustExec(*admin_, "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw-" + user + "'");
  MustExec(*admin_, "GRANT SELECT, INSERT, UPDATE ON " + database_ + ".* TO '" + user + "'@'%'");
  const std::string conn = testing::MysqlConnString("gnss_test");
  ASSERT_TRUE(
      ConfigDatasourceAll("data", user + ":pw-" + user + conn.substr(conn.rfind("@tcp(")), "mysql", "", "", ""));

  EXPECT_EQ(PostList("[]").body, ReplyFailure("建实时表时出现了异常!"));
  std::string ddl(kMonthlySessionTableTemplate);
  ddl.replace(ddl.find("$rep_table$"), std::string_view("$rep_table$").size(), month_);
  MustExec(*admin_, ddl);

  // The shard cannot be made: the failure is answered at once, the report
  // still queued and the rest of the list still handled.
  EXPECT_EQ(PostList("[" + Report("f1", "abc", "") + "," + Report("f2", "abc", "") + "]").body,
            ReplyFailure("建历史表时出现了异常!"));
  EXPECT_NE(log.log().Find("CREATE command denied").message, "");
  EXPECT_FALSE(TableExists(database_, Shard("abc")));

  MustExec(*admin_, "GRANT CREATE ON " + database_ + ".* TO '" + user + "'@'%'");
  EXPECT_EQ(PostList("[" + Report("f3", "abc", "") + "]").body, ReplyCode0());
  EXPECT_TRUE(TableExists(database_, Shard("abc")));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + Shard("abc") + " WHERE FSessionID = 'f3'", 1));
  ASSERT_TRUE(AwaitCount("SELECT COUNT(*) FROM " + month_, 3));
  MustExec(*admin_, "DROP USER '" + user + "'@'%'");
}

TEST_F(AccountAuthTest, UnreadyDatabaseAnswersFailure) {
  testing::LogCapture log;
  RouteEnv setup = TestSetup();
  setup.session_db = "no such database!";
  Use(setup);
  EXPECT_EQ(PostList("[]").body, ReplyFailure("准备数据库时出现了异常!"));
  EXPECT_EQ(log.log().Find("重载数据库配置时出现了异常：").type, "DB");
}

// The route as the entry registers it (on a root table of the test's own,
// which a repeat finds empty): no token, no key while the configuration sets
// none, no CORS headers, and the tables on the one database that "data" and
// "gnss" must both name.
TEST_F(AccountAuthTest, RegisteredRouteMakesTablesOnTheSessionLogDatabase) {
  MustExec(*admin_, "CREATE DATABASE IF NOT EXISTS `" + std::string(kSessionLogDbName) + "`");
  ServeMux router;
  ASSERT_FALSE(MountRoutes(*NewGoHttpServeMuxOn(router, "/"), {AccountAuthRoutes()}));
  testing::TestServer app(router.AsHandler());
  HttpReply r = testing::RawRequest(app.port(), "GET", std::string(kAccountAuthRoute) + "?list=%5B%5D");
  EXPECT_EQ(r.body, ReplyCode0());
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");  // no page may read the casters' route
  EXPECT_TRUE(TableExists(std::string(kSessionLogDbName), SessionTableName(Time::Now())));
}

// Reports acknowledged while their writes wait in the queues, then the
// database stops and comes back: every one reaches both tables. The month is
// the run's own: the process remembers the tables it has made by name, and
// each run's server is a new one.
TEST(AccountAuthRestart, ReportsAcknowledgedBeforeADatabaseRestartReachBothTables) {
  if (!testing::MysqlConfigured()) GTEST_SKIP() << "no MariaDB test servers (scripts/test.sh starts them)";
  static std::atomic<int> next_year{0};
  const int year = 2700 + next_year.fetch_add(1);
  testing::ManualClock clock(Time::FromCivil(year, 12, 16, 10, 0, 0, 0, Zone::Local()));
  testing::PrivateMysql db;
  ASSERT_TRUE(db.started());
  ASSERT_TRUE(ConfigDatasourceAll("gnss", db.ConnString(), "mysql", "", "", ""));
  ASSERT_TRUE(ConfigDatasourceAll("data", db.ConnString(), "mysql", "", "", ""));
  SqlTextQueue rows("restart", "gnss");
  rows.ConfigWorkNum(1, 4);
  rows.ConfigIdleSleep(kMillisecond * 20);
  rows.ConfigRetryWait(kMillisecond * 20, kMillisecond * 200);
  auto sessions = NewDBQueueTask();
  sessions->ConfigWorkNum(1, 4);
  sessions->ConfigRetryWait(kMillisecond * 20, kMillisecond * 200);
  RouteEnv setup;
  setup.clock = clock.AsClock();
  setup.session_db = db.Database();
  setup.shard_rows = &rows;
  setup.session_rows = sessions.get();
  std::vector<std::string> acknowledged;
  for (int r = 0; r < 10; ++r) {
    std::string list = "[";
    for (int k = 0; k < 10; ++k) {
      const std::string id = Sprintf("rs%d-%d", int64_t{r}, int64_t{k});
      list.append(k > 0 ? "," : "").append(Report(id, Sprintf("acc%d", int64_t{k}), ""));
      acknowledged.push_back(id);
    }
    ASSERT_EQ(testing::ServeRoute(AccountAuthRoutes()[0], "POST", "", R"({"list":)" + list + "]}", setup).body,
              ReplyCode0());
  }
  ASSERT_TRUE(db.Script("mysql-stop"));
  rows.Start();
  sessions->StartDBExecQueueService("gnss");
  // The work items are taken and held by their worker; the texts wait in their queue.
  ASSERT_TRUE(testing::AwaitTrueWithin(seconds(60), [&] { return sessions->queue().Count() == 0; }));
  EXPECT_EQ(rows.Pending() + sessions->Pending(), 200);  // all held while the server is away
  ASSERT_TRUE(db.Script("mysql-restart"));
  ASSERT_TRUE(testing::AwaitTrueWithin(seconds(60), [&] { return rows.Pending() == 0 && sessions->Pending() == 0; }));
  auto [conn, err] = DBConn::Open("mysql", db.ConnString());
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string month = SessionTableName(year, 12);
  auto count = [&](const std::string& sql) {
    auto [v, e] = conn->GetFirstVal(sql);
    return e || !v ? -1 : v->AsInt64(-1);
  };
  EXPECT_EQ(count("SELECT COUNT(DISTINCT FSessionID) FROM " + month + " WHERE FSessionID LIKE 'rs%'"), 100);
  int64_t shard_rows = 0;
  for (int i = 0; i < kSessionShards; ++i) {
    int64_t n =
        count("SELECT COUNT(DISTINCT FSessionID) FROM " + SessionShardName(month, i) + " WHERE FSessionID LIKE 'rs%'");
    if (n > 0) shard_rows += n;
  }
  EXPECT_EQ(shard_rows, 100);
  EXPECT_TRUE(conn->Close().ok());
  RemoveDatasource("data");
  RemoveDatasource("gnss");
}

}  // namespace
}  // namespace gnss
