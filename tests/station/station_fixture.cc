/*
 * Keeps one set of servers alive for all station suites of the process: a scratch database, an
 * HTTP server on the default router with the message hub, the publishing and collecting clients,
 * and a recording peer. The first suite starts them in that order, each test's set-up reports a
 * start that failed, and a global environment stops them after the last suite. Tests send requests
 * over the socket or straight to a mounted route, then look at the database through short-lived
 * connections and at published messages through the peer. The peer's frames are consumed in order,
 * so a frame one check leaves unread is what the next check gets.
 */
#include "station/station_fixture.h"

#include <unistd.h>

#include <chrono>
#include <span>

#include "data/data_source.h"
#include "data/db_conn.h"
#include "foundation/format.h"
#include "http/route_table.h"
#include "station/atmosphere_records.h"
#include "station/baseline_intake.h"
#include "station/conf_distribution.h"
#include "station/conf_redistribution.h"
#include "station/config_lists.h"
#include "station/config_records.h"
#include "station/station_position.h"
#include "station/station_records.h"
#include "station/station_stats.h"
#include "station/station_switch.h"
#include "station/ws_collector.h"
#include "station/ws_publish_clt.h"
#include "support/log_capture.h"
#include "support/mysql_fixture.h"
#include "support/route_call.h"
#include "support/station_templates.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "web/route_form.h"

