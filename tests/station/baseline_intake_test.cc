/*
 * Follows baseline lists and atmosphere messages from their two entrances, the HTTP routes and the
 * Redis channels, to the MySQL rows, the newest list and the atmosphere cache. A Redis test stores
 * its computing configurations and the Redis address, loads them, calls rec_atom_bsline and waits
 * until the channels have a subscriber before it publishes. Rows that come through the write queue
 * appear later, so the tests poll for them instead of reading once. Database rows and process-wide
 * state outlast a test, so each one uses its own station names and clears what an earlier run
 * left.
 */
#include "station/baseline_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/utf8.h"
#include "station/atmosphere_records.h"
#include "station/config_records.h"
#include "station/station_fixture.h"
#include "support/log_capture.h"
#include "support/mysql_fixture.h"
#include "support/redis_fixture.h"
#include "support/station_templates.h"
#include "support/test_sync.h"
#include "support/user_db_fixture.h"
#include "web/db_write_queues.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTrueWithin;
using testing::FailureReply;
using testing::HttpReply;
using testing::JsonAscii;

TEST(ProjectOfChannelTest, PartAfterTheLastUnderscore) {
  // With no underscore the whole name is the project, and with nothing after the last one the
  // project is empty.
  EXPECT_EQ(ProjectOfChannel("atom_post_P01"), "P01");
  EXPECT_EQ(ProjectOfChannel("P02"), "P02");
  EXPECT_EQ(ProjectOfChannel("line_"), "");
}

class BaselineIntakeTest : public testing::StationServerTest {
 protected:
  static void SetUpTestSuite() {
    StationServerTest::SetUpTestSuite();
    // The queue that carries the inserts, as the entry starts it, with a
    // short idle sleep so a pass follows soon after a push.
    static bool started = false;
    // The queue belongs to the process, but the suite's set-up can run again when tests are
    // repeated, so a static flag keeps it from being started twice. Its settings are made before
    // the start.
    if (!started && testing::MysqlConfigured()) {
      started = true;
      mainDbQueue().ConfigWorkNum(1, 1);
      mainDbQueue().ConfigIdleSleep(kMillisecond * 200);
      mainDbQueue().Start();
    }
  }
  void SetUp() override {
    StationServerTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be asked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testing::RedisConfigured()) GTEST_SKIP() << "no Redis test server";
  }
  // Templates, thresholds and the Redis address (with its password when one
  // is given), loaded as at start.
  static void LoadConfiguration(const std::string& redis_addr, const std::optional<std::string>& password = {}) {
    // The records have to be in the database before LoadDataSrcConf reads them at the end.
    PutConfig(std::string(kProjectTemplateId), "{}");
    PutConfig(std::string(kStationTemplateId), "{}");
    // The password member is left out altogether when none is given, which is a different record
    // from one with an empty password.
    PutConfig(std::string(kRedisAddrId),
              R"({"addr":")" + redis_addr + R"(")" + (password ? R"(,"password":")" + *password + R"(")" : "") + "}");
    PutConfig(std::string(kBaseLineStateId), testing::kBaseLineThresholds);
    ASSERT_TRUE(LoadDataSrcConf().ok);
  }
  // Drops the lines of the base's rows, and the process's atmosphere records
  // of them, which would make the lines known without their rows (an
  // earlier run of the test stored them).
  static void ForgetLinesOf(const std::string& base) {
    // The dash after the base keeps "B1" from also matching the lines of a station called "B10".
    Exec("DELETE FROM base_line WHERE flineid LIKE '" + base + "-%'");
    Exec("DELETE FROM base_line_history WHERE flineid LIKE '" + base + "-%'");
    // The loop walks a snapshot because it removes entries from the cache as it goes.
    for (const auto& [line, record] : atmoCache().Snapshot()) {
      if (line.starts_with(base + "-")) (void)atmoCache().Remove(line);
    }
  }
};

