#include "station/station_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "data/data_source.h"
#include "data/super_value.h"
#include "foundation/time_helpers.h"
#include "station/scheduled_jobs.h"
#include "station/station_fixture.h"
#include "support/log_capture.h"
#include "support/test_sync.h"
#include "web/db_write_queues.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTrueWithin;
using testing::FailureReply;
using testing::HttpReply;

SuperValue Parse(const std::string& text) {
  auto [value, err] = NewSVFromBuf(text);
  EXPECT_FALSE(err) << text;
  return value;
}

// The cached record of a station, parsed; an empty object when none is cached.
SuperValue Cached(const std::string& id) {
  auto [text, found] = siteMsgCache().Load(id);
  if (!found) return NewSVObject();
  return Parse(text);
}

TEST(SiteMsgRecordTest, MembersReadAsTheStreamServicesSendThem) {
  struct Case {
    std::string message;
    std::string recv_t;
    int64_t delay;
  };
  const std::vector<Case> cases = {
      {R"({"recv-delaysecs":4,"recv-t":"2021/05/06 12:00:00"})", "2021-05-06 12:00:00", 4},
      {R"({"recv-delaysecs":"4","recv-t":"2021-05-06 12:00:00"})", "2021-05-06 12:00:00", 4},
      // A fractional text is no whole number; a fractional number is cut.
      {R"({"recv-delaysecs":"4.5"})", "0001-01-01 00:00:00", 0},
      {R"({"recv-delaysecs":4.9,"recv-t":"20210506120000"})", "2021-05-06 12:00:00", 4},
      {R"({"recv-delaysecs":true,"recv-t":"not a time"})", "0001-01-01 00:00:00", 0},
      {R"({"recv-t":1620273600})", DateTimeString(Time::FromUnix(1620273600, 0, Zone::Local())), 0},
      {R"({"recv-delaysecs":{"n":5}})", "0001-01-01 00:00:00", 0},
      // A message that is no object.
      {R"([17])", "0001-01-01 00:00:00", 0},
  };
  for (const Case& c : cases) {
    SuperValue message = Parse(c.message);
    if (message.IsArray()) message = *message.ValueByIndex(0);
    SuperValue record = SiteMsgRecord(message, "CFG");
    EXPECT_EQ(record.StringByName("recv_t", "?"), c.recv_t) << c.message;
    EXPECT_EQ(record.AsInt64("recv_delaysecs", -1), c.delay) << c.message;
    EXPECT_EQ(record.StringByName("projectid", "?"), "CFG") << c.message;
  }

  // The eight members in their order; numbers and objects as their texts
  // (objects in the message form, as every stored JSON text).
  SuperValue full = SiteMsgRecord(
      Parse(R"({"snr":{"G01":42},"sat":[1,2],"delaysecs":1.5,"rtcm-t":"t","id":"M1","recv-delaysecs":9})"), "");
  std::vector<std::string> names;
  full.Range([&](std::string_view key, SuperValue&) {
    names.emplace_back(key);
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"id", "delaysecs", "rtcm_t", "sat", "recv_t", "recv_delaysecs", "snr",
                                             "projectid"}));
  EXPECT_EQ(full.StringByName("delaysecs", ""), "1.5");
  EXPECT_EQ(full.StringByName("sat", ""), "[\r\n  1,\r\n  2\r\n]");
  EXPECT_EQ(full.StringByName("snr", ""), "{\r\n  \"G01\":42\r\n}");
  EXPECT_EQ(full.StringByName("rtcm_t", ""), "t");
}

