// Starts the real service executable with sample configuration files against
// the test MariaDB: how the process ends without a configuration, with one
// not of the documented shape, without a listen address and on a listen
// address it cannot listen on; what the start says of its settings, data
// sources, resource file and command line; the routes it serves; and a stop
// by SIGTERM or SIGHUP that still writes the queued log records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/time_value.h"
#include "support/mysql_fixture.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"
#include "support/ws_peer_fixture.h"
#include "web/session_token.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr char kTokenKey[] = "app-test-token-key";
constexpr char kApiKey[] = "app-test-api-key";
// The sample operator's stored password, which its tokens are marked with.
constexpr char kOperatorPass[] = "not-used-here";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A loopback port that nothing listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The service's files in a working folder of its own, and the service run
// from there as a real process.
class AppEntryTest : public testing::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema();
    std::unique_ptr<DBConn> db = Connect();
    ASSERT_NE(db, nullptr);
    MustExec(*db, std::string("INSERT INTO sys_users (FID, FPass, FLevel) VALUES ('operator', '") + kOperatorPass +
                      "', '9')");
    MustExec(*db, std::string("INSERT INTO users_key (fkey, fuser, fendtime) VALUES ('") + kApiKey +
                      "', 'operator', NOW() + INTERVAL 1 DAY)");
    work_.Write("webroot/index.html", "<html>gnss</html>\n");
    work_.Write("webroot/css/site.css", "body{}\n");
    work_.Write("app.res", ReadText(GNSS_SAMPLE_RES));
    // Records go to a file through a large cache, so only a closed logger
    // writes the last of them.
    work_.Write("log.xml", R"(<logging>
  <filter enabled="true"><type>console</type><level>INFO</level></filter>
  <filter enabled="true"><type>file</type><level>DEBUG</level>
    <property name="filename">log/app.log</property>
    <property name="format">[%L] %M</property>
    <property name="cachesize">1M</property></filter>
</logging>)");
    const std::string conn = testing::MysqlConnString(database_, "charset=utf8mb4&parseTime=true&loc=Local");
    work_.Write("datasource.config.json", R"({"datasource":[{"id":"host","connstring":")" + conn +
                                              R"("},{"id":"gnss","connstring":")" + conn +
                                              R"("},{"id":"data","connstring":")" + conn + R"("}]})");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    MysqlTest::TearDown();
  }

  void CreateSchema() {
    std::unique_ptr<DBConn> conn = Connect();
    ASSERT_NE(conn, nullptr);
    const std::string schema = ReadText(GNSS_SCHEMA_SQL);
    ASSERT_FALSE(schema.empty()) << GNSS_SCHEMA_SQL;
    std::string statement;
    std::istringstream lines(schema);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("--")) continue;
      statement += line + "\n";
      if (line.ends_with(";")) {
        MustExec(*conn, statement);
        statement.clear();
      }
    }
  }

  void WriteConfig(const std::string& json) { work_.Write("app.config.json", json); }
  std::string ListenConfig(int port, const std::string& ws_url = "") {
    return R"({"http":{"addr":"127.0.0.1:)" + std::to_string(port) + R"("},"token-key":")" + kTokenKey +
           R"(","ws-url":")" + ws_url + R"("})";
  }

  // The service with these arguments; `hangup_ignored` starts it as nohup
  // does, with SIGHUP ignored.
  void Start(std::vector<std::string> args = {}, bool hangup_ignored = false) {
    const std::string out = Out();
    const std::string err = work_.path() + "/stderr.txt";
    const std::string work = work_.path();
    std::vector<char*> argv = {const_cast<char*>(GNSS_CASTER)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || err_fd < 0 || ::chdir(work.c_str()) != 0 || ::dup2(fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        ::_exit(127);
      }
      if (hangup_ignored) ::signal(SIGHUP, SIG_IGN);
      ::execv(GNSS_CASTER, argv.data());
      ::_exit(127);
    }
  }

  // The exit code, or 128 + the signal that ended it; -1 when it still runs
  // after the limit (a minute unless told).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int code = -1;
    (void)testing::AwaitTrueWithin(  // -1 says it
        limit,
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        std::chrono::milliseconds(20));
    return code;
  }

  // True once the service accepts connections on the port.
  bool AwaitListening(int port) {
    bool ended = false;
    const bool settled = testing::AwaitTrueWithin(
        std::chrono::seconds(60),
        [&] {
          if (Connects(port)) return true;
          if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
          pid_ = -1;
          ended = true;
          return true;
        },
        std::chrono::milliseconds(20));
    return settled && !ended;
  }

  // Writes the data sources with the session-log database of the tests that
  // count stored reports; a connection of the test's database.
  std::unique_ptr<DBConn> UseSessionDatabase();
  // A burst of the account's reports to a running service, then the signal
  // at once: the process ends by the signal after the stop, with every
  // acknowledged report in both tables. The log of the run.
  std::string BurstThenSignal(int signo, const std::string& account);

  std::string Out() const { return work_.path() + "/stdout.txt"; }
  std::string OutText() const { return ReadText(Out()); }
  std::string LogText() const { return ReadText(work_.path() + "/log/app.log"); }
  // Standard error as the process got it: the terminal of a run by hand.
  std::string TerminalText() const { return ReadText(work_.path() + "/stderr.txt"); }
  // The executable's folder, where the service's own files are looked for first.
  static std::string ExeDir() { return fs::path(GNSS_CASTER).parent_path().string(); }

  testing::TempDir work_;
  pid_t pid_ = -1;
};

