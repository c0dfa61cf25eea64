// The key checks of the application's routes, as a guesser meets them: the
// internal key (at a route's gate and at the topic hub), the station
// switch's stored key, the account API's key and a text tried as an API key
// on a token route. Each is mounted as the entry mounts it, on a MariaDB
// server of the test's own, whose connection count shows what a burst of
// wrong guesses makes the process dial. And the one set of paths that the
// tables share with the registrations beside them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/diff_acc_manage.h"
#include "app/app_routes.h"
#include "data/data_source.h"
#include "data/db_conn.h"
#include "dbres/db_comm_res.h"
#include "foundation/attempt_limit.h"
#include "foundation/block_counter.h"
#include "foundation/file_helpers.h"
#include "foundation/panic.h"
#include "http/route_table.h"
#include "station/station_switch.h"
#include "support/mysql_fixture.h"
#include "support/private_mysql.h"
#include "support/user_db_fixture.h"
#include "support/web_fixture.h"
#include "web/dbblock_route.h"
#include "web/replies.h"
#include "web/route_form.h"
#include "web/tokentest_route.h"
#include "ws/ws_http_service.h"

namespace gnss {
namespace {

using testing::HttpReply;

constexpr char kGoodInternalKey[] = "app-internal-k3y";
constexpr char kGoodSwitchKey[] = "switch-k3y";
constexpr char kGoodApiKey[] = "the-api-k3y";

std::string FailureBody(const std::string& msg) {
  return R"({"code":-1,"msg":")" + testing::JsonAscii(msg) + R"("})";
}

std::string TokenFailureBody(const std::string& msg) {
  return R"({"code":-1,"msg":")" + testing::JsonAscii(msg) + R"(","errcode":10002})";
}

class AppKeyChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::MysqlConfigured()) GTEST_SKIP() << "no MariaDB test servers (scripts/test.sh starts them)";
    server_db_ = std::make_unique<testing::PrivateMysql>();
    ASSERT_TRUE(server_db_->started());
    const std::string conn_string = server_db_->ConnString() + "?charset=utf8mb4&parseTime=true&loc=Local";
    auto [conn, err] = DBConn::Open("mysql", conn_string);
    ASSERT_FALSE(err) << err.message();
    db_ = std::move(conn);
    ASSERT_FALSE(testing::ExecSqlFile(*db_, testing::UsersSchemaFile()));
    ASSERT_FALSE(testing::ExecSqlFile(*db_, testing::StationSchemaFile()));
    for (const char* sql : {
             "INSERT INTO sys_users (FID, FPass, FLevel) VALUES ('keyowner', 'pw', '1')",
             "INSERT INTO users_key (fkey, fuser, fendtime) VALUES ('the-api-k3y', 'keyowner', NOW() + INTERVAL 1 DAY)",
             "INSERT INTO frontend_users (FID, FPass, FOwnerUserID, FChangePassNum) "
             "VALUES ('ACC1', 'old-pass', 'keyowner', 0)",
             R"(INSERT INTO sys_config (FID, FConfig) VALUES ('StartOrStop-brdc-obs', '{"key":"switch-k3y"}'))",
             R"(INSERT INTO sys_config (FID, FConfig) VALUES ('DATA-SRC', '{"list":[{"id":"C1","region":"A"}]}'))",
             "INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FState, FRtcmObsRT) "
             "VALUES ('S1', 'MP01', '#A#', '0', '0')",
         }) {
      ASSERT_TRUE(db_->ExecSql(sql).ok()) << sql;
    }
    ASSERT_TRUE(ConfigDatasourceAll("host", conn_string, "mysql", "", "", ""));
    // The routes, the hub and its key count as the entry sets them.
    RouteEnv env;
    env.internal_key = kGoodInternalKey;
    ASSERT_FALSE(MountRoutes(mux_, {StartORStopBRDCRoutes(), DiffAccManageRoutes(), TokentestRoutes()}, env));
    hub_ = NewWsHttpServiceWithMux("/ws/mq", mux_);
    hub_->ConfigAccess(kGoodInternalKey, {}, InternalKeyGuard());
    server_ = std::make_unique<testing::TestServer>(mux_.AsHandler());
  }

  void TearDown() override {
    server_.reset();
    (void)RemoveDatasource("host");
    if (db_) (void)db_->Close();  // reads only
  }

  HttpReply Post(const std::string& source, std::string_view route, const std::string& body) {
    return testing::RawRequestFrom(source, server_->port(), "POST", std::string(route), testing::kJsonContentType,
                                   body);
  }

  // The status of a hub upgrade carrying the key.
  std::string Upgrade(const std::string& source, const std::string& key) {
    testing::RawConnection conn(server_->port(), source);
    conn.Send("GET /ws/mq?internal-key=" + key +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Origin: https://elsewhere.example\r\n\r\n");
    HttpReply reply;
    return conn.Read(reply) ? std::to_string(reply.status) : "no reply";
  }

  // Connections the server has taken since it started.
  int64_t ServerConnections() {
    auto [row, err] = db_->GetFirstRow("SHOW GLOBAL STATUS LIKE 'Connections'");
    EXPECT_FALSE(err) << err.message();
    return row && row->size() == 2 ? (*row)[1].AsInt64(-1) : -1;
  }

  // The rows a key check guards.
  std::string Rows() {
    std::string out;
    for (const char* sql : {
             "SELECT GROUP_CONCAT(CONCAT_WS('|', FID, FPass, FState, FChangePassNum) ORDER BY FID) FROM frontend_users",
             "SELECT GROUP_CONCAT(CONCAT_WS('|', FID, FState, FRtcmObsRT) ORDER BY FID) FROM caster_ntripsvr",
             "SELECT GROUP_CONCAT(CONCAT_WS('|', FID, FConfig) ORDER BY FID) FROM sys_config",
         }) {
      out += testing::Cell(*db_, sql) + "\n";
    }
    return out;
  }

  std::unique_ptr<testing::PrivateMysql> server_db_;
  std::unique_ptr<DBConn> db_;
  ServeMux mux_;
  std::shared_ptr<WsHttpService> hub_;
  std::unique_ptr<testing::TestServer> server_;
};