TEST_F(BaselineIntakeTest, HttpListsInsertAtOnceAndBecomeTheNewest) {
  Exec("DELETE FROM base_line WHERE flineid LIKE 'H1-%'");
  HttpReply none = Serve(std::string(kRecBaseLineRoute), R"({"projectid":"P09"})");
  EXPECT_EQ(none.body, FailureReply("bslines长度为0!"));
  // The refused body left no newest list behind. This answer can be expected just as long as no
  // list has been taken before.
  EXPECT_EQ(Serve(std::string(kFindBaseLineRoute), "{}").body, JsonAscii(R"({"bslinemsg":"暂无最新基线！！"})"));

  // An empty list is a valid one, unlike a missing member: it is accepted and becomes the newest
  // list, with length 0.
  EXPECT_EQ(Serve(std::string(kRecBaseLineRoute), R"({"projectid":"P09","bslines":[]})").body, R"({"code":0})");
  EXPECT_EQ(Serve(std::string(kFindBaseLineRoute), "{}").body, R"({"bslinelenth":0,"bsline":[]})");

  // Line H1-R1 stands in the list twice. That makes two rows in the table, while the newest list
  // keeps its three elements as sent.
  const std::string list = R"([{"base":"H1","rove":"R1"},{"base":"H1","rove":"R2"},{"base":"H1","rove":"R1"}])";
  // The body names no project here, so the one in the query is used, as the row's P10 shows.
  EXPECT_EQ(Serve(std::string(kRecBaseLineRoute) + "?projectid=P10", R"({"bslines":)" + list + "}").body,
            R"({"code":0})");
  // Read once without polling: the rows of a list sent over HTTP are there by the time the reply
  // arrives.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM base_line WHERE flineid LIKE 'H1-%'"), "2");
  EXPECT_EQ(Cell("SELECT CONCAT(fprojectid,'|',fbase,'|',frove) FROM base_line WHERE flineid='H1-R2'"), "P10|H1|R2");
  EXPECT_EQ(Serve(std::string(kFindBaseLineRoute), "{}").body, R"({"bslinelenth":3,"bsline":)" + list + "}");
  // The first list that named a line keeps it.
  EXPECT_EQ(
      Serve(std::string(kRecBaseLineRoute), R"({"projectid":"P11","bslines":{"a":{"base":"H1","rove":"R1"}}})").body,
      R"({"code":0})");
  EXPECT_EQ(Cell("SELECT fprojectid FROM base_line WHERE flineid='H1-R1'"), "P10");
  // A new list replaces the former one whole. An object is counted by its members and shown as an
  // object.
  EXPECT_EQ(Serve(std::string(kFindBaseLineRoute), "{}").body,
            R"({"bslinelenth":1,"bsline":{"a":{"base":"H1","rove":"R1"}}})");
}

// True when the text is UTF-8 throughout.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    // The decoder returns the length of the character at this position, or 0 for bytes that form
    // none. Empty text never enters the loop and counts as UTF-8.
    size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A list whose station names hold bytes that are no UTF-8 is answered by