namespace gnss::testing {

namespace {

using namespace std::chrono_literals;

// Creating and dropping the scratch database needs a connection to some other database that
// already exists; this names it.
std::string AdminConnString() {
  const char* db = std::getenv("GNSS_TEST_MYSQL_DATABASE");
  return MysqlConnString(db != nullptr ? db : "gnss_test");
}

// A failed open is a non-fatal failure and the test runs on, so callers check the pointer before
// they use it.
std::unique_ptr<DBConn> Open(const std::string& connstring) {
  auto [conn, err] = DBConn::Open("mysql", connstring);
  EXPECT_FALSE(err) << err.message();
  return std::move(conn);
}

}  // namespace

std::string FailureReply(const std::string& msg) {
  return R"({"code":-1,"msg":")" + JsonAscii(msg) + R"("})";
}

namespace {

// The route groups of the process, mounted as the entry mounts them.
std::span<const RouteGroup> StationGroups() {
  // Static because the returned span only points at the array, which must outlive the call.
  static const RouteGroup groups[] = {
      ConfDisRoutes(),         ReConfDisRoutes(),  ConfigListRoutes(), AlgorithmConfRoutes(), StartORStopBRDCRoutes(),
      StationPositionRoutes(), AtmosphereRoutes(), BaseLineRoutes(),   BatchRecDataRoutes(),  BaseSiteRoutes(),
  };
  return groups;
}

// The path must match exactly and carry no query; Serve cuts the query off before it asks.
const Route& MountedRoute(std::string_view path) {
  for (RouteGroup group : StationGroups()) {
    for (const Route& route : group) {
      if (route.path == path) return route;
    }
  }
  return RouteOf({}, path);  // fails the test
}

// Stops what the first suite started, once all suites have run: the
// routes and the hub stay on the process's default router, so they are set
// up once per process.
class StationEnvironment : public ::testing::Environment {
 public:
  // Does nothing where no database server was configured, since StopServers returns at once then.
  void TearDown() override { StationServerTest::StopServers(); }
};

// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new StationEnvironment);

}  // namespace

// GoogleTest calls this for every suite built on the fixture. The flag is set before the start is
// tried, so a failed start is not repeated by later suites.
void StationServerTest::SetUpTestSuite() {
  if (started_) return;
  started_ = true;
  configured_ = MysqlConfigured();
  if (!configured_) return;
  // A failure here is kept and reported by every test's SetUp: a fatal
  // failure of the suite's set-up would have gtest report the tests skipped.
  setup_error_ = StartServers();
}

// Returns an empty string on success, otherwise what the first failing step reports. Steps already
// done are not undone here; StopServers copes with a partial start.
std::string StationServerTest::StartServers() {
  // The process id keeps test processes running side by side apart: process 4242 uses "st4242".
  database_ = Sprintf("st%d", static_cast<int64_t>(getpid()));
  {
    auto [admin, err] = DBConn::Open("mysql", AdminConnString());
    if (err) return "admin connection: " + err.message();
    auto [n, exec_err] = admin->ExecSql(Sprintf("CREATE DATABASE %s CHARACTER SET utf8mb4", database_));
    if (exec_err) return "create database: " + exec_err.message();
  }
  if (!ConfigDatasourceAll("host", MysqlConnString(database_), "mysql", "", "", "")) return "data source \"host\"";
  {
    auto [conn, err] = DBConn::Open("mysql", MysqlConnString(database_));
    if (err) return "test database: " + err.message();
    if (Error schema_err = ExecSqlFile(*conn, std::string(GNSS_SOURCE_DIR) + "/scripts/station-schema.sql")) {
      return schema_err.message();
    }
    // The callers of the operators' routes, read by the request pipeline.
    if (Error schema_err = ExecSqlFile(*conn, UsersSchemaFile())) return schema_err.message();
    (void)conn->Close();  // nothing transactional was opened
  }

  // The process's routes and hub on the default router, as the entry sets them.
  CheckDefaultHttpServeMux();
  if (Error err = MountRoutes(*DefaultHttpHandleMap(), StationGroups())) return err.message();
  // HubUrl repeats this path, so the two must change together.
  hub_ = NewWsHttpService("/ws/mq");
  hub_->ConfigAccess(kStationHubKey, {});
  server_ = std::make_unique<TestServer>(DefaultServeMux().AsHandler());
  // The port is known only once the server exists, so the address cannot be built earlier.
  const std::string url = HubUrl();

  StartWsCltServiceFor(url, kStationHubKey);
  if (!AwaitTrueWithin(60s, [] { return wsPublishClt()->Link().IsConnected(); })) return "wsPublishClt did not connect";

  peer_ = std::make_unique<WsPeer>(WsPeer::Client(url, "http://127.0.0.1", {{kWsInternalKeyHeader, kStationHubKey}}));
  PeerEvent open = peer_->NextOf("open", 60s);
  if (open.kind != "open") return "the recording peer did not connect";

  // The collector, subscribed before any test publishes a report. Its log
  // line of the hub's reply comes after the hub counts the subscription, so
  // the start-up waits for that line too: a test that reads the log must find
  // only its own lines.
  LogCapture start_log;
  // Must come after the log capture is in place, or the awaited line could be logged unseen and
  // the start would time out.
  StartWsCollectorServiceFor(url, kStationHubKey);
  const std::string reports(kWsOutputTopic);
  if (!AwaitTrueWithin(60s, [&] {
        auto channel = hub_->Center().Channel(reports);
        // Exactly one subscriber is expected because the recording peer subscribes only when a
        // test asks it to.
        return channel != nullptr && channel->Length() == 1;
      })) {
    return "wsCollectorClt did not subscribe";
  }
  if (!AwaitTrueWithin(60s, [&] { return !start_log.log().Find("订阅通过成功:" + reports).message.empty(); })) {
    return "wsCollectorClt saw no subscription reply";
  }
  return "";
}

std::string StationServerTest::HubUrl() {
  return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws/mq";
}

// Clearing the flag makes a second call harmless. The sockets' clients go before the server they
// are connected to, and the database is dropped last, when the server and the data source no
// longer need it.
void StationServerTest::StopServers() {
  if (!configured_) return;
  configured_ = false;
  peer_.reset();
  if (auto client = wsPublishClt()) client->Link().Terminate();
  if (auto client = wsCollectorClt()) client->Link().Terminate();
  server_.reset();
  RemoveDatasource("host");
  if (database_.empty()) return;
  auto admin = Open(AdminConnString());
  if (admin != nullptr) {
    // IF EXISTS covers a start that failed before the database was created.
    auto [n, err] = admin->ExecSql(Sprintf("DROP DATABASE IF EXISTS %s", database_));
    EXPECT_FALSE(err) << err.message();
  }
}

void StationServerTest::SetUp() {
  // The skip comes first: with no database server StartServers never ran, so its error text is
  // empty and would let the test go on without a server.
  if (!configured_)
    GTEST_SKIP() << "no MariaDB test server: GNSS_TEST_MYSQL_PORT is unset (scripts/test.sh starts one)";
  ASSERT_EQ(setup_error_, "") << "the suite's servers did not start";
  client_ = FreshRemoteAddr();
}

HttpReply StationServerTest::Post(const std::string& target, const std::string& body) {
  return RawRequest(server_->port(), "POST", target, "Content-Type: application/json\r\n", body);
}

HttpReply StationServerTest::Serve(const std::string& target, const std::string& body) {
  // For "/a?x=1" the mark is 2, giving path "/a" and query "x=1". Without a mark, npos makes the
  // substring below the whole target.
  const size_t mark = target.find('?');
  const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
  return ServeRoute(MountedRoute(std::string_view(target).substr(0, mark)), "POST", query, body, {}, client_);
}

HttpReply StationServerTest::CallPastGate(std::string_view path, const std::string& body) {
  return CallRoute(MountedRoute(path), body);
}

// The assertions leave only this method; a caller that depends on the statement has to check
// HasFatalFailure itself.
void StationServerTest::Exec(const std::string& sql) {
  auto conn = Open(MysqlConnString(database_));
  ASSERT_NE(conn, nullptr);
  auto [n, err] = conn->ExecSql(sql);
  ASSERT_FALSE(err) << sql << ": " << err.message();
  (void)conn->Close();  // the statement committed on its own
}

std::string StationServerTest::Cell(const std::string& sql) {
  // A new connection has no older transaction snapshot, so each read sees what other connections
  // have committed by then.
  return CellOnNewConnection(database_, sql);
}

::testing::AssertionResult StationServerTest::CellBecomes(const std::string& sql, const std::string& want) {
  if (AwaitTrueWithin(30s, [&] { return Cell(sql) == want; })) return ::testing::AssertionSuccess();
  // The cell is read again for the message, so the value shown can be newer than the last one
  // compared.
  return ::testing::AssertionFailure() << sql << " gives " << Cell(sql);
}

void StationServerTest::PutConfig(const std::string& id, const std::optional<std::string>& content,
                                  const std::string& conf_type) {
  auto conn = Open(MysqlConnString(database_));
  ASSERT_NE(conn, nullptr);
  // Deleting first lets the same id be put repeatedly without a duplicate key, and leaves no
  // column of the old record behind.
  auto [n, err] = conn->ExecSql("DELETE FROM sys_config WHERE FID=?", {id});
  ASSERT_FALSE(err) << err.message();
  // No content is stored as SQL NULL, which is different from an empty text.
  AnyValue text = content ? AnyValue(*content) : AnyValue();
  auto [m, insert_err] = conn->ExecSql(
      "INSERT INTO sys_config (FID, fsn, FTypeID, FAppID, FConfig, fcaption, fconfas, FConfType) "
      "VALUES (?, '0', 'VRS', ?, ?, 'caption', 'json', ?)",
      {id, id, text, conf_type});
  ASSERT_FALSE(insert_err) << insert_err.message();
  (void)conn->Close();  // the statements committed on their own
}

// Leaves project A served by C1 and project B by C2, with no stations, so a test inserts just
// those it needs.
void StationServerTest::PutTwoProjectNetwork() {
  PutConfig(std::string(kStationTemplateId), kStationTemplate);
  PutConfig(std::string(kProjectTemplateId), "{}");
  PutConfig(std::string(kRedisAddrId), R"({"addr":"127.0.0.1:6379"})");
  StepResult loaded = LoadDataSrcConf();
  ASSERT_TRUE(loaded.ok) << loaded.message;
  PutConfig(std::string(kDataSrcId), R"({"list":[{"id":"C1","region":"A"},{"id":"C2","region":"B"}]})");
  Exec("DELETE FROM caster_ntripsvr");
}

void StationServerTest::Subscribe(const std::string& topics) {
  peer_->Send(R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + topics + R"("})");
  // The reply is taken to be the very next text frame, so frames from earlier subscriptions must
  // have been read before this call.
  PeerFrame reply = NextFrame();
  ASSERT_EQ(reply.value.StringByName("channels", ""), topics) << reply.text;
}