TEST_F(AppEntryTest, WithoutAnApplicationConfigurationAnErrorRecordNamesTheFilesAndTheExitCodeIsOne) {
  Start();
  EXPECT_EQ(Wait(), 1);
  const std::string out = OutText();
  EXPECT_NE(out.find("[EROR] 没有找到应用配置文件:gnss-caster.config.json, "), std::string::npos) << out;
  EXPECT_NE(out.find(", app.config.json ("), std::string::npos) << out;
  EXPECT_NE(LogText().find("[EROR] 没有找到应用配置文件:"), std::string::npos);
}

TEST_F(AppEntryTest, WithoutAListenAddressEveryStepRunsAndTheExitCodeIsZero) {
  WriteConfig("{}");
  Start();
  EXPECT_EQ(Wait(), 0);
  const std::string out = OutText();
  // Records of steps 4, 5 and later, in their order.
  const size_t config = out.find("加载配置文件成功:app.config.json");
  const size_t sources = out.find("加载数据源:3,配置文件[datasource.config.json]");
  const size_t token_key = out.find("配置中没有\"token-key\"");
  ASSERT_NE(config, std::string::npos) << out;
  ASSERT_NE(sources, std::string::npos) << out;
  ASSERT_NE(token_key, std::string::npos) << out;
  const size_t resources = out.find("加载资源成功, 数量:");
  ASSERT_NE(resources, std::string::npos) << out;
  EXPECT_LT(config, token_key);
  EXPECT_LT(token_key, sources);
  EXPECT_LT(sources, resources);
  EXPECT_EQ(out.find("启动Http服务"), std::string::npos) << out;
  EXPECT_EQ(out.find("[EROR]"), std::string::npos) << out;
}

// A listener that cannot be made ends the start with exit code 3, after an
// error record that says why, so a supervisor that restarts on failure sees
// it. A port out of range once listened on its value modulo 65536 without
// a word, and the other failures ended with code 0.
TEST_F(AppEntryTest, AListenerThatCannotBeMadeEndsTheStartWithExitCodeThree) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string addr;
    std::string why;  // in the failure record
  };
  const Case cases[] = {
      {":80800", R"(listen tcp ":80800": port "80800" is no number from 0 to 65535)"},
      {"127.0.0.1:80800", R"(listen tcp "127.0.0.1:80800": port "80800" is no number from 0 to 65535)"},
      {"127.0.0.1:8080 ", R"(listen tcp "127.0.0.1:8080 ": blank or control character in address)"},
      {in_use, "listen tcp " + in_use + ": bind: "},
  };
  for (const Case& c : cases) {
    WriteConfig(R"({"http":{"addr":")" + c.addr + R"("},"token-key":")" + kTokenKey + R"("})");
    Start();
    EXPECT_EQ(Wait(), 3) << c.addr;
    if (pid_ > 0) {  // still serving: the address was taken after all
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    const std::string out = OutText();
    EXPECT_NE(out.find("[EROR] 启动Http服务失败:" + c.why), std::string::npos) << c.addr << ": " << out;
    EXPECT_NE(LogText().find("[EROR] 启动Http服务失败:" + c.why), std::string::npos) << c.addr;
  }
  ::close(fd);
}

TEST_F(AppEntryTest, ServesItsRoutesUntilSIGTERMAndWritesTheQueuedRecordsBeforeItEnds) {
  // The hub that "ws-url" names: the publishing client connects to it.
  testing::WsPeer hub = testing::WsPeer::Server();
  const int port = FreePort();
  WriteConfig(ListenConfig(port, "ws://127.0.0.1:" + std::to_string(hub.port()) + "/ws/mq"));
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  EXPECT_EQ(hub.NextOf("open").arg, "http://127.0.0.1:" + std::to_string(hub.port()));

  // The process's own hub on "/ws/mq": a subscription, then an echo.
  testing::WsPeer client = testing::WsPeer::Client("ws://127.0.0.1:" + std::to_string(port) + "/ws/mq");
  ASSERT_EQ(client.NextOf("open").kind, "open");
  client.Send(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t1"})");
  testing::PeerEvent reply = client.NextOf("text");
  EXPECT_NE(reply.arg.find(R"("client-addr")"), std::string::npos) << reply.arg;
  EXPECT_NE(reply.arg.find(R"("t1")"), std::string::npos) << reply.arg;
  client.Send(R"({"__topic":"__ECHO","v":"echoed"})");
  reply = client.NextOf("text");
  EXPECT_NE(reply.arg.find(R"("echoed")"), std::string::npos) << reply.arg;

  SetTokenKey(kTokenKey);
  // Made here, where no user cache knows the operator: its password is given.
  const std::string token = MakeToken("operator", kOperatorPass, Time::Now().Add(kHour));
  struct Case {
    std::string target;
    int status;
    std::string body_has;
  };
  const Case cases[] = {
      {"/", 200, "<html>gnss</html>"},
      {"/css/site.css", 200, "body{}"},
      {"/missing.html", 404, ""},
      {"/debug/dbblock", 200, "(基线信息)mainDbQueue:{\"max_size\":8192,\"remain\":0,"},
      {"/debug/dbblock", 200, "\r\nzevirivDbExecQueue:{\"max_size\":8192,\"remain\":0,"},
      {"/debug/dbblock", 200, "\r\n\r\n\r\nDBConnBlock\r\nmax:40, block cnt:"},
      {"/api/web/sys/Tokentest", 200,
       R"({"code":-1,"msg":"\u8BA4\u8BC1\u5931\u8D25: \u7F3A\u5C11token\u53C2\u6570","errcode":10002})"},
      {std::string("/api/web/sys/Tokentest?token=") + kApiKey, 200, R"({"code":0,"phonenumber":"operator"})"},
      {"/api/web/sys/Tokentest?token=" + token, 200, R"({"code":0,"phonenumber":"operator"})"},
      {"/api/web/gw-session-heart/list", 200, R"({"data":[{"fnow":")"},
      {"/api/web/find-user/list", 200, R"({"code":-1,"msg":")"},
      {std::string("/api/web/find-user/list?token=") + kApiKey, 200, R"("data":[{"fid":"operator","flevel":"9"}])"},
      {"/api/sys/res/update", 200, R"({"code":-1,"msg":")"},
  };
  for (const Case& c : cases) {
    testing::HttpReply reply = testing::RawRequest(port, "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_NE(reply.body.find(c.body_has), std::string::npos) << c.target << ": " << reply.body;
  }

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 128 + SIGTERM);
  const std::string log = LogText();
  EXPECT_NE(log.find("[INFO] 启动Http服务:127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] 退出前DB写入队列未完成:0\r\n[WARN] 收到退出信号:Terminated,进程结束\r\n"),
            std::string::npos)
      << log;
}