// "/debug/findbsline" as valid UTF-8, each such byte as U+FFFD and every
// other character escaped, the same over HTTP as over Redis.
TEST_F(BaselineIntakeTest, TheNewestListIsAnsweredAsUtf8WhicheverRoadItCame) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.ok());
  testing::RedisCommandConn cmd(redis.addr());
  ASSERT_TRUE(cmd.ok());
  // Removes the computing configurations left by other tests, whose channels would otherwise be
  // subscribed on this server too.
  Exec("DELETE FROM sys_config WHERE FConfType = '0'");
  // The unique part keeps runs apart, and the ending after the last underscore names the project.
  const std::string atom = testing::UniqueChannel("atom_utf") + "_P06";
  const std::string line = testing::UniqueChannel("line_utf") + "_P06";
  PutConfig("T6-ALG", R"({"api-atom-post-channel":")" + atom + R"(","api-line-post-channel":")" + line + R"("})", "0");
  LoadConfiguration(redis.addr());
  rec_atom_bsline();
  // Redis does not keep a published message for later subscribers, so publishing before the
  // subscription stands would lose it.
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return cmd.NumSub(line) == 1; }));

  // The bad bytes are of three kinds: \xff, which never occurs in UTF-8, \xc3, which starts a
  // character that does not follow, and \xed\xa0\x80, an encoded surrogate. The surrogate gives
  // three U+FFFD, one for each of its bytes. The valid bytes between them are the character
  // U+4E2D.
  const std::string list =
      "[{\"base\":\"V1\xff\",\"rove\":\"R\xc3\"},{\"base\":\"\xe4\xb8\xad\",\"rove\":\"R\xed\xa0\x80\"}]";
  const std::string shown = R"([{"base":"V1\uFFFD","rove":"R\uFFFD"},{"base":"\u4E2D","rove":"R\uFFFD\uFFFD\uFFFD"}])";
  // Guards the test itself: if the input were valid, the checks below would prove nothing.
  ASSERT_FALSE(IsUtf8(list));
  Serve(std::string(kRecBaseLineRoute), R"({"projectid":"P12","bslines":)" + list + "}");
  HttpReply http = Serve(std::string(kFindBaseLineRoute), "{}");
  EXPECT_TRUE(IsUtf8(http.body)) << http.body;
  EXPECT_EQ(http.body, R"({"bslinelenth":2,"bsline":)" + shown + "}");

  // The same list over Redis: the same elements, then its time element.
  EXPECT_EQ(cmd.Publish(line, R"({"bslines":)" + list + "}"), 1);
  // The list sent over HTTP is already the newest with two elements, so a length of 3, two
  // stations and the time element, shows that the one from Redis has replaced it.
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] {
    std::optional<SuperValue> newest = NewestBsLines();
    return newest && newest->IsArray() && newest->Length() == 3;
  }));
  HttpReply over_redis = Serve(std::string(kFindBaseLineRoute), "{}");
  EXPECT_TRUE(IsUtf8(over_redis.body)) << over_redis.body;
  // The comparison stops before the time element, whose value changes with each run; the closing
  // bracket is dropped from the expected text to match.
  EXPECT_EQ(over_redis.body.substr(0, over_redis.body.find(R"(,{"flastuptime")")),
            R"({"bslinelenth":3,"bsline":)" + shown.substr(0, shown.size() - 1))
      << over_redis.body;

  // A list that is an object keeps its members' names.
  Serve(std::string(kRecBaseLineRoute), "{\"bslines\":{\"a\":{\"base\":\"V4\",\"rove\":\"R\xf8\"}}}");
  EXPECT_EQ(Serve(std::string(kFindBaseLineRoute), "{}").body,
            R"({"bslinelenth":1,"bsline":{"a":{"base":"V4","rove":"R\uFFFD"}}})");
  Exec("DELETE FROM sys_config WHERE FID = 'T6-ALG'");
}

