#include "station/scheduled_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "accounts/session_reports.h"
#include "data/dao_helper.h"
#include "data/data_source.h"
#include "foundation/cron.h"
#include "foundation/json_escape.h"
#include "foundation/time_helpers.h"
#include "station/atmosphere_records.h"
#include "station/baseline_intake.h"
#include "station/config_records.h"
#include "station/station_fixture.h"
#include "station/station_stats.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/mysql_fixture.h"
#include "support/test_sync.h"
#include "web/db_write_queues.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTrueWithin;

Time Local(int y, int mo, int d, int h, int mi, int s) {
  return Time::FromCivil(y, mo, d, h, mi, s, 0, Zone::Local());
}

// The process's two schedules: the nightly cleaning at 03:00:00 only, the
// write-back at second 0 of every minute.
TEST(ScheduleTest, CleaningAtThreeWriteBackEveryMinute) {
  auto [clean, clean_err] = CronSchedule::Parse(kCleanSessionsSchedule);
  auto [flush, flush_err] = CronSchedule::Parse(kFlushCachesSchedule);
  ASSERT_FALSE(clean_err);
  ASSERT_FALSE(flush_err);
  struct Case {
    Time after;
    const char* clean;
    const char* flush;
  };
  for (const Case& c : std::vector<Case>{
           {Local(2026, 12, 16, 2, 59, 59), "2026-12-16 03:00:00", "2026-12-16 03:00:00"},
           {Local(2026, 12, 16, 3, 0, 0), "2026-12-17 03:00:00", "2026-12-16 03:01:00"},
           {Local(2026, 12, 16, 15, 4, 30), "2026-12-17 03:00:00", "2026-12-16 15:05:00"},
           {Local(2026, 12, 31, 23, 59, 59), "2027-01-01 03:00:00", "2027-01-01 00:00:00"},
       }) {
    EXPECT_EQ(DateTimeString(clean.Next(c.after, Zone::Local())), c.clean) << DateTimeString(c.after);
    EXPECT_EQ(DateTimeString(flush.Next(c.after, Zone::Local())), c.flush) << DateTimeString(c.after);
  }
}

// ---- the nightly cleaning of the session tables ----

// Sessions by login and last report (SQL expressions on the server's date)
// and bytes sent: the deletions keep everything that logged in since the
// start of the previous day.
struct Session {
  const char* id;
  const char* login;
  const char* last;
  const char* bytes;
  bool cleaned;
};

const std::vector<Session> kSessions = {
    // Two days old and sent 50 bytes.
    {"old-small", "CURDATE() - INTERVAL 2 DAY + INTERVAL 10 HOUR", "CURDATE() - INTERVAL 2 DAY + INTERVAL 11 HOUR",
     "50", true},
    // 20 seconds long: 110020 less 110000.
    {"old-short", "CURDATE() - INTERVAL 2 DAY + INTERVAL '11:00:00' HOUR_SECOND",
     "CURDATE() - INTERVAL 2 DAY + INTERVAL '11:00:20' HOUR_SECOND", "5000", true},
    // 40 seconds long, but the server's difference is 100110 less 100030, 80.
    {"old-80", "CURDATE() - INTERVAL 2 DAY + INTERVAL '10:00:30' HOUR_SECOND",
     "CURDATE() - INTERVAL 2 DAY + INTERVAL '10:01:10' HOUR_SECOND", "5000", false},
    // Logged in yesterday at 23:59: goes only the night after.
    {"yesterday-2359", "CURDATE() - INTERVAL 1 DAY + INTERVAL '23:59:00' HOUR_SECOND",
     "CURDATE() - INTERVAL 1 DAY + INTERVAL '23:59:10' HOUR_SECOND", "50", false},
    // The limit itself is kept, the second before it is not.
    {"at-limit", "CURDATE() - INTERVAL 1 DAY", "CURDATE() - INTERVAL 1 DAY", "0", false},
    {"before-limit", "CURDATE() - INTERVAL 1 DAY - INTERVAL 1 SECOND", "CURDATE() - INTERVAL 1 DAY", "0", true},
    // 100 bytes is enough; a session still without a last report stays.
    {"old-100", "CURDATE() - INTERVAL 3 DAY + INTERVAL 8 HOUR", "CURDATE() - INTERVAL 3 DAY + INTERVAL 9 HOUR", "100",
     false},
    {"old-no-last", "CURDATE() - INTERVAL 3 DAY", "NULL", "5000", false},
};