// Session reports posted to the running service: the session ids answered
// {"code":0}.
std::vector<std::string> PostReports(int port, const std::string& prefix, int requests, int per_request) {
  std::vector<std::string> acknowledged;
  for (int r = 0; r < requests; ++r) {
    std::vector<std::string> ids;
    std::string list = "[";
    for (int k = 0; k < per_request; ++k) {
      ids.push_back(prefix + std::to_string(r) + "-" + std::to_string(k));
      list += std::string(k > 0 ? "," : "") + R"({"fsessionid":")" + ids.back() + R"(","fuserid":")" + prefix +
              R"(","flogintime":"2026-12-16 10:00:00","flasttime":"2026-12-16 10:05:00","fstate":"0",)"
              R"("frecvbytes":"1","fsendbytes":"2","flastdata":""})";
    }
    testing::HttpReply reply = testing::RawRequest(port, "POST", "/api/web/sys/AccountAuth",
                                                   "Content-Type: application/json\r\n", R"({"list":)" + list + "]}");
    if (reply.body == R"({"code":0})") acknowledged.insert(acknowledged.end(), ids.begin(), ids.end());
  }
  return acknowledged;
}

// The database the session tables are made in (data source "data" is
// opened on it by name); shared by the test programs, so each test counts
// only its own session ids.
constexpr char kSessionDb[] = "reze-rad-uzeve-zazi";

// The session-log database ("gnss") is kSessionDb, where data source "data"
// makes the session tables.
std::unique_ptr<DBConn> AppEntryTest::UseSessionDatabase() {
  std::unique_ptr<DBConn> db = Connect();
  MustExec(*db, std::string("CREATE DATABASE IF NOT EXISTS `") + kSessionDb + "`");
  const std::string conn = testing::MysqlConnString(database_, "charset=utf8mb4&parseTime=true&loc=Local");
  const std::string sessions = testing::MysqlConnString(kSessionDb, "charset=utf8mb4&parseTime=true&loc=Local");
  work_.Write("datasource.config.json", R"({"datasource":[{"id":"host","connstring":")" + conn +
                                            R"("},{"id":"gnss","connstring":")" + sessions +
                                            R"("},{"id":"data","connstring":")" + conn + R"("}]})");
  return db;
}

// Every acknowledged session of the account is in this month's table and in
// its shard, once.
void ExpectStored(DBConn& db, const std::string& account, size_t acknowledged) {
  auto count = [&](const std::string& table) {
    auto [v, err] =
        db.GetFirstVal("SELECT COUNT(DISTINCT FSessionID) FROM " + table + " WHERE FUserId = ?", {AnyValue(account)});
    EXPECT_TRUE(err.ok()) << err.message();
    return v ? v->AsInt64() : -1;
  };
  const std::string month = SessionTableName(Time::Now());
  EXPECT_EQ(count(std::string("`") + kSessionDb + "`." + month), static_cast<int64_t>(acknowledged));
  EXPECT_EQ(count(std::string("`") + kSessionDb + "`." + SessionShardNameOf(month, account)),
            static_cast<int64_t>(acknowledged));
}

// The session-log database cannot be reached: every acknowledged report
// waits in the queues when SIGTERM comes. The listener is closed at once (a
// connection is refused while the queues drain for the configured bound)
// and the stop record counts both writes of every acknowledged report.
TEST_F(AppEntryTest, SIGTERMClosesTheListenerFirstAndCountsWhatTheQueuesStillHold) {
  const std::string conn = testing::MysqlConnString(database_, "charset=utf8mb4&parseTime=true&loc=Local");
  {
    std::unique_ptr<DBConn> db = Connect();
    MustExec(*db, std::string("CREATE DATABASE IF NOT EXISTS `") + kSessionDb + "`");
  }
  work_.Write(
      "datasource.config.json",
      R"({"datasource":[{"id":"host","connstring":")" + conn +
          R"("},{"id":"gnss","connstring":"u:p@tcp(127.0.0.1:1)/none?timeout=1s"},{"id":"data","connstring":")" + conn +
          R"("}]})");
  const int port = FreePort();
  WriteConfig(R"({"http":{"addr":"127.0.0.1:)" + std::to_string(port) + R"("},"token-key":")" + kTokenKey +
              R"(","stop-drain-seconds":8})");
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  const std::vector<std::string> acknowledged = PostReports(port, "held" + database_, 10, 7);
  ASSERT_EQ(acknowledged.size(), 70u);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // The listener closes at once; the drain bound leaves a loaded
  // ThreadSanitizer run (which once took over 2 s to get there) room to show
  // it before the process ends.
  (void)testing::AwaitTrueWithin(  // the check below says it
      std::chrono::seconds(6), [&] { return !Connects(port); }, std::chrono::milliseconds(5));
  EXPECT_FALSE(Connects(port));
  EXPECT_NE(::waitpid(pid_, nullptr, WNOHANG), pid_) << "still draining when the connection was refused";
  EXPECT_EQ(Wait(), 128 + SIGTERM);
  const std::string log = LogText();
  EXPECT_NE(log.find("[WARN] 收到退出信号:Terminated,停止接收请求\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] 退出前DB写入队列未完成:140\r\n[WARN] 收到退出信号:Terminated,进程结束\r\n"),
            std::string::npos)
      << log;
}