// One computing configuration with both channels, one naming only its
// baseline channel, and one with no JSON: only the first is subscribed, and
// its messages keep arriving across a restart of the Redis server.
TEST_F(BaselineIntakeTest, ChannelsOfComputingConfigurationsFeedTheTables) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.ok());
  testing::RedisCommandConn cmd(redis.addr());
  ASSERT_TRUE(cmd.ok());
  const std::string atom = testing::UniqueChannel("atom_post") + "_P01";
  const std::string line = testing::UniqueChannel("line_post") + "_P01";
  const std::string lone = testing::UniqueChannel("line_post") + "_P02";
  PutConfig("T1-ALG", R"({"api-atom-post-channel":")" + atom + R"(","api-line-post-channel":")" + line + R"("})", "0");
  PutConfig("T0-ALG", "not json", "0");
  PutConfig("T2-ALG", R"({"api-line-post-channel":")" + lone + R"("})", "0");
  // Both the rows and the cache entries have to go: a line still in the cache would be taken as
  // known and get no row.
  ForgetLinesOf("B1");
  LoadConfiguration(redis.addr());
  rec_atom_bsline();
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return cmd.NumSub(atom) == 1 && cmd.NumSub(line) == 1; }));
  // Asked after the other two channels are subscribed, since a zero before that could merely mean
  // that the work had not begun.
  EXPECT_EQ(cmd.NumSub(lone), 0);

  EXPECT_EQ(cmd.Publish(line, R"({"bslines":[{"base":"B1","rove":"R7"}]})"), 1);
  EXPECT_TRUE(
      CellBecomes("SELECT CONCAT(fprojectid,'|',fbase,'|',frove) FROM base_line WHERE flineid='B1-R7'", "P01|B1|R7"));
  auto newest = NewestBsLines();
  ASSERT_TRUE(newest);
  HttpReply found = Serve(std::string(kFindBaseLineRoute), "{}");
  auto [reply, err] = NewSVFromBuf(found.body);
  ASSERT_FALSE(err) << found.body;
  // One station element and the time element appended to it.
  EXPECT_EQ(reply.AsInt64("bslinelenth", -1), 2) << found.body;
  EXPECT_EQ(reply.StringByPath("bsline.0.base", "") + "-" + reply.StringByPath("bsline.0.rove", ""), "B1-R7");
  EXPECT_EQ(reply.StringByPath("bsline.1.flastuptime", "").size(), 19u) << found.body;

  // The expected row follows from these numbers: 8 + 6 + 1 + 5 gives a CGRE_sat of 20, the single
  // GLO satellite makes CGRE bad, and the null G_maxslip becomes an empty column.
  const std::string message = R"({"base":"B1","rove":"R7","satellites":14,"time":"2024/05/06 07:08:09",)"
                              R"("baseline_runing-span":"RunningTime:2days 3hour 4min 5sec","sigma":"0.01",)"
                              R"("C":8,"G":6,"R":1,"E":5,"C_nlfixrate":0.95,"G_maxslip":null})";
  EXPECT_EQ(cmd.Publish(atom, message), 1);
  const std::string row = "FROM base_line_history WHERE flineid='B1-R7'";
  // The row has to be there before its columns are read one by one below without polling.
  ASSERT_TRUE(CellBecomes("SELECT COUNT(*) " + row, "1"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"fprojectid", "P01"},
      {"fbase", "B1"},
      {"frove", "R7"},
      {"fsatellites", "14"},
      {"fstatus",
       "{\r\n  \"CGRE\":\"bad\",\r\n  \"BDS\":\"good\",\r\n  \"GPS\":\"warn\",\r\n"
       "  \"GLO\":\"bad\",\r\n  \"GAL\":\"good\"\r\n}"},
      {"ftime", "2024 05 06 07:08:09"},
      {"baseline_runing_span", "2天 3时 4分 5秒"},
      {"main_runing_span", ""},
      {"sigma", "0.01"},
      {"CGRE", "bad"},
      {"BDS", "good"},
      {"GPS", "warn"},
      {"GLO", "bad"},
      {"GAL", "good"},
      {"BDS_sat", "8"},
      {"GPS_sat", "6"},
      {"GLO_sat", "1"},
      {"GAL_sat", "5"},
      {"CGRE_sat", "20"},
      {"C_nlfixrate", "0.950"},
      {"C_sliprate", "0.000"},
      {"G_maxslip", ""},
      {"E_wlfixrate", "0.000"},
  };
  for (const auto& [column, value] : want) EXPECT_EQ(Cell("SELECT " + column + " " + row), value) << column;
  auto [cached, in_cache] = atmoCache().Load("B1-R7");
  ASSERT_TRUE(in_cache);
  EXPECT_NE(cached.find(R"("ftime":"2024 05 06 07:08:09")"), std::string::npos) << cached;

  // A line with an atmosphere record is taken as known: no look-up, no row.
  atmoCache().Store("B1-R8", "{}");
  EXPECT_EQ(cmd.Publish(line, R"({"bslines":[{"base":"B1","rove":"R8"},{"base":"B1","rove":"R9"}]})"), 1);
  EXPECT_TRUE(CellBecomes("SELECT COUNT(*) FROM base_line WHERE flineid='B1-R9'", "1"));
  // R9 came after R8 in the same message and its row has arrived, so the missing R8 row was left
  // out and is not just late.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM base_line WHERE flineid='B1-R8'"), "0");

  ASSERT_TRUE(redis.Stop());
  ASSERT_TRUE(redis.Start());
  // The restart ended the first command connection, so a new one is needed to ask the server.
  testing::RedisCommandConn again(redis.addr());
  ASSERT_TRUE(again.ok());
  // rec_atom_bsline is not called again: the subscriptions have to come back on their own.
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return again.NumSub(atom) == 1 && again.NumSub(line) == 1; }));
  EXPECT_EQ(again.Publish(atom, message), 1);
  // The same message adds a second history row instead of replacing the first.
  EXPECT_TRUE(CellBecomes("SELECT COUNT(*) " + row, "2"));
  EXPECT_EQ(again.Publish(line, R"({"bslines":[{"base":"B1","rove":"R10"}]})"), 1);
  EXPECT_TRUE(CellBecomes("SELECT COUNT(*) FROM base_line WHERE flineid='B1-R10'", "1"));
}