// Waits up to 20 seconds. A missing or unparsable frame is a non-fatal failure, and the caller
// still gets a frame, with its topic and message left at their defaults.
PeerFrame StationServerTest::NextFrame() {
  PeerEvent event = peer_->NextOf("text", 20s);
  PeerFrame frame;
  EXPECT_EQ(event.kind, "text") << "no frame came";
  frame.text = event.arg;
  auto [value, err] = NewSVFromBuf(event.arg);
  EXPECT_FALSE(err) << event.arg;
  frame.value = value;
  if (!err && value.IsObject()) {
    frame.topic = value.StringByName("__topic", "");
    // The message reads as "" both when it is absent and when it is empty; this flag tells the two
    // apart.
    frame.has_msg = value.ValueByName("__msg").has_value();
    frame.msg = value.StringByName("__msg", "");
  }
  return frame;
}

void StationServerTest::ExpectFrame(const std::string& topic, const std::string& msg) {
  PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.topic, topic);
  EXPECT_EQ(frame.msg, msg);
}

void StationServerTest::PeerSend(const std::string& frame) {
  peer_->Send(frame);
}

// Proves absence by order instead of by waiting: anything published earlier would reach the peer
// ahead of the marker and be compared in its place. The peer must already be subscribed to the
// topic.
void StationServerTest::ExpectNothingPublishedBefore(const std::string& topic) {
  // The counter makes each marker different, so one left over from an earlier check cannot pass
  // for this one.
  const std::string marker = "marker-" + std::to_string(++markers_);
  ASSERT_FALSE(wsPublishClt()->innerPublishMessage(topic, AnyValue(marker)));
  PeerFrame frame = NextFrame();
  EXPECT_EQ(frame.topic, topic);
  EXPECT_EQ(frame.msg, marker) << "published before the marker: " << frame.text;
}

}  // namespace gnss::testing