std::string AppEntryTest::BurstThenSignal(int signo, const std::string& account) {
  std::unique_ptr<DBConn> db = UseSessionDatabase();
  const int port = FreePort();
  WriteConfig(ListenConfig(port));
  Start();
  // pid_ is -1 once the process has ended: kill(-1) would signal everything.
  if (!AwaitListening(port)) {
    ADD_FAILURE() << OutText();
    return "";
  }
  const std::vector<std::string> acknowledged = PostReports(port, account, 40, 50);
  EXPECT_EQ(::kill(pid_, signo), 0);
  EXPECT_EQ(Wait(), 128 + signo);
  EXPECT_EQ(acknowledged.size(), 2000u);
  ExpectStored(*db, account, acknowledged.size());
  return LogText();
}

// A burst of reports, then SIGTERM at once: the queues drain before the
// process ends, and every acknowledged report is in both tables.
TEST_F(AppEntryTest, SIGTERMAfterABurstWritesEveryAcknowledgedReport) {
  const std::string log = BurstThenSignal(SIGTERM, "burst" + database_);
  EXPECT_NE(log.find("[WARN] 退出前DB写入队列未完成:0\r\n"), std::string::npos) << log;
}

// SIGHUP, which a foreground run gets when its terminal or SSH session
// closes, stops as SIGTERM does: it once ended the process at once, with
// what the queues held lost and no stop records.
TEST_F(AppEntryTest, SIGHUPStopsAsSIGTERMDoesAndWritesEveryAcknowledgedReport) {
  const std::string log = BurstThenSignal(SIGHUP, "hangup" + database_);
  EXPECT_NE(log.find("[WARN] 收到退出信号:Hangup,停止接收请求\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] 退出前DB写入队列未完成:0\r\n[WARN] 收到退出信号:Hangup,进程结束\r\n"), std::string::npos)
      << log;
}

// A handler waits in the database for a table lock that another session
// holds for longer than the stop may take. SIGTERM still ends the process
// within "stop-drain-seconds" and a second for the last records: after half
// of it the handler's statement is ended, and the queues write every
// acknowledged report meanwhile.
TEST_F(AppEntryTest, SIGTERMWithAHandlerWaitingForALockEndsWithinTheDrainLimit) {
  std::unique_ptr<DBConn> db = UseSessionDatabase();
  constexpr int kDrainSeconds = 4;
  const int port = FreePort();
  WriteConfig(R"({"http":{"addr":"127.0.0.1:)" + std::to_string(port) + R"("},"token-key":")" + kTokenKey +
              R"(","stop-drain-seconds":)" + std::to_string(kDrainSeconds) + "}");
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  const std::string account = "locked" + database_;
  const std::vector<std::string> acknowledged = PostReports(port, account, 20, 50);
  EXPECT_EQ(acknowledged.size(), 1000u);

  // The API keys' table locked: a request with a key waits in the token check.
  std::unique_ptr<DBConn> locker = Connect();
  MustExec(*locker, "LOCK TABLES users_key WRITE");
  std::thread request(
      [port] { (void)testing::RawRequest(port, "GET", std::string("/api/web/sys/Tokentest?token=") + kApiKey); });
  struct Joiner {
    std::thread& t;
    ~Joiner() { t.join(); }
  } joiner{request};
  const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + database_ +
                              "' AND INFO LIKE 'select fuser from users_key%' AND STATE LIKE '%lock%'";
  (void)testing::AwaitTrueWithin(  // the check below says it
      std::chrono::seconds(60), [&] { return testing::Cell(*db, waiting) == "1"; }, std::chrono::milliseconds(20));
  ASSERT_EQ(testing::Cell(*db, waiting), "1");

  const auto signalled = SteadyClock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  const int code = Wait(std::chrono::seconds(kDrainSeconds + 1));
  const auto took = SteadyClock::now() - signalled;
  MustExec(*locker, "UNLOCK TABLES");
  EXPECT_EQ(code, 128 + SIGTERM) << "still stopping after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  if (code == -1) {
    EXPECT_EQ(Wait(), 128 + SIGTERM);
  }

  ExpectStored(*db, account, acknowledged.size());
  const std::string log = LogText();
  EXPECT_NE(log.find("[WARN] 退出时请求处理仍未结束,已中止其数据库语句:1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] 退出前DB写入队列未完成:0\r\n"), std::string::npos) << log;
}