std::string WithTable(std::string_view tmpl, const std::string& table) {
  std::string sql(tmpl);
  sql.replace(sql.find("$rep_table$"), 11, table);
  return sql;
}

class SessionCleaningTest : public testing::MysqlTest {
 protected:
  SessionCleaningTest() : MysqlTest(testing::TestConnection::kOpen) {}
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ConfigDatasourceAll("gnss", testing::MysqlConnString(database_), "mysql", "", "", ""));
    month_ = SessionTableName(Time::Now());
  }
  void TearDown() override {
    RemoveDatasource("gnss");
    MysqlTest::TearDown();
  }

  // The table from the session intake's own template, holding kSessions.
  void MakeTable(const std::string& table, std::string_view tmpl) {
    MustExec(*conn_, WithTable(tmpl, table));
    for (const Session& s : kSessions) {
      MustExec(*conn_, std::string("INSERT INTO `") + table +
                           "` (FSessionID, FUserID, FLoginTime, FLastTime, FSendBytes) VALUES ('" + s.id + "', 'u1', " +
                           s.login + ", " + s.last + ", '" + s.bytes + "')");
    }
  }
  // The sessions left in the table, in kSessions order.
  std::string Left(const std::string& table) {
    std::string left;
    for (const Session& s : kSessions) {
      auto [v, err] = conn_->GetFirstVal("SELECT COUNT(*) FROM `" + table + "` WHERE FSessionID=?", {s.id});
      EXPECT_FALSE(err) << err.message();
      if (v && v->AsString("") == "1") left.append(left.empty() ? "" : " ").append(s.id);
    }
    return left;
  }
  static std::string Kept() {
    std::string kept;
    for (const Session& s : kSessions) {
      if (!s.cleaned) kept.append(kept.empty() ? "" : " ").append(s.id);
    }
    return kept;
  }
  static std::string All() {
    std::string all;
    for (const Session& s : kSessions) all.append(all.empty() ? "" : " ").append(s.id);
    return all;
  }

  std::string month_;
};

// The monthly table and its shards in order, each printed before it is
// cleaned; the first shard that does not exist ends the night's run, and
// the shards after it keep their short sessions.
TEST_F(SessionCleaningTest, MonthAndShardsCleanedInOrderUntilAMissingShard) {
  struct Case {
    int missing;  // the shard without a table, -1 for none
  };
  for (const Case& c : std::vector<Case>{{-1}, {5}, {0}}) {
    SCOPED_TRACE("missing shard " + std::to_string(c.missing));
    MustExec(*conn_, "DROP TABLE IF EXISTS `" + month_ + "`");
    MakeTable(month_, kMonthlySessionTableTemplate);
    for (int shard = 0; shard < kSessionShards; ++shard) {
      const std::string table = SessionShardName(month_, shard);
      MustExec(*conn_, "DROP TABLE IF EXISTS `" + table + "`");
      if (shard != c.missing) MakeTable(table, kSessionShardTableTemplate);
    }

    testing::LogCapture log;
    testing::CapturedFd out(1);
    cleanSessionsJob();
    out.Restore();

    std::string printed;
    const int last_printed = c.missing < 0 ? kSessionShards - 1 : c.missing;
    for (int shard = 0; shard <= last_printed; ++shard) printed += SessionShardName(month_, shard) + "\n";
    EXPECT_EQ(out.Text(), printed);
    EXPECT_EQ(Left(month_), Kept());
    for (int shard = 0; shard < kSessionShards; ++shard) {
      if (shard == c.missing) continue;
      EXPECT_EQ(Left(SessionShardName(month_, shard)), c.missing < 0 || shard < c.missing ? Kept() : All())
          << "shard " << shard;
    }
    // The job logs as "DB"; the plug-ins earlier cases left log as themselves.
    auto lines = log.log().LinesOfType("DB");
    if (c.missing < 0) {
      EXPECT_TRUE(lines.empty()) << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].type, "DB");
      EXPECT_EQ(lines[0].message.rfind("清理垃圾session数据时出现了异常：", 0), 0u) << lines[0].message;
      EXPECT_NE(lines[0].message.find(SessionShardName(month_, c.missing)), std::string::npos) << lines[0].message;
    }
  }
}