// Each key check answers a wrong key as before until its client address
// has sent kKeyFailuresPerAddress of them within the minute, and from then
// on refuses that address's wrong keys, and its right key too where the key
// is one a person may have mistyped; the internal key, long and random,
// passes from that address all the same (the service's own clients dial
// from it), and every right key passes from another address. Neither the
// wrong guesses nor the refusals change a row or make the process open a
// database connection.
TEST_F(AppKeyChecksTest, EveryKeyCheckRefusesAnAddressPastItsWrongKeys) {
  const std::string switched = R"({"code":0,"msg":"success!"})";
  struct KeyCheck {
    const char* name;
    std::function<std::string(const std::string& source, const std::string& key)> send;
    std::string right_key;
    std::string wrong_reply;       // to a wrong key within the limit
    std::string refused_reply;     // to a wrong key past it
    std::string right_past_limit;  // to the right key past it
    std::string passed_reply;      // to the right key from elsewhere
  };
  const std::vector<KeyCheck> checks = {
      {"the internal key at a route's gate",
       [&](const std::string& source, const std::string& key) {
         return Post(source, kStartORStopBRDCRoute,
                     R"({"id":"MP01","val":"1","token":"switch-k3y","internal-key":")" + key + "\"}")
             .body;
       },
       kGoodInternalKey, FailureBody("缺少源节点名称或token!"), FailureBody("缺少源节点名称或token!"), switched,
       switched},
      {"the internal key at the topic hub",
       [&](const std::string& source, const std::string& key) { return Upgrade(source, key); }, kGoodInternalKey, "403",
       "403", "101", "101"},
      {"the station switch's key",
       [&](const std::string& source, const std::string& key) {
         return Post(source, kStartORStopBRDCRoute,
                     R"({"id":"MP01","val":"0","internal-key":"app-internal-k3y","token":")" + key + "\"}")
             .body;
       },
       kGoodSwitchKey, FailureBody("please input correct key!"), FailureBody(std::string(kMsgKeyTooManyFailures)),
       FailureBody(std::string(kMsgKeyTooManyFailures)), switched},
      {"the account API's key",
       [&](const std::string& source, const std::string& key) {
         return Post(source, kDiffAccChPassRoute, R"({"accid":"ACC1","newpass":"new-pass","key":")" + key + "\"}").body;
       },
       kGoodApiKey, FailureBody("未查询到此key对应的用户或key已经失效!"),
       FailureBody(std::string(kMsgKeyTooManyFailures)), FailureBody(std::string(kMsgKeyTooManyFailures)),
       R"({"code":0})"},
      {"an API key on a token route",
       [&](const std::string& source, const std::string& key) {
         return Post(source, kTokentestRoute, R"({"token":")" + key + "\"}").body;
       },
       kGoodApiKey, TokenFailureBody("未查询到此key对应的用户或key已经失效!"),
       TokenFailureBody(std::string(kMsgKeyTooManyFailures)), TokenFailureBody(std::string(kMsgKeyTooManyFailures)),
       R"({"code":0,"phonenumber":"keyowner"})"},
  };
  // The counts live as long as the process: each run guesses from addresses
  // of its own.
  static int run = 0;
  const std::string net = "127.0." + std::to_string(run++) + ".";
  for (size_t i = 0; i < checks.size(); ++i) {
    const KeyCheck& c = checks[i];
    SCOPED_TRACE(c.name);
    const std::string guesser = net + std::to_string(40 + 2 * i);
    const std::string other = net + std::to_string(41 + 2 * i);
    const std::string rows = Rows();
    // The first guess may open what later lookups keep.
    ASSERT_EQ(c.send(guesser, "guess-0"), c.wrong_reply);
    const int64_t connections = ServerConnections();
    for (int n = 1; n < kKeyFailuresPerAddress; ++n)
      ASSERT_EQ(c.send(guesser, "guess-" + std::to_string(n)), c.wrong_reply) << n;
    for (int n = 0; n < 10; ++n) EXPECT_EQ(c.send(guesser, "more-" + std::to_string(n)), c.refused_reply) << n;
    EXPECT_EQ(ServerConnections(), connections);
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(c.send(guesser, c.right_key), c.right_past_limit);
    EXPECT_EQ(c.send(other, c.right_key), c.passed_reply);
  }
  // The internal key's count is one for the routes and the hub.
  EXPECT_FALSE(InternalKeyGuard()->Allowed(net + "40"));
  EXPECT_FALSE(InternalKeyGuard()->Allowed(net + "42"));
  // What the right keys did: the password changed once, the station
  // switched on and off again.
  EXPECT_EQ(testing::Cell(*db_, "SELECT CONCAT_WS('|', FPass, FChangePassNum) FROM frontend_users"), "new-pass|1");
  EXPECT_EQ(testing::Cell(*db_, "SELECT FState FROM caster_ntripsvr"), "0");
}