// A process's resident memory and its peak, in bytes, from /proc; the peak
// made the current size again (clear_refs), so that it shows what comes after.
struct Resident {
  int64_t now = -1;
  int64_t peak = -1;
};
Resident ResidentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident r;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.now = std::atoll(line.c_str() + 6) * 1024;
    if (line.starts_with("VmHWM:")) r.peak = std::atoll(line.c_str() + 6) * 1024;
  }
  return r;
}
void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// "[1,1,...,1]" of the size in bytes: half a number a byte, as in the
// issue's 30 MB of 15 million numbers.
std::string NumbersOfSize(size_t bytes) {
  std::string text = "[";
  while (text.size() + 2 < bytes) text += "1,";
  return text + "1]";
}

// A list of session reports of the account, each with the members a caster sends.
std::string ReportList(const std::string& account, int reports) {
  std::string list = "[";
  for (int k = 0; k < reports; ++k) {
    list += std::string(k > 0 ? "," : "") + R"({"fsessionid":")" + account + "-" + std::to_string(k) +
            R"(","fuserid":")" + account +
            R"(","fowneruserid":"operator","flastposilng":116.1,"flastposilat":39.9,"flastposiflag":4,)"
            R"("flogintime":"2026-12-16 10:00:00","flasttime":"2026-12-16 10:05:00","fstate":"0",)"
            R"("frecvbytes":"1200","fsendbytes":"34000","flastdata":""})";
  }
  return list + "]";
}

// The bounds of a body's JSON hold on the real process, configured: a body
// past the values or the nesting of "max-body-values" and "max-body-depth"
// to a keyed route is refused (413) while its tree is still small, its key
// or none, so the process grows by the body and its copy, not by the 34
// times of a whole tree; a report list of the bound's size is still taken
// and written, one value more refused with nothing written.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer shadows every byte the process touches several times over
// and gives freed blocks back late: the refused bodies came to 9 to 10 times
// their size, a whole tree would be several times that again.
constexpr int64_t kResidentPerBodyByte = 12;
#else
constexpr int64_t kResidentPerBodyByte = 5;
#endif

TEST_F(AppEntryTest, BodiesPastTheirBoundsAreRefusedWhileTheirTreeIsSmall) {
  std::unique_ptr<DBConn> db = UseSessionDatabase();
  const int port = FreePort();
  constexpr char kInternal[] = "app-test-internal-key-of-32-chars!";
  // 900 reports as the casters send them (12 members) are 11,702 values.
  WriteConfig(R"({"http":{"addr":"127.0.0.1:)" + std::to_string(port) +
              R"(","max-body-values":11702,"max-body-depth":16},"token-key":")" + kTokenKey + R"(","internal-key":")" +
              kInternal + R"("})");
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  const std::string keyed = std::string("/api/web/sys/AccountAuth?internal-key=") + kInternal;

  const std::string numbers = NumbersOfSize(30u << 20);
  struct Case {
    std::string name;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"values, without the key", "/api/web/sys/AccountAuth", R"({"list":)" + numbers + "}"},
      {"values, with the key", keyed, R"({"list":)" + numbers + "}"},
      {"depth, without the key", "/api/web/sys/AccountAuth", std::string(17, '[') + numbers + std::string(17, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPeak(pid_);
    const Resident before = ResidentOf(pid_);
    testing::HttpReply reply = testing::RawRequest(port, "POST", c.target, testing::kJsonContentType, c.body);
    const Resident after = ResidentOf(pid_);
    EXPECT_EQ(reply.status, 413);
    // The body as read and its copy for the reader (under the sanitizer
    // also the buffers the body grew through, kept in its quarantine, and
    // their shadow: 3.4 times the body): the whole tree would be 34 times.
    const int64_t body = static_cast<int64_t>(c.body.size());
    EXPECT_LE(after.peak - before.now, kResidentPerBodyByte * body) << before.now << " " << after.peak;
    EXPECT_LE(after.now - before.now, kResidentPerBodyByte * body) << before.now << " " << after.now;
  }

  const std::string refused = "refused" + database_;
  const std::string taken = "taken" + database_;
  EXPECT_EQ(testing::RawRequest(port, "POST", keyed, testing::kJsonContentType,
                                R"({"list":)" + ReportList(refused, 901) + "}")
                .status,
            413);
  testing::HttpReply reply =
      testing::RawRequest(port, "POST", keyed, testing::kJsonContentType, R"({"list":)" + ReportList(taken, 900) + "}");
  EXPECT_EQ(reply.body, R"({"code":0})");
  const std::string month = std::string("`") + kSessionDb + "`." + SessionTableName(Time::Now());
  auto stored = [&](const std::string& account) {
    return testing::Cell(*db, "SELECT COUNT(*) FROM " + month + " WHERE FUserId = ?", {AnyValue(account)});
  };
  ASSERT_TRUE(testing::AwaitTrue([&] { return stored(taken) == "900"; })) << stored(taken);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 128 + SIGTERM);
  ExpectStored(*db, taken, 900);
  EXPECT_EQ(stored(refused), "0");
}