// Without the month's table (no report since the month began) nothing is
// cleaned, not even the shards; past months are never touched.
TEST_F(SessionCleaningTest, MissingMonthlyTableCleansNoShard) {
  const Time now = Time::Now();
  const CivilTime c = now.Civil();
  const std::string past = SessionTableName(c.month == 1 ? c.year - 1 : c.year, c.month == 1 ? 12 : c.month - 1);
  MakeTable(past, kMonthlySessionTableTemplate);
  MakeTable(SessionShardName(month_, 0), kSessionShardTableTemplate);

  testing::LogCapture log;
  testing::CapturedFd out(1);
  cleanSessionsJob();
  out.Restore();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(Left(past), All());
  EXPECT_EQ(Left(SessionShardName(month_, 0)), All());
  auto lines = log.log().LinesOfType("DB");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find(month_), std::string::npos) << lines[0].message;
}

// A data source that is not registered, and one whose database is gone,
// fail the preparation: the run ends at once with one warning.
TEST_F(SessionCleaningTest, UnreachableDatabaseEndsTheRun) {
  for (bool registered : {false, true}) {
    RemoveDatasource("gnss");
    if (registered) {
      ASSERT_TRUE(ConfigDatasourceAll("gnss", testing::MysqlConnString(database_ + "_none"), "mysql", "", "", ""));
    }
    testing::LogCapture log;
    testing::CapturedFd out(1);
    cleanSessionsJob();
    out.Restore();
    EXPECT_EQ(out.Text(), "") << registered;
    auto lines = log.log().LinesOfType("DB");
    ASSERT_EQ(lines.size(), 1u) << registered;
    EXPECT_EQ(lines[0].type, "DB");
    EXPECT_EQ(lines[0].message.rfind("重载数据库配置时出现了异常：", 0), 0u) << lines[0].message;
    if (registered) {
      EXPECT_NE(lines[0].message.find(database_ + "_none"), std::string::npos) << lines[0].message;
    }
  }
}

// ---- the per-minute write-back of the caches ----

class CacheFlushTest : public testing::StationServerTest {
 protected:
  // Runs what the job queued, as the queue's workers would.
  static void RunQueued(SqlTextQueue& queue) {
    EXPECT_TRUE(AwaitTrueWithin(30s,
                                [&] {
                                  queue.DrainPass();
                                  return queue.Pending() == 0;
                                }))
        << queue.name() << ": " << queue.Pending() << " texts left";
  }
  // The job's standard output.
  static std::string Flush() {
    testing::CapturedFd out(1);
    flushCachesJob();
    out.Restore();
    RunQueued(zevirivDbQueue());
    RunQueued(mainDbQueue());
    return out.Text();
  }
  // A cache entry as the intake stores it.
  static std::string SiteMessage(const std::string& id, const std::string& recv_t, const std::string& snr) {
    SuperValue m = NewSVObject();
    m.SetKeyValues("id", id, "delaysecs", "1.5", "rtcm_t", "2021-05-06 11:59:59", "sat", "G12C9", "recv_t", recv_t,
                   "recv_delaysecs", int64_t{4}, "snr", snr, "projectid", "P01");
    return m.ToString();
  }
};