// A Redis that asks for a password takes the one of "redis_addr_conf": the
// baseline lists and atmosphere messages on its channels are stored. A wrong
// or missing password subscribes nothing there, and no log line shows a
// password.
TEST_F(BaselineIntakeTest, ThePasswordOfTheRedisRecordOpensItsChannels) {
  const std::string password = "pw-" + testing::UniqueChannel("intake");
  // The wrong password begins with the right one, so the search for the right one at the end of
  // the test finds either of them in the log.
  const std::string wrong = password + "-wrong";
  testing::PrivateRedis redis(password);
  ASSERT_TRUE(redis.ok());
  testing::RedisCommandConn cmd(redis.addr());
  // The test's own connection has to log in as well; '+' marks a Redis status reply, while an
  // error reply starts with '-'.
  ASSERT_EQ(cmd.Command({"AUTH", password}).type, '+');
  testing::LogCapture capture;
  // Only this test's computing configurations, so that each round below
  // makes four plug-ins.
  Exec("DELETE FROM sys_config WHERE FConfType = '0'");

  const std::string atom = testing::UniqueChannel("atom_auth") + "_P03";
  const std::string line = testing::UniqueChannel("line_auth") + "_P03";
  PutConfig("T3-ALG", R"({"api-atom-post-channel":")" + atom + R"(","api-line-post-channel":")" + line + R"("})", "0");
  ForgetLinesOf("K1");
  LoadConfiguration(redis.addr(), password);
  rec_atom_bsline();
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return cmd.NumSub(atom) == 1 && cmd.NumSub(line) == 1; }));
  EXPECT_EQ(cmd.Publish(line, R"({"bslines":[{"base":"K1","rove":"R1"}]})"), 1);
  EXPECT_TRUE(
      CellBecomes("SELECT CONCAT(fprojectid,'|',fbase,'|',frove) FROM base_line WHERE flineid='K1-R1'", "P03|K1|R1"));
  EXPECT_EQ(cmd.Publish(atom, R"({"base":"K1","rove":"R1","time":"2024/05/06 07:08:09","C":8,"G":6,"R":1,"E":5})"), 1);
  EXPECT_TRUE(CellBecomes("SELECT COUNT(*) FROM base_line_history WHERE flineid='K1-R1'", "1"));

  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::string refusal;  // what the log shows of it
  };
  const Case cases[] = {
      {"a wrong password", wrong, "认证被拒绝"},
      {"no password", std::nullopt, "NOAUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh channel names for each round, so that a subscriber count of 0 cannot be confused with
    // the channels opened earlier using the right password.
    const std::string other_atom = testing::UniqueChannel("atom_noauth") + "_P04";
    const std::string other_line = testing::UniqueChannel("line_noauth") + "_P04";
    // T3-ALG is still stored, so a round has two configurations with two channels each, which
    // makes the four refusals awaited below.
    PutConfig("T4-ALG",
              R"({"api-atom-post-channel":")" + other_atom + R"(","api-line-post-channel":")" + other_line + R"("})",
              "0");
    LoadConfiguration(redis.addr(), c.password);
    // Lines logged before this point belong to the steps before and must not be counted.
    const size_t before = capture.log().lines().size();
    rec_atom_bsline();
    // The four plug-ins of the round are refused.
    ASSERT_TRUE(AwaitTrueWithin(30s, [&] {
      auto lines = capture.log().lines();
      int refusals = 0;
      for (size_t i = before; i < lines.size(); ++i) {
        if (lines[i].message.find(c.refusal) != std::string::npos) ++refusals;
      }
      return refusals >= 4;
    }));
    EXPECT_EQ(cmd.NumSub(other_atom), 0);
    EXPECT_EQ(cmd.NumSub(other_line), 0);
    // Zero receivers: the message reached nobody, so the row for K1-R2 looked up after the loop
    // cannot exist.
    EXPECT_EQ(cmd.Publish(other_line, R"({"bslines":[{"base":"K1","rove":"R2"}]})"), 0);
  }
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM base_line WHERE flineid='K1-R2'"), "0");
  // Left in place, these would be subscribed again by a later test that does not clear the table.
  Exec("DELETE FROM sys_config WHERE FID IN ('T3-ALG','T4-ALG')");
  for (const auto& logged : capture.log().lines()) {
    EXPECT_EQ(logged.message.find(password), std::string::npos) << logged.message;
  }
}