// The registrations of the entry beside the route tables, in its order
// around them, on a router and root table of the test's own: the hub at
// package start, the status page before the tables, the web root and the
// DB-resource API after them. Each holds its path in the set the tables
// check, whichever comes first.
TEST(AppRegistrationsTest, ARowWhosePathARegistrationBesideTheTablesHoldsFailsToMount) {
  BlockCounter block(1);
  testing::TempDir web_root;
  RouteEnv env;
  env.internal_key = "";
  env.package_prices = PackagePrices{};
  const RouteWork silent = [](RouteCall&) -> RouteOutcome { return NoReply{}; };
  struct Registration {
    std::string path;
    std::function<Error(ServeMux&, GoHttpServeMux&)> add;
  };
  std::vector<std::shared_ptr<WsHttpService>> hubs;
  const std::vector<Registration> registrations = {
      {"/ws/mq",
       [&](ServeMux& router, GoHttpServeMux&) {
         hubs.push_back(NewWsHttpServiceWithMux("/ws/mq", router));  // a path held is a fault here
         return Error();
       }},
      {"/debug/dbblock",
       [&](ServeMux& router, GoHttpServeMux&) { return RegisterHttpDebugDBBlock(block, "", router); }},
      {"/", [&](ServeMux&, GoHttpServeMux& table) { return MountWebRoot(table, "/", web_root.path()); }},
      {"/api/sys/res/update", [](ServeMux&, GoHttpServeMux& table) { return MountDBCommRoutes(table); }},
      {"/api/web/", {}},  // registered with "/api/sys/res/update"
  };

  ServeMux router;
  std::shared_ptr<GoHttpServeMux> table = NewGoHttpServeMuxOn(router, "/");
  for (const Registration& r : registrations) {
    if (r.path == "/") {
      EXPECT_FALSE(MountRoutes(*table, AppRouteGroups(), env));  // the tables hold none of them
    }
    if (r.add) {
      ASSERT_FALSE(r.add(router, *table)) << r.path;
    }
  }
  for (const Registration& r : registrations) {
    const Route row[] = {{.path = r.path, .gate = RouteGate::kNone, .work = silent}};
    EXPECT_EQ(MountRoutes(*table, {row}, env).message(), "route registered twice: " + r.path);
    EXPECT_EQ(MountRoutes(router, {row}, env).message(), "route registered twice: " + r.path);
  }

  // A row mounted first refuses the registration after it.
  for (const Registration& r : registrations) {
    if (!r.add) continue;
    SCOPED_TRACE(r.path);
    ServeMux first_router;
    std::shared_ptr<GoHttpServeMux> first_table = NewGoHttpServeMuxOn(first_router, "/");
    const Route row[] = {{.path = r.path, .gate = RouteGate::kNone, .work = silent}};
    ASSERT_FALSE(MountRoutes(*first_table, {row}, env));
    if (r.path == "/ws/mq") {
      EXPECT_THROW((void)r.add(first_router, *first_table), PanicFault);
    } else {
      EXPECT_EQ(r.add(first_router, *first_table).message(), "route registered twice: " + r.path);
    }
  }
}