// A "token" is one text of its body, whatever its size: a text far longer
// than any token the service issues or any key `users_key` holds is neither,
// and is refused without being decoded, read as JSON or looked up. Such a
// token of 14 MB once ended the process (the token library decodes a
// token's parts on the stack, and reads their JSON before the signature).
TEST_F(AppEntryTest, ATokenFarLongerThanAnyOfOursCostsNoReadOfItsJson) {
  const int port = FreePort();
  WriteConfig(ListenConfig(port));
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  const std::string token = Base64Encode(R"({"alg":"HS256","typ":"JWT"})", Base64Form::kUrl) + "." +
                            Base64Encode(NumbersOfSize(10u << 20), Base64Form::kUrl) + "." +
                            Base64Encode(std::string(32, 's'), Base64Form::kUrl);
  const std::string body = R"({"token":")" + token + "\"}";
  ResetPeak(pid_);
  const Resident before = ResidentOf(pid_);
  const testing::HttpReply reply =
      testing::RawRequest(port, "POST", "/api/web/sys/Tokentest", testing::kJsonContentType, body);
  const Resident after = ResidentOf(pid_);
  EXPECT_EQ(reply.status, 200) << OutText();
  EXPECT_NE(reply.body.find(R"("errcode":10002)"), std::string::npos) << reply.body;
  EXPECT_EQ(::kill(pid_, 0), 0) << "the process ended";
  const int64_t size = static_cast<int64_t>(body.size());
  // The body and the token's text in its tree are each as large as the
  // request: twice the bound of a refused body. A token decoded and read
  // as JSON (5 million numbers) would take many times more.
  EXPECT_LE(after.peak - before.now, 2 * kResidentPerBodyByte * size) << before.now << " " << after.peak;
}

// What a caller without key or token reaches takes a body of at most
// "max-open-body-bytes" (64 KiB): a login, an open DB resource, a preflight
// of any route. Past it the request is refused (413) as it is read, so a
// body of 30 MB costs the process no more than the bound; up to it the
// request is answered as it is with a small body. A keyed route takes more.
TEST_F(AppEntryTest, ARouteWithoutKeyOrTokenTakesOnlyASmallBody) {
  const int port = FreePort();
  WriteConfig(ListenConfig(port));
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  // A JSON body of exactly that many bytes.
  auto padded = [](size_t bytes) {
    const std::string head = R"({"phonenumber":"13800000000","pad":")";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  };
  constexpr size_t kOpen = 64u << 10;
  for (const char* target : {"/api/web/sys/login", "/api/web/Region-Conf-list/list"}) {
    SCOPED_TRACE(target);
    const testing::HttpReply small =
        testing::RawRequest(port, "POST", target, testing::kJsonContentType, R"({"phonenumber":"13800000000"})");
    ASSERT_EQ(small.status, 200);
    const testing::HttpReply at_bound =
        testing::RawRequest(port, "POST", target, testing::kJsonContentType, padded(kOpen));
    EXPECT_EQ(at_bound.status, 200);
    EXPECT_EQ(at_bound.body, small.body);
    EXPECT_EQ(testing::RawRequest(port, "POST", target, testing::kJsonContentType, padded(kOpen + 1)).status, 413);
  }
  EXPECT_EQ(testing::RawRequest(port, "OPTIONS", "/api/web/sys/Recharge", "", std::string(kOpen + 1, 'x')).status, 413);
  EXPECT_EQ(
      testing::RawRequest(port, "POST", "/api/web/sys/Recharge", testing::kJsonContentType, padded(kOpen + 1)).status,
      200);

  // 30 MB sent in chunks to an open resource: refused once the bound has
  // been read, the rest never taken.
  ResetPeak(pid_);
  const Resident before = ResidentOf(pid_);
  testing::RawConnection conn(port);
  conn.Send(
      "POST /api/web/Region-Conf-list/list HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  const std::string piece = "10000\r\n" + std::string(1u << 16, '1') + "\r\n";
  for (size_t sent = 0; sent < (30u << 20) && conn.PendingBytes() == 0; sent += 1u << 16) conn.Send(piece);
  testing::HttpReply refused;
  ASSERT_TRUE(conn.Read(refused));
  EXPECT_EQ(refused.status, 413);
  const Resident after = ResidentOf(pid_);
  EXPECT_LE(after.peak - before.now, int64_t{8} << 20) << before.now << " " << after.peak;
}

// The hub settings of the configuration reach the hub and the service's own
// clients: with "internal-key" set, the clients present it in a header (not
// in the URL, which is logged), the process's hub lets in its holders and
// the pages of "ws-origins" only, and "http"."ws-max-channels" bounds a
// connection's channels. No record shows the key.
TEST_F(AppEntryTest, TheHubSettingsGuardTheHubAndTheClientsPresentTheKey) {
  constexpr char kKey[] = "app-test-hub-key";
  testing::WsPeer upstream = testing::WsPeer::Server();
  const int port = FreePort();
  const std::string hub = "ws://127.0.0.1:" + std::to_string(port) + "/ws/mq";
  WriteConfig(R"({"http":{"addr":"127.0.0.1:)" + std::to_string(port) + R"(","ws-max-channels":2},"token-key":")" +
              kTokenKey + R"(","ws-url":"ws://127.0.0.1:)" + std::to_string(upstream.port()) +
              R"(/ws/mq","internal-key":")" + kKey + R"(","ws-origins":["https://ops.example.net"]})");
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  // The publishing client and the collector.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(upstream.NextOf("open").kind, "open") << i;
    EXPECT_EQ(upstream.NextOf("path").arg, "/ws/mq") << i;
    EXPECT_EQ(upstream.NextOf("key").arg, kKey) << i;
  }

  struct Case {
    const char* name;
    std::string url;
    std::string origin;
    std::string answer;
  };
  const Case cases[] = {
      {"a foreign page", hub, "https://evil.example", "refused"},
      {"the key in the query", hub + "?internal-key=" + kKey, "https://evil.example", "local"},
      {"a listed origin", hub, "https://ops.example.net", "local"},
  };
  for (const Case& c : cases) {
    testing::WsPeer client = testing::WsPeer::Client(c.url, c.origin);
    testing::PeerEvent first = client.Next();
    ASSERT_EQ(first.kind, c.answer) << c.name << ": " << first.arg;
    if (first.kind == "refused") {
      EXPECT_EQ(first.arg, "403") << c.name;
      continue;
    }
    client.Send(R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,b,c"})");
    const std::string reply = client.NextOf("text").arg;
    EXPECT_NE(reply.find("\"code\":-1"), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find("\"n\":2"), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find("(2)"), std::string::npos) << c.name << ": " << reply;
  }

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 128 + SIGTERM);
  EXPECT_EQ(LogText().find(kKey), std::string::npos) << LogText();
  EXPECT_EQ(OutText().find(kKey), std::string::npos) << OutText();
  // The key is short: the start said so, by its length.
  EXPECT_NE(LogText().find("\"internal-key\"只有16个字符, 少于32个"), std::string::npos) << LogText();
}