TEST(SiteMsgRecordTest, HistoryInsertWritesTextsAsLiteralsAndTheDelayAsANumber) {
  SuperValue record = SiteMsgRecord(Parse(R"({"id":"M'1","snr":"a\\b","recv-delaysecs":7})"), "P");
  const std::string sql = SiteMsgHistoryInsert(record);
  EXPECT_EQ(sql.rfind("INSERT INTO caster_site_msg_history", 0), 0u) << sql;
  EXPECT_NE(sql.find("7"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("'7'"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("M'1"), std::string::npos) << "a quote must be escaped: " << sql;
}

class BatchRecDataTest : public testing::StationServerTest {
 protected:
  static HttpReply Send(const std::string& body) { return Serve(std::string(kBatchRecDataRoute), body); }
  // Runs what the request queued (a worker of a started queue may take it
  // first) and waits until the queue holds nothing more.
  static bool HistoryWritten() {
    zevirivDbQueue().DrainPass();
    return AwaitTrueWithin(30s, [] { return zevirivDbQueue().Pending() == 0; });
  }
  // Station records for the mount points (only stations are cached).
  static void Stations(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      Exec("DELETE FROM caster_ntripsvr WHERE FMountPoint='" + id + "'");
      Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint) VALUES ('F-" + id + "', '" + id + "')");
    }
  }
  static size_t CacheSize() {
    size_t n = 0;
    siteMsgCache().Range([&](const std::string&, const std::string&) {
      ++n;
      return true;
    });
    return n;
  }
};

TEST(ParseSiteMsgListTest, AnyJsonValueReadsAndOnlyListsHoldMessages) {
  struct Case {
    const char* text;
    bool json;
    int64_t messages;
  };
  for (const Case& c : std::vector<Case>{{R"([{"id":"a"},{"id":"b"}])", true, 2},
                                         {R"({"x":{"id":"a"}})", true, 1},
                                         {"5", true, 0},
                                         {"-1.5e3", true, 0},
                                         {"true", true, 0},
                                         {R"("text")", true, 0},
                                         {"null", true, 0},
                                         {"", false, 0},
                                         {"[{", false, 0},
                                         {"5x", false, 0}}) {
    auto [list, err] = ParseSiteMsgList(c.text, json::ReadLimits{});
    EXPECT_EQ(!err, c.json) << c.text;
    if (err) continue;
    int64_t n = 0;
    if (list.IsArray() || list.IsObject()) {
      n = list.Range([](std::string_view, SuperValue&) { return true; });
    }
    EXPECT_EQ(n, c.messages) << c.text;
  }
}

TEST(RefusedSiteIdsTest, CountedAndWrittenOnceAnInterval) {
  testing::LogCapture capture;
  RefusedSiteIds refused(kMinute);
  const Time t0 = Time::FromUnix(1700000000);
  EXPECT_FALSE(refused.Note(0, "none", t0));
  EXPECT_TRUE(refused.Note(3, "X1", t0));  // the first line at once
  EXPECT_FALSE(refused.Note(5, "X2", t0.Add(30 * kSecond)));
  EXPECT_FALSE(refused.Note(2, "X3", t0.Add(59 * kSecond)));
  EXPECT_TRUE(refused.Note(1, "X4", t0.Add(kMinute)));
  EXPECT_FALSE(refused.Note(1, std::string(1000, 'L'), t0.Add(kMinute + kSecond)));
  EXPECT_TRUE(refused.Note(1, "X5", t0.Add(3 * kMinute)));
  std::vector<std::string> lines;
  for (const auto& line : capture.log().lines()) {
    if (line.message.find("未缓存") != std::string::npos) lines.push_back(line.message);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("3条(如X1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("8条(如X2)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("2条(如LLLL"), std::string::npos) << lines[2];
  EXPECT_LT(lines[2].size(), 300u) << "the example is cut";
}

TEST(MountPointKeyTest, AsTheKeyColumnsCompare) {
  EXPECT_EQ(MountPointKey("MP01"), MountPointKey("mp01"));
  EXPECT_EQ(MountPointKey("MP01  "), MountPointKey("MP01"));
  EXPECT_NE(MountPointKey(" MP01"), MountPointKey("MP01"));
  EXPECT_NE(MountPointKey("MP01"), MountPointKey("MP02"));
}

// Ids that name no station are refused by the thousand: the cache, and so
// the write-back's work, stay as they were, and one line counts them.
TEST_F(BatchRecDataTest, UnknownIdsLeaveTheCacheAndTheWriteBackAlone) {
  Stations({"BR4-S"});
  const size_t after = CacheSize() + (siteMsgCache().Load("BR4-S").second ? 0 : 1);
  testing::LogCapture capture;
  std::string list = "[";
  for (int i = 0; i < 10000; ++i) {
    list += R"({"id":"BR4-U)" + std::to_string(i) + R"(","recv-delaysecs":1,"snr":"s"},)";
  }
  list += R"({"id":"BR4-S","recv-delaysecs":1,"snr":"station"}])";
  EXPECT_EQ(Send(R"({"configid":"C4","list":)" + list + "}").body, R"({"code":0})");
  EXPECT_EQ(CacheSize(), after);
  EXPECT_EQ(Cached("BR4-S").StringByName("snr", ""), "station");
  EXPECT_FALSE(siteMsgCache().Load("BR4-U0").second);
  EXPECT_FALSE(siteMsgCache().Load("BR4-U9999").second);
  int lines = 0;
  for (const auto& line : capture.log().lines()) lines += line.message.find("未缓存") != std::string::npos ? 1 : 0;
  EXPECT_LE(lines, 1) << "refusals are counted, not logged one by one";
  // A second batch of them changes nothing either.
  EXPECT_EQ(Send(R"({"list":)" + list + "}").body, R"({"code":0})");
  EXPECT_EQ(CacheSize(), after);
}

// However a stream service spells a station's id, its messages share the
// one entry under the station's own mount point, and the write-back keeps
// one row under that id. A spelling the key columns do not fold (an
// accent) names no station here.
TEST_F(BatchRecDataTest, SpellingsOfAStationShareItsOwnEntryAndRow) {
  const std::string own = "BR5-Sta1";
  Exec("DELETE FROM caster_site_msg WHERE id='" + own + "'");
  Exec("DELETE FROM caster_ntripsvr_monitor WHERE fmountpoint='" + own + "'");
  // The process's entry of the station too, which an earlier run made.
  (void)siteMsgCache().Remove(own);
  Stations({own});
  const std::vector<std::string> spellings = {"BR5-STA1", "br5-sta1", "BR5-Sta1 ", "BR5-Stá1"};
  const size_t before = CacheSize();
  std::string list = "[";
  for (size_t i = 0; i < spellings.size(); ++i) {
    list += R"({"id":")" + spellings[i] + R"(","recv-delaysecs":1,"snr":"s)" + std::to_string(i) + R"("},)";
  }
  list.back() = ']';
  EXPECT_EQ(Send(R"({"configid":"C5","list":)" + list + "}").body, R"({"code":0})");
  EXPECT_EQ(CacheSize(), before + 1);
  for (const std::string& spelling : spellings) EXPECT_FALSE(siteMsgCache().Load(spelling).second) << spelling;
  SuperValue entry = Cached(own);
  EXPECT_EQ(entry.StringByName("id", ""), own);
  EXPECT_EQ(entry.StringByName("snr", ""), "s2");

  // Written back twice: one row of each table, under the station's id. The
  // job writes every entry of the process's cache, more than one pass holds.
  for (int run = 0; run < 2; ++run) {
    flushCachesJob();
    ASSERT_TRUE(AwaitTrueWithin(30s, [] {
      zevirivDbQueue().DrainPass();
      return zevirivDbQueue().Pending() == 0;
    }));
  }
  EXPECT_EQ(Cell("SELECT GROUP_CONCAT(CONCAT(id, '|', snr)) FROM caster_site_msg WHERE id LIKE 'BR5-%'"), own + "|s2");
  EXPECT_EQ(Cell("SELECT GROUP_CONCAT(CONCAT(fmountpoint, '|', fvalue)) FROM caster_ntripsvr_monitor "
                 "WHERE fmountpoint LIKE 'BR5-%'"),
            own + "|s2");
}

TEST_F(BatchRecDataTest, LateMessagesBecomeHistoryAndMessagesWithSnrTheLatest) {
  Exec("DELETE FROM caster_site_msg_history WHERE id LIKE 'BR1-%'");
  Stations({"BR1-A", "BR1-B", "BR1-C", "BR1-D"});
  const std::string list = R"([)"
                           R"({"id":"BR1-A","delaysecs":"0.2","rtcm-t":"r1","sat":"12","recv-t":"2021/05/06 12:00:00",)"
                           R"("recv-delaysecs":4,"snr":"first"},)"
                           R"({"id":"BR1-B","recv-t":"2021/05/06 12:00:01","recv-delaysecs":3,"snr":"b-only"},)"
                           R"({"id":"BR1-A","recv-delaysecs":"4.5","snr":"second"},)"
                           R"({"id":"BR1-C","recv-delaysecs":"5"},)"
                           R"({"id":"BR1-D","recv-delaysecs":2,"snr":""})"
                           R"(])";
  HttpReply reply = Send(R"({"configid":"CFG7","list":)" + list + "}");
  EXPECT_EQ(reply.body, R"({"code":0})");
  ASSERT_TRUE(HistoryWritten());

  // Delays 4 and the text "5" are late; 3, the text "4.5" and 2 are not.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_site_msg_history WHERE id LIKE 'BR1-%'"), "2");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|',id,delaysecs,rtcm_t,sat,recv_t,recv_delaysecs,snr,projectid) "
                 "FROM caster_site_msg_history WHERE id='BR1-A'"),
            "BR1-A|0.2|r1|12|2021-05-06 12:00:00|4|first|CFG7");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|',recv_t,recv_delaysecs,snr) FROM caster_site_msg_history WHERE id='BR1-C'"),
            "0001-01-01 00:00:00|5|");

  // The second message of BR1-A replaced the first; a delay of 3 with "snr"
  // still updates the cache; no "snr" or an empty one leaves it alone.
  SuperValue a = Cached("BR1-A");
  EXPECT_EQ(a.StringByName("snr", ""), "second");
  EXPECT_EQ(a.StringByName("projectid", ""), "CFG7");
  EXPECT_EQ(a.StringByName("recv_t", ""), "0001-01-01 00:00:00");
  EXPECT_EQ(Cached("BR1-B").StringByName("recv_t", ""), "2021-05-06 12:00:01");
  EXPECT_TRUE(Cached("BR1-B").ValueByName("recv_delaysecs")->node()->kind == json::Kind::kInt);
  EXPECT_FALSE(siteMsgCache().Load("BR1-C").second);
  EXPECT_FALSE(siteMsgCache().Load("BR1-D").second);
}