// Which requests may send a body up to "max-body-bytes": the rows whose
// gate asks for a key or token and the DB resources behind one. Every other
// path, the logins, the open resources, the web root and unknown paths, takes
// the open bound, so that a caller with neither sends no more than that.
TEST(AppKeyedBodyPathTest, OnlyTheRoutesBehindAKeyOrTokenTakeLargeBodies) {
  testing::TempDir dir;
  dir.Write("app.res", ReadFileData(GNSS_SAMPLE_RES).value);
  ConfigDBCommRes("", dir.path() + "/app.res");
  ASSERT_FALSE(ReloadResFromLocal().err);
  struct Case {
    std::string path;
    bool keyed;
  };
  const Case cases[] = {
      {"/api/web/sys/AccountAuth", true},         // internal-key
      {"/api/web/sys/BatchRecData", true},        // internal-key
      {"/api/web/sys/RecBaseLine", true},         // internal-key
      {"/api/web/sys/BaseSiteAdd", true},         // operator
      {"/api/web/sys/Recharge", true},            // token
      {"/api/web/sys/login", false},              // the logins
      {"/api/web/sys/vrslogin", false},           //
      {"/api/web/sys/loginSpecial", false},       //
      {"/api/web/sys/DiffAccList", false},        // gate none, a key of its own
      {"/api/web/sys/vrstestlogin", true},        // internal-key
      {"/api/web/Region-Conf-list/list", false},  // the open resources
      {"/api/web/Belong-Subnet-conf/list", false},
      {"/api/web/vrs-FAntnam", false},
      {"/api/web/gw-session-heart/list", false},
      {"/api/web/ntripclt-auth/list", true},  // open to no token, behind the internal key
      {"/api/web/diff_account_manage/update", true},
      {"/api/web/find-user/list", true},
      {"/api/web/no-such-resource/list", false},
      {"/api/web/", false},
      {"/api/web/sys/NoSuchRoute", false},
      {"/", false},
      {"/index.html", false},
      {"/api/sys/res/update", false},
      {"/debug/dbblock", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AppKeyedBodyPath(c.path), c.keyed) << c.path;
}

}  // namespace
}  // namespace gnss