// A station first written inserts its message and monitor row; later runs
// update both, draw a new monitor fid every time, and stamp the station.
TEST_F(CacheFlushTest, SiteMessageMonitorRowAndStationStamp) {
  Exec("DELETE FROM caster_site_msg WHERE id='FS1'");
  Exec("DELETE FROM caster_ntripsvr_monitor WHERE fmountpoint='FS1'");
  Exec("DELETE FROM caster_ntripsvr WHERE FMountPoint='FS1'");
  Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint, FLastUptime) VALUES ('F-FS1', 'FS1', '2020-01-01 00:00:00')");
  const std::string snr = "G:45,\"42\"\\C:北斗\t38";
  siteMsgCache().Store("FS1", SiteMessage("FS1", "2021-05-06 12:00:00", snr));

  std::string out = Flush();
  EXPECT_NE(out.find("新增站点信息成功!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("更新站点信息成功!\n"), std::string::npos) << out;
  EXPECT_LT(out.find("新增站点信息成功!\n"), out.find("更新站点信息成功!\n")) << out;
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', id, delaysecs, rtcm_t, sat, recv_t, recv_delaysecs, snr, projectid) "
                 "FROM caster_site_msg WHERE id='FS1'"),
            "FS1|1.5|2021-05-06 11:59:59|G12C9|2021-05-06 12:00:00|4|" + snr + "|P01");
  const std::string monitor = "FROM caster_ntripsvr_monitor WHERE fmountpoint='FS1' AND ftype='snr'";
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', fsiteid, fnavisys, flastuptime) " + monitor), "F-FS1|255|2021-05-06 12:00:00");
  EXPECT_EQ(Cell("SELECT fvalue " + monitor), R"(G:45,\"42\"\\C:\u5317\u6597\t38)");
  EXPECT_EQ(Cell("SELECT fvalue " + monitor), EscapeJsonStr(snr));
  const std::string first_fid = Cell("SELECT fid " + monitor);
  EXPECT_EQ(first_fid.size(), 24u);
  EXPECT_EQ(first_fid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first_fid;
  EXPECT_EQ(Cell("SELECT FLastUptime FROM caster_ntripsvr WHERE FMountPoint='FS1'"), "2021-05-06 12:00:00");

  // A later message replaces the entry: both rows are updated in place.
  siteMsgCache().Store("FS1", SiteMessage("FS1", "2021-05-06 12:01:00", "G:40"));
  out = Flush();
  EXPECT_EQ(out.find("新增站点信息成功!"), std::string::npos) << out;
  EXPECT_NE(out.find("更新站点信息成功!\n"), std::string::npos) << out;
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', COUNT(*), MAX(recv_t), MAX(snr)) FROM caster_site_msg WHERE id='FS1'"),
            "1|2021-05-06 12:01:00|G:40");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', COUNT(*), MAX(fvalue), MAX(flastuptime)) " + monitor),
            "1|G:40|2021-05-06 12:01:00");
  EXPECT_EQ(Cell("SELECT FLastUptime FROM caster_ntripsvr WHERE FMountPoint='FS1'"), "2021-05-06 12:01:00");

  // A station that stopped reporting is written again with its old values;
  // only the monitor row's fid changes.
  const std::string second_fid = Cell("SELECT fid " + monitor);
  EXPECT_NE(second_fid, first_fid);
  (void)Flush();
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', recv_t, snr) FROM caster_site_msg WHERE id='FS1'"), "2021-05-06 12:01:00|G:40");
  EXPECT_NE(Cell("SELECT fid " + monitor), second_fid);
  EXPECT_EQ(Cell("SELECT FLastUptime FROM caster_ntripsvr WHERE FMountPoint='FS1'"), "2021-05-06 12:01:00");
}