// Messages that cannot be taken are dropped with a warning naming their
// channel; nothing is queued or cached.
TEST_F(BaselineIntakeTest, UnusableMessagesAreDroppedWithTheirChannel) {
  testing::PrivateRedis redis;
  ASSERT_TRUE(redis.ok());
  testing::RedisCommandConn cmd(redis.addr());
  const std::string atom = testing::UniqueChannel("atom_bad") + "_P05";
  const std::string line = testing::UniqueChannel("line_bad") + "_P05";
  PutConfig("T5-ALG", R"({"api-atom-post-channel":")" + atom + R"(","api-line-post-channel":")" + line + R"("})", "0");
  Exec("DELETE FROM base_line_history WHERE flineid='D1-R1'");
  LoadConfiguration(redis.addr());
  testing::LogCapture capture;
  rec_atom_bsline();
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return cmd.NumSub(atom) == 1 && cmd.NumSub(line) == 1; }));

  // Two ways to be unusable: text that is no JSON, and JSON whose satellites text cannot be read.
  // Both still count one receiver, as the refusal happens after delivery.
  EXPECT_EQ(cmd.Publish(line, "{not json"), 1);
  EXPECT_EQ(cmd.Publish(atom, R"({"base":"D1","rove":"R1","time":"t","satellites":"abc"})"), 1);
  EXPECT_TRUE(AwaitTrueWithin(20s, [&] { return !capture.log().Find(line).message.empty(); }));
  EXPECT_TRUE(AwaitTrueWithin(20s, [&] { return !capture.log().Find(atom).message.empty(); }));

  // Thresholds of three items: every message drops until they are mended.
  PutConfig(std::string(kBaseLineStateId), R"({"good":{"CGRE":"8,8,5"},"warn":{"CGRE":"4,4,2,2"}})");
  // The log already holds a warning with this channel's name, so the search has to start behind
  // it.
  const size_t before = capture.log().lines().size();
  EXPECT_EQ(cmd.Publish(atom, R"({"base":"D1","rove":"R1","time":"t"})"), 1);
  EXPECT_TRUE(AwaitTrueWithin(20s, [&] {
    auto lines = capture.log().lines();
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].message.find(atom) != std::string::npos) return true;
    }
    return false;
  }));
  PutConfig(std::string(kBaseLineStateId), testing::kBaseLineThresholds);
  EXPECT_EQ(cmd.Publish(atom, R"({"base":"D1","rove":"R1","time":"t"})"), 1);
  // The count is exactly 1, so neither of the two dropped messages for this line left a row.
  EXPECT_TRUE(CellBecomes("SELECT COUNT(*) FROM base_line_history WHERE flineid='D1-R1'", "1"));
  EXPECT_FALSE(atmoCache().Load("D1-R1").first.empty());
}