TEST_F(BatchRecDataTest, ListAsTextOrObjectAndParametersFromTheQuery) {
  Exec("DELETE FROM caster_site_msg_history WHERE id LIKE 'BR2-%'");
  Stations({"BR2-A", "BR2-B"});
  // A text holding the list, without configid: an empty project.
  EXPECT_EQ(Send(R"({"list":"[{\"id\":\"BR2-A\",\"recv-delaysecs\":8,\"snr\":\"s\"}]"})").body, R"({"code":0})");
  // An object gives its member values; configid from the URL query.
  EXPECT_EQ(Serve(std::string(kBatchRecDataRoute) + "?configid=Q1",
                  R"({"list":{"x":{"id":"BR2-B","recv-delaysecs":9,"snr":"t"}}})")
                .body,
            R"({"code":0})");
  // A list that is a lone value has no messages.
  EXPECT_EQ(Send(R"({"list":true})").body, R"({"code":0})");
  for (const char* scalar : {R"({"list":5})", R"({"list":-1.5})", R"({"list":"7"})"}) {
    EXPECT_EQ(Send(scalar).body, R"({"code":0})") << scalar;
  }
  ASSERT_TRUE(HistoryWritten());
  EXPECT_EQ(Cell("SELECT CONCAT(id,'|',projectid) FROM caster_site_msg_history WHERE id='BR2-A'"), "BR2-A|");
  EXPECT_EQ(Cell("SELECT CONCAT(id,'|',projectid) FROM caster_site_msg_history WHERE id='BR2-B'"), "BR2-B|Q1");
  EXPECT_EQ(Cached("BR2-A").StringByName("projectid", "?"), "");
  EXPECT_EQ(Cached("BR2-B").StringByName("projectid", "?"), "Q1");
}

// Through the server: what the caller reads of an unanswered request.
TEST_F(BatchRecDataTest, AListThatIsNoJsonGetsNoReply) {
  testing::LogCapture capture;
  const std::vector<std::string> bodies = {R"({"list":"[{\"id\":"})", R"({"configid":"C"})", R"({"list":""})"};
  for (const std::string& body : bodies) {
    HttpReply reply = Post(std::string(kBatchRecDataRoute), body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, "") << body;
  }
  EXPECT_NE(capture.log().Find("登录json语句解析失败:").message, "");
}

TEST_F(BatchRecDataTest, WithoutADatabaseNothingIsTakenIn) {
  testing::LogCapture capture;
  const std::string connstring = GetConnString("host");
  ASSERT_NE(connstring, "");
  // "host" comes back on every way out of the test.
  struct Restore {
    std::string connstring;
    ~Restore() { (void)ConfigDatasourceAll("host", connstring, "mysql", "", "", ""); }
  } restore{connstring};
  ASSERT_TRUE(RemoveDatasource("host"));
  const int64_t queued = zevirivDbQueue().Pending();
  HttpReply reply = Send(R"({"list":[{"id":"BR3-A","recv-delaysecs":9,"snr":"s"}]})");
  EXPECT_EQ(reply.body, FailureReply("准备数据库时出现了异常!"));
  EXPECT_EQ(zevirivDbQueue().Pending(), queued);
  EXPECT_FALSE(siteMsgCache().Load("BR3-A").second);
  EXPECT_EQ(capture.log().Find("重载数据库配置时出现了异常：").type, "DB");
}

}  // namespace
}  // namespace gnss