// A message row without its monitor row gets none; a station without a
// station record still gets both rows, with an empty fsiteid.
TEST_F(CacheFlushTest, MissingMonitorRowStaysMissingAndUnknownStationHasNoSiteId) {
  for (const char* id : {"FS2", "FS3"}) {
    Exec(std::string("DELETE FROM caster_site_msg WHERE id='") + id + "'");
    Exec(std::string("DELETE FROM caster_ntripsvr_monitor WHERE fmountpoint='") + id + "'");
    Exec(std::string("DELETE FROM caster_ntripsvr WHERE FMountPoint='") + id + "'");
  }
  Exec("INSERT INTO caster_ntripsvr (FID, FMountPoint) VALUES ('F-FS2', 'FS2')");
  Exec("INSERT INTO caster_site_msg (id, recv_t) VALUES ('FS2', '2020-01-01 00:00:00')");
  siteMsgCache().Store("FS2", SiteMessage("FS2", "2021-05-06 12:02:00", "G:41"));
  siteMsgCache().Store("FS3", SiteMessage("FS3", "2021-05-06 12:03:00", "G:42"));

  (void)Flush();
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', recv_t, snr) FROM caster_site_msg WHERE id='FS2'"), "2021-05-06 12:02:00|G:41");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint='FS2'"), "0");
  EXPECT_EQ(Cell("SELECT FLastUptime FROM caster_ntripsvr WHERE FMountPoint='FS2'"), "2021-05-06 12:02:00");
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', recv_t, snr) FROM caster_site_msg WHERE id='FS3'"), "2021-05-06 12:03:00|G:42");
  EXPECT_EQ(Cell("SELECT CONCAT('[', fsiteid, ']', fvalue) FROM caster_ntripsvr_monitor WHERE fmountpoint='FS3'"),
            "[]G:42");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr WHERE FMountPoint='FS3'"), "0");
}

// The latest atmosphere record of a baseline overwrites every column of its
// row but the line id; a baseline without a row gets none.
TEST_F(CacheFlushTest, AtmosphereRecordsUpdateTheirBaselineRows) {
  Exec("DELETE FROM base_line WHERE flineid IN ('FB1-FR1', 'FB2-FR2')");
  Exec(
      "INSERT INTO base_line (flineid, fprojectid, fbase, frove, CGRE, sigma) "
      "VALUES ('FB1-FR1', 'P00', 'FB1', 'FR1', 'old', 'old')");
  auto [thresholds, terr] = NewSVFromBuf(
      R"({"good":{"C":8,"G":8,"R":5,"E":5,"CGRE":"8,8,5,5"},"warn":{"C":4,"G":4,"R":2,"E":2,"CGRE":"4,4,2,2"}})");
  ASSERT_FALSE(terr);
  for (const char* line : {"FB1-FR1", "FB2-FR2"}) {
    const std::string base(line, 3);
    const std::string rove(line + 4);
    auto [message, merr] = NewSVFromBuf(R"({"base":")" + base + R"(","rove":")" + rove +
                                        R"(","satellites":"[3,5]","time":"2024/05/06 07:08:09","sigma":0.1,)"
                                        R"("C":8,"G":6,"R":1,"E":5,"C_nlfixrate":0.95})");
    ASSERT_FALSE(merr);
    auto grading = GradeCounts(thresholds, message);
    ASSERT_TRUE(grading);
    auto record = AtmosphereRecord("P01", message, *grading);
    ASSERT_TRUE(record);
    atmoCache().Store(line, record->ToString());
  }

  (void)Flush();
  EXPECT_EQ(Cell("SELECT CONCAT_WS('|', fprojectid, fbase, frove, fsatellites, ftime, sigma, CGRE, GPS, GAL, "
                 "C_nlfixrate, E_wlfixrate) FROM base_line WHERE flineid='FB1-FR1'"),
            "P01|FB1|FR1|[\r\n  3,\r\n  5\r\n]|2024 05 06 07:08:09|0.1|bad|warn|good|0.950|0.000");
  EXPECT_EQ(Cell("SELECT fstatus FROM base_line WHERE flineid='FB1-FR1'"),
            "{\r\n  \"CGRE\":\"bad\",\r\n  \"BDS\":\"good\",\r\n  \"GPS\":\"warn\",\r\n"
            "  \"GLO\":\"bad\",\r\n  \"GAL\":\"good\"\r\n}");
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM base_line WHERE flineid='FB2-FR2'"), "0");
}