// A run started with SIGHUP ignored (nohup) keeps ignoring it, as it always
// did; SIGTERM still stops it.
TEST_F(AppEntryTest, ARunStartedWithSIGHUPIgnoredKeepsServingThroughIt) {
  const int port = FreePort();
  WriteConfig(ListenConfig(port));
  Start({}, /*hangup_ignored=*/true);
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 128 + SIGTERM);
  const std::string log = LogText();
  EXPECT_NE(log.find("[WARN] 收到退出信号:Terminated,停止接收请求\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Hangup"), std::string::npos) << log;
}

// The resource file is looked for in the folders of the application
// configuration, in that order, so the documented layout's config/app.res
// loads (the service once read only app.res in the working folder, and every
// resource answered 503), and an update writes it where it was found.
// Without one the start names the folders.
TEST_F(AppEntryTest, TheResourceFileIsLookedForWhereTheConfigurationIs) {
  fs::remove(work_.path() + "/app.res");
  work_.Write("config/app.res", ReadText(GNSS_SAMPLE_RES));
  testing::TestServer res_server([](ResponseWriter& w, HttpRequest&) {
    w.Write(R"({"list":[{"id":"only","conf":{"$sel":{"sql":"select 1 as one"}}}]})");
  });
  const int port = FreePort();
  WriteConfig(R"({"http":{"addr":"127.0.0.1:)" + std::to_string(port) + R"("},"token-key":")" + kTokenKey +
              R"(","res-server":"127.0.0.1:)" + std::to_string(res_server.port()) + R"("})");
  Start();
  ASSERT_TRUE(AwaitListening(port)) << OutText();
  testing::HttpReply heart = testing::RawRequest(port, "GET", "/api/web/gw-session-heart/list");
  EXPECT_NE(heart.body.find(R"({"data":[{"fnow":")"), std::string::npos) << heart.body;
  EXPECT_EQ(testing::RawRequest(port, "GET", "/api/sys/res/update").body, R"({"code":0,"n":1})");
  EXPECT_NE(ReadText(work_.path() + "/config/app.res").find(R"("only")"), std::string::npos);
  EXPECT_FALSE(fs::exists(work_.path() + "/app.res"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Wait(), 128 + SIGTERM);
  EXPECT_NE(LogText().find("[INFO] 资源文件:config/app.res\r\n"), std::string::npos) << LogText();

  fs::remove(work_.path() + "/config/app.res");
  WriteConfig("{}");
  Start();
  EXPECT_EQ(Wait(), 0);
  const std::string out = OutText();
  EXPECT_NE(out.find("[WARN] 没有找到资源文件(查找过:" + ExeDir() + "/app.res, " + ExeDir() +
                     "/config/app.res, config/app.res, app.res), 下载到app.res"),
            std::string::npos)
      << out;
}

// A configuration not of the documented shape ends the start with code 1
// after a line naming the file and the member: it once ran without a
// listener or a key, said nothing and ended with code 0.
TEST_F(AppEntryTest, AConfigurationNotOfTheDocumentedShapeEndsTheStartWithCodeOne) {
  struct Case {
    std::string config;
    std::string line;
  };
  const Case cases[] = {
      {R"([{"http":{"addr":"127.0.0.1:1"}}])", "[EROR] 配置文件[app.config.json]不是JSON对象"},
      {R"({"http":"127.0.0.1:8080"})", "[EROR] 配置文件[app.config.json]的配置项http不是对象"},
      {R"({"http":{"addr":8080}})", "[EROR] 配置文件[app.config.json]的配置项http.addr不是文本"},
      {R"({"http":{},"internal-key":1234567890})", "[EROR] 配置文件[app.config.json]的配置项internal-key不是文本"},
      {R"({"ws-origins":"https://ops.example.net"})", "[EROR] 配置文件[app.config.json]的配置项ws-origins不是文本数组"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.config);
    Start();
    EXPECT_EQ(Wait(), 1) << c.config;
    const std::string out = OutText();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.config << ": " << out;
    EXPECT_EQ(out.find("数据源"), std::string::npos) << c.config << ": " << out;  // the start went no further
  }
}

// Settings of the wrong kind or out of bounds are named at start with the
// default taken, and the start goes on.
TEST_F(AppEntryTest, UnusableSettingsAreNamedAtStartWithTheDefaultTaken) {
  WriteConfig(R"({"stop-drain-seconds":"abc","db-lock-wait-seconds":0,"http":{"max-handlers":-5},)"
              R"("login-grant-seconds":1.5,"fatal-dump-max-bytes":"32M"})");
  Start();
  EXPECT_EQ(Wait(), 0);
  const std::string out = OutText();
  for (const char* line : {
           R"([WARN] 配置项stop-drain-seconds的值"abc"不是1到86400的整数, 使用默认值30)",
           "[WARN] 配置项db-lock-wait-seconds的值0不是1到31536000的整数, 使用默认值50",
           "[WARN] 配置项http.max-handlers的值-5不是不小于1的整数, 使用默认值512",
           "[WARN] 配置项login-grant-seconds的值1.5不是1到86400的整数, 使用默认值60",
           R"([WARN] 配置项fatal-dump-max-bytes的值"32M"不是不小于1的整数, 使用默认值33554432)",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("加载资源成功, 数量:"), std::string::npos) << out;
}

// Without its data sources every database route fails, the casters'
// reports with them, while the web root answers: a data-source file that
// gives none ends the start with exit code 1 after a line naming the file
// and what is wrong in it, never a connection string or its password. The
// start goes no further (no resources loaded).
TEST_F(AppEntryTest, ADataSourceFileThatGivesNoDataSourceEndsTheStartWithCodeOne) {
  WriteConfig("{}");
  const std::string file = work_.path() + "/datasource.config.json";
  const std::string good = ReadText(file);
  const std::string secret = "s3cret-pw";
  const std::string conn = "u:" + secret + "@tcp(127.0.0.1:1)/d?charset=utf8mb4";
  auto write = [&](std::string text) { return [&, text] { work_.Write("datasource.config.json", text); }; };
  const std::string prefix = "[EROR] 配置文件[datasource.config.json]";
  const std::string unloadable = "[EROR] 加载数据源配置文件[datasource.config.json]出现异常:";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"three sources", write(good), 0, "[INFO] 数据源:data, gnss, host"},
      {"missing", [&] { fs::remove(file); }, 1,
       "[EROR] 找不到对应的配置文件[datasource.config.json]. 查找过:" + ExeDir() + "/datasource.config.json, " +
           ExeDir() + "/config/datasource.config.json, datasource.config.json, config/datasource.config.json"},
      {"unreadable",
       [&] {
         fs::remove(file);
         fs::create_directories(file);  // it exists, and cannot be read as a file
       },
       1, unloadable},
      {"empty",
       [&] {
         fs::remove_all(file);
         work_.Write("datasource.config.json", "");
       },
       1, unloadable + "文件为空"},
      {"cut in a connection string", write(R"({"datasource":[{"id":"host","connstring":")" + conn.substr(0, 12)), 1,
       unloadable},
      {"cut after an entry", write(R"({"datasource":[{"id":"host","connstring":")" + conn + R"("},)"), 1,
       unloadable + "缺少数组结构的结束返回符]"},
      {"no object", write(R"([{"id":"host","connstring":")" + conn + R"("}])"), 1, prefix + "不是JSON对象"},
      {"no \"datasource\"", write(R"({"data-source":[{"id":"host","connstring":")" + conn + R"("}]})"), 1,
       prefix + "中没有数据源"},
      {"\"datasource\" a text", write(R"({"datasource":")" + conn + R"("})"), 1, prefix + "的配置项datasource不是数组"},
      {"\"datasource\" a number", write(R"({"datasource":3})"), 1, prefix + "的配置项datasource不是数组"},
      {"an entry a text", write(R"({"datasource":[")" + conn + R"("]})"), 1,
       prefix + "的配置项datasource的第1项不是对象"},
      {"an id a number",
       write(R"({"datasource":[{"id":"host","connstring":")" + conn + R"("},{"id":7,"connstring":")" + conn +
             R"("}]})"),
       1, prefix + "的配置项datasource的第2项的id不是文本"},
      {"a connstring an object",
       write(R"({"datasource":[{"id":"host","connstring":{"user":"u","password":")" + secret + R"("}}]})"), 1,
       prefix + "的配置项datasource的第1项的connstring不是文本"},
      {"a connstring a number", write(R"({"datasource":[{"id":"host","connstring":1234}]})"), 1,
       prefix + "的配置项datasource的第1项的connstring不是文本"},
      {"no entries", write(R"({"datasource":[]})"), 1, prefix + "中没有数据源"},
      {"no entry with an id", write(R"({"datasource":[{"connstring":")" + conn + R"("}]})"), 1,
       prefix + "中没有数据源"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    Start();
    EXPECT_EQ(Wait(), c.code);
    const std::string out = OutText();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(LogText().find(secret), std::string::npos) << LogText();
    if (c.code != 0) {
      EXPECT_EQ(out.find("加载资源"), std::string::npos) << out;
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
  }
}

// "-help" and an unknown option print the usage to the terminal: it once went
// into the fatal-dump file, and a run by hand showed nothing.
TEST_F(AppEntryTest, TheUsageReachesTheTerminal) {
  WriteConfig("{}");
  const std::string usage =
      std::string("Usage of ") + GNSS_CASTER + ":\n  -app-uuid string\n    \t\n  -uuidfile string\n    \t\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string terminal;
  };
  const Case cases[] = {
      {{"-help"}, 0, usage},
      {{"-port=1"}, 2, "flag provided but not defined: -port\n" + usage},
  };
  for (const Case& c : cases) {
    Start(c.args);
    EXPECT_EQ(Wait(), c.code) << c.args[0];
    // After the package start's records of its registries.
    EXPECT_TRUE(TerminalText().ends_with(c.terminal)) << c.args[0] << "\n" << TerminalText();
    EXPECT_EQ(OutText(), "") << c.args[0];
  }
}

}  // namespace
}  // namespace gnss