// Members past their columns are refused whole, with a warning that names
// the channel and the line id and stays short whatever their size.
TEST_F(BaselineIntakeTest, OversizedMembersAreRefusedWithAShortWarning) {
  // Usable thresholds have to be stored first; without them the messages would be dropped for lack
  // of a grading and never reach the width check. No Redis is involved, as storage_atmo is called
  // directly.
  PutConfig(std::string(kBaseLineStateId), testing::kBaseLineThresholds);
  Exec("DELETE FROM base_line_history WHERE flineid IN ('Z1-Z2','Z1-Z3')");
  testing::LogCapture capture;
  const std::string mib(1 << 20, '9');
  std::string ones = "1";
  while (ones.size() < (1 << 20)) ones += ",1";
  struct Case {
    std::string message;
    std::string lineid;  // "" when the line id itself is too long
  };
  // One message for each kind of excess: a plain text member, the satellites list, and a base so
  // long that the line id is already too wide. The members are 1,048,576 characters or more.
  for (const Case& c : std::vector<Case>{
           {R"({"base":"Z1","rove":"Z2","time":"t","sigma":")" + mib + R"("})", "Z1-Z2"},
           {R"({"base":"Z1","rove":"Z2","time":"t","satellites":"[)" + ones + R"(]"})", "Z1-Z2"},
           {R"({"base":")" + mib + R"(","rove":"Z2","time":"t"})", ""},
       }) {
    auto [message, err] = NewSVFromBuf(c.message);
    ASSERT_FALSE(err);
    const size_t before = capture.log().lines().size();
    storage_atmo("P9", message, "atom_big_P9");
    auto lines = capture.log().lines();
    std::string warning;
    int refusals = 0;
    for (size_t i = before; i < lines.size(); ++i) {
      // This text says that a column width was exceeded; it sorts the refusals from other log
      // lines.
      if (lines[i].message.find("超出列宽") == std::string::npos) continue;
      warning = lines[i].message;
      ++refusals;
    }
    EXPECT_EQ(refusals, 1);
    EXPECT_NE(warning.find("atom_big_P9"), std::string::npos) << warning;
    EXPECT_NE(warning.find("超出列宽"), std::string::npos) << warning;
    if (!c.lineid.empty()) {
      EXPECT_NE(warning.find(c.lineid), std::string::npos) << warning;
    }
    // The warning must not quote the member, which is over a million characters long.
    EXPECT_LT(warning.size(), 400u);
  }
  EXPECT_FALSE(atmoCache().Load("Z1-Z2").second);
  // A list naming a line too long for its column is refused before it
  // becomes the newest list.
  std::optional<SuperValue> newest = NewestBsLines();
  // The element that fits comes first, so the test would notice if the list were taken up to the
  // point of the excess.
  auto [list, list_err] =
      NewSVFromBuf(R"({"bslines":[{"base":"Z1","rove":"Z3"},{"base":")" + mib + R"(","rove":"x"}]})");
  ASSERT_FALSE(list_err);
  storage_bsline("P9", list, "line_big_P9");
  EXPECT_NE(capture.log().Find("line_big_P9").message.find("超出列宽"), std::string::npos);
  EXPECT_LT(capture.log().Find("line_big_P9").message.size(), 400u);
  // Whether a newest list exists at all depends on the tests that ran before, so the state from
  // before the call is compared, not a fixed value.
  EXPECT_EQ(NewestBsLines().has_value(), newest.has_value());
  if (newest) {
    EXPECT_EQ(NewestBsLines()->ToString(), newest->ToString());
  }
  // A message that fits is taken; the refused ones left no row.
  auto [fits, fits_err] = NewSVFromBuf(R"({"base":"Z1","rove":"Z3","time":"t","sigma":"0.5"})");
  ASSERT_FALSE(fits_err);
  storage_atmo("P9", fits, "atom_big_P9");
  EXPECT_TRUE(CellBecomes("SELECT COUNT(*) FROM base_line_history WHERE flineid='Z1-Z3'", "1"));
  // Read after the row of the later message has arrived, not straight after the refusals, when a
  // queued insert could still have been waiting.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM base_line_history WHERE flineid='Z1-Z2'"), "0");
  EXPECT_FALSE(atmoCache().Load("Z1-Z3").first.empty());
}