// Past one batch of look-ups every station is still written back as when
// each was looked up alone: existing rows updated, new ones inserted, the
// monitor rows carrying their station's FID.
TEST_F(CacheFlushTest, StationsPastOneLookUpBatchAreAllWrittenBack) {
  Exec("DELETE FROM caster_site_msg WHERE id LIKE 'FQ-%'");
  Exec("DELETE FROM caster_ntripsvr_monitor WHERE fmountpoint LIKE 'FQ-%'");
  Exec("DELETE FROM caster_ntripsvr WHERE FMountPoint LIKE 'FQ-%'");
  const int n = static_cast<int>(kLookupBatch) + 7;
  // Room for the three statements of every station, as the entry gives the
  // queues at start.
  zevirivDbQueue().ConfigMaxQueueSize(4 * n);
  std::string stations = "INSERT INTO caster_ntripsvr (FID, FMountPoint) VALUES ";
  std::string sites = "INSERT INTO caster_site_msg (id, recv_t) VALUES ";
  for (int i = 0; i < n; ++i) {
    const std::string id = "FQ-" + std::to_string(i);
    stations += (i ? ",('F-" : "('F-") + id + "','" + id + "')";
    if (i % 2 == 0) sites += (i ? ",('" : "('") + id + "','2020-01-01 00:00:00')";
    siteMsgCache().Store(id, SiteMessage(id, "2021-05-06 12:09:00", "G:" + std::to_string(i)));
  }
  Exec(stations);
  Exec(sites);
  (void)Flush();
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_site_msg WHERE id LIKE 'FQ-%' AND recv_t='2021-05-06 12:09:00'"),
            std::to_string(n));
  // Inserted monitor rows for the new message rows only, each with its FID.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint LIKE 'FQ-%'"), std::to_string(n / 2));
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM caster_ntripsvr_monitor WHERE fmountpoint LIKE 'FQ-%' "
                 "AND fsiteid=CONCAT('F-', fmountpoint)"),
            std::to_string(n / 2));
  EXPECT_EQ(Cell("SELECT fvalue FROM caster_ntripsvr_monitor WHERE fmountpoint='FQ-" + std::to_string(n - 2) + "'"),
            "G:" + std::to_string(n - 2));
}

// The visitors: an empty text ends the walk, a text that does not parse
// (or is no object) is passed over, and neither queues anything.
TEST_F(CacheFlushTest, VisitorsEndOnEmptyTextAndPassOverBadOnes) {
  DAOHelper dao(kHostSource);
  ASSERT_FALSE(dao.PrepareDBConn());
  const int64_t site_before = zevirivDbQueue().Pending();
  const int64_t atmo_before = mainDbQueue().Pending();
  struct Case {
    const char* text;
    bool go_on;
  };
  for (const Case& c : std::vector<Case>{{"", false}, {"not json", true}, {"[1,2]", true}, {"\"FS9\"", true}}) {
    EXPECT_EQ(flushSiteMsg(dao, "FS9", c.text), c.go_on) << c.text;
    EXPECT_EQ(flushAtmoRecord("FB9-FR9", c.text), c.go_on) << c.text;
  }
  (void)dao.Close();  // only look-ups
  EXPECT_EQ(zevirivDbQueue().Pending(), site_before);
  EXPECT_EQ(mainDbQueue().Pending(), atmo_before);
  // A record without its line id has no row to update.
  EXPECT_TRUE(flushAtmoRecord("FB9-FR9", R"({"fbase":"FB9","frove":"FR9"})"));
  EXPECT_EQ(mainDbQueue().Pending(), atmo_before);
}

// A look-up that fails writes nothing for the station in this run: the
// failure is logged, the statement printed, and the walk goes on.
TEST_F(CacheFlushTest, FailedLookUpSkipsTheStation) {
  const int64_t before = zevirivDbQueue().Pending();
  DAOHelper dao("no-such-source");
  testing::LogCapture log;
  testing::CapturedFd out(1);
  EXPECT_TRUE(flushSiteMsg(dao, "FS8", SiteMessage("FS8", "2021-05-06 12:08:00", "G:48")));
  out.Restore();
  (void)dao.Close();  // never opened
  EXPECT_EQ(out.Text(), "select rtcm_t from caster_site_msg where id=FS8\n");
  // The job's warning; the fixture's topic clients may log too.
  auto warning = log.log().Find("数据库查询异常：");
  EXPECT_EQ(warning.type, "DB");
  EXPECT_EQ(warning.message.rfind("数据库查询异常：", 0), 0u) << warning.message;
  EXPECT_EQ(zevirivDbQueue().Pending(), before);
}

}  // namespace
}  // namespace gnss