TEST_F(BaselineIntakeTest, RecAtmosphereWritesSevenValuesOfAKnownLine) {
  Exec("DELETE FROM base_line WHERE flineid='A1-R1'");
  // The route updates existing lines, so the row is put in by hand. Its satellites value 9 shows
  // below whether an update touched that column.
  Exec("INSERT INTO base_line (flineid, fprojectid, fbase, frove, fsatellites) VALUES ('A1-R1','P1','A1','R1','9')");
  const std::string route(kRecAtmosphereRoute);
  // Base and rove are both given and "status" is missing; the request is refused with this text
  // all the same.
  EXPECT_EQ(Serve(route, R"({"base":"A1","rove":"R1","time":"t"})").body,
            FailureReply("接收大气信息接口调用异常,base或rove参数为空!"));
  // An unknown line is not treated as a failure: the code is 0 and a message explains it.
  EXPECT_EQ(Serve(route, R"({"base":"A1","rove":"R9","status":"s","time":"t"})").body,
            JsonAscii(R"({"code":0,"msg":"未查询到此基线！"})"));
  // Satellites text that cannot be read as JSON gives an empty body instead of a failure reply.
  EXPECT_EQ(Serve(route, R"({"base":"A1","rove":"R1","status":"s","time":"t","satellites":"x y"})").body, "");

  EXPECT_EQ(Serve(route + "?projectid=P7",
                  R"({"base":"A1","rove":"R1","satellites":null,"status":{"C":"good"},"time":"2024/01/02"})")
                .body,
            R"({"code":0})");
  // A null satellites member leaves the 9 in place, the project comes from the query, and the time
  // keeps its slashes, unlike in the history records.
  EXPECT_EQ(Cell("SELECT CONCAT(fprojectid,'|',fsatellites,'|',ftime) FROM base_line WHERE flineid='A1-R1'"),
            "P7|9|2024/01/02");
  EXPECT_EQ(Cell("SELECT fstatus FROM base_line WHERE flineid='A1-R1'"), "{\r\n  \"C\":\"good\"\r\n}");
  EXPECT_EQ(Serve(route, R"({"projectid":"P8","base":"A1","rove":"R1","status":"s","time":"t"})").body,
            R"({"code":0})");
  // Here the satellites member is absent, not null, and the column is emptied. The project in the
  // body replaces P7.
  EXPECT_EQ(Cell("SELECT CONCAT(fprojectid,'|',fsatellites,'|',fstatus) FROM base_line WHERE flineid='A1-R1'"),
            "P8||s");
  // This route writes the table alone; the atmosphere cache gets no entry for the line.
  EXPECT_FALSE(atmoCache().Load("A1-R1").second);
}

}  // namespace
}  // namespace gnss
