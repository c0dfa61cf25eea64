/*
 * Turns JSON session reports into MySQL text for two kinds of table: a shard table that gains a
 * row per insert, and a monthly table that holds one row per session. WriteSessionRow writes both
 * statements directly, while FillSessionRow and BuildSessionUpsert reach the upsert through a
 * builder. The two paths carry the same columns, defaults and NULL rules, so a change to one
 * belongs in the other. The remaining functions split a list into reports, screen text by its
 * characters and take the height out of a position sentence.
 */
#include "accounts/session_reports.h"

#include <cstdint>

#include "data/gnss_position.h"
#include "data/sql_literal.h"
#include "foundation/utf8.h"

namespace gnss {

// $rep_table$ stands for the table name and has to be replaced before the statement runs. The
// primary key on FSessionID is what makes ON DUPLICATE KEY UPDATE find the earlier row; without it
// each report would add another. FUserID here and FUserId in the inserts are the same column,
// since MySQL compares column names without case.
const std::string_view kMonthlySessionTableTemplate =
    "CREATE TABLE `$rep_table$` (\n"
    "  `FSessionID` varchar(80) CHARACTER SET utf8 COLLATE utf8_unicode_ci NOT NULL,\n"
    "  `FUserID` varchar(80) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FBackendInfo` varchar(80) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FLastData` varchar(2000) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FLoginTime` timestamp(0) NULL DEFAULT NULL,\n"
    "  `FLoginData` varchar(500) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FFromAddr` varchar(30) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FLastTime` timestamp(0) NULL DEFAULT NULL,\n"
    "  `FState` int(11) NULL DEFAULT NULL COMMENT '0:连接, 1:断线',\n"
    "  `FService` varchar(50) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FUpCnt` int(11) NULL DEFAULT NULL,\n"
    "  `FGwID` varchar(80) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FOwnerUserID` varchar(80) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FRecvBytes` int(11) NULL DEFAULT NULL,\n"
    "  `FSendBytes` int(11) NULL DEFAULT NULL,\n"
    "  `FLastPosiLng` decimal(10, 6) NULL DEFAULT NULL,\n"
    "  `FLastPosiLat` decimal(10, 6) NULL DEFAULT NULL,\n"
    "  `FLastPosiHeight` decimal(10, 6) NULL DEFAULT NULL,\n"
    "  `FLastPosiFlag` int(11) NULL DEFAULT NULL,\n"
    "  `FDisInfo` varchar(255) CHARACTER SET utf8 COLLATE utf8_unicode_ci NULL DEFAULT NULL,\n"
    "  `FVrsSiteID` int(11) NULL DEFAULT NULL,\n"
    "  `FVrsItrf` int(11) NULL DEFAULT NULL,\n"
    "  `FVrsSiteLng` decimal(10, 4) NULL DEFAULT NULL,\n"
    "  `FVrsSiteLat` decimal(10, 4) NULL DEFAULT NULL,\n"
    "  `FVrsSiteHeight` decimal(10, 4) NULL DEFAULT NULL,\n"
    "  `FVrsDis` decimal(10, 4) NULL DEFAULT NULL,\n"
    "  PRIMARY KEY (`FSessionID`) USING BTREE\n"
    ") ENGINE = InnoDB CHARACTER SET = utf8 COLLATE = utf8_unicode_ci ROW_FORMAT = Compact";

// There is no key here, so repeated reports of one session pile up as separate rows. FUserId
// refuses NULL, which is why a missing user id is written as '' instead. The state and byte counts
// are text in this table but integers in the monthly one.
const std::string_view kSessionShardTableTemplate =
    "CREATE TABLE `$rep_table$` (\n"
    "  `FSessionID` varchar(50) DEFAULT NULL,\n"
    "  `FUserId` varchar(50) NOT NULL,\n"
    "  `FOwnerUserID` varchar(255) DEFAULT NULL,\n"
    "  `FLastPosiLng` decimal(10,6) DEFAULT NULL,\n"
    "  `FLastPosiLat` decimal(10,6) DEFAULT NULL,\n"
    "  `FLastPosiHeight` decimal(10,6) DEFAULT NULL,\n"
    "  `FLastPosiFlag` int(11) DEFAULT NULL,\n"
    "  `FLoginTime` datetime DEFAULT NULL,\n"
    "  `FLastTime` datetime DEFAULT NULL,\n"
    "  `FLastData` varchar(2000) DEFAULT NULL,\n"
    "  `FState` varchar(10) DEFAULT NULL,\n"
    "  `FRecvBytes` varchar(25) DEFAULT NULL,\n"
    "  `FSendBytes` varchar(25) DEFAULT NULL\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8";

// An object yields its members' values with the keys dropped, so a single report passed directly
// would come apart into its fields. Any other non-array value gives an empty list.
std::vector<SuperValue> SessionReportsOf(const SuperValue& list) {
  std::vector<SuperValue> reports;
  if (!list.IsArray() && !list.IsObject()) return reports;
  (void)list.Range([&](std::string_view, SuperValue& value) {
    reports.push_back(value);
    return true;
  });
  return reports;
}

bool SessionTextPasses(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = kReplacementChar;
    size_t len = DecodeUtf8(text, i, &cp);
    // A length of 0 would leave i where it is and loop forever, so that byte counts as one
    // replacement character. U+FFFD then fails the test below (0xDD is 221), and the whole text
    // with it.
    if (len == 0) {
      cp = kReplacementChar;
      len = 1;
    }
    i += len;
    if (cp == '\t' || cp == '\n' || cp == '\r') continue;
    // Only the low eight bits of the code point count, and they pass from 0x20 to 0x7F: "A" gives
    // 33 and passes, U+4E2D gives 13 and passes, U+00E9 gives 201 and fails. A control character
    // such as 7 wraps around to 231 and fails.
    if (((cp - 32) & 0xFF) > 95) return false;
  }
  return true;
}

// A text that does not parse gives 0, which the stored row cannot tell from a true height of 0.
double SessionHeightOf(std::string_view flastdata) {
  NMEA nmea;
  if (nmea.ParseText(flastdata) != 0) return 0;
  return nmea.GetPosi().height;
}

// The height is parsed from flastdata, not read from a member of the report, and missing position
// members become 0. A column added here also belongs in kSessionColumns, in kSessionUpdates and in
// WriteSessionRow's value list.
void FillSessionRow(const SuperValue& report, const std::string& flastdata, RecUpdateUpbuilder& builder) {
  auto text = [&](std::string_view member) { return AnyValue(report.StringByPath(member, "")); };
  // The times, the state and the byte counts land in datetime and integer
  // columns, which refuse '' in strict mode and the whole row with it: an
  // empty one is stored as NULL so the report is kept.
  auto text_or_null = [&](std::string_view member) {
    std::string value = report.StringByPath(member, "");
    return value.empty() ? AnyValue() : AnyValue(std::move(value));
  };
  // SetValues stores every value as it stands: a text "$now$" sent by a
  // caster is kept, not replaced by the time.
  builder.SetValues({"FSessionID",      text("fsessionid"),
                     "FUserId",         text("fuserid"),
                     "FOwnerUserID",    text("fowneruserid"),
                     "FLastPosiLng",    AnyValue(report.AsFloat64("flastposilng", 0)),
                     "FLastPosiLat",    AnyValue(report.AsFloat64("flastposilat", 0)),
                     "FLastPosiHeight", AnyValue(SessionHeightOf(flastdata)),
                     "FLastPosiFlag",   AnyValue(report.AsInt64("flastposiflag", 0)),
                     "FLoginTime",      text_or_null("flogintime"),
                     "FLastTime",       text_or_null("flasttime"),
                     "FLastData",       AnyValue(flastdata),
                     "FState",          text_or_null("fstate"),
                     "FRecvBytes",      text_or_null("frecvbytes"),
                     "FSendBytes",      text_or_null("fsendbytes")});
}

std::string BuildSessionUpsert(const RecUpdateUpbuilder& builder, std::string_view table) {
  // BuildInsert runs on a copy, so the caller's builder stays as it was.
  RecUpdateUpbuilder copy = builder;
  std::string sql = copy.BuildInsert(table);
  sql += " ON DUPLICATE KEY UPDATE ";
  bool first = true;
  for (const auto& [name, value] : builder.Values()) {
    // The key identifies the row and is not updated. The comma depends on what has been written,
    // not on the loop position, so skipping this column leaves no stray comma. The builder needs
    // at least one other column, or the update clause would be empty.
    if (name == "FSessionID") continue;
    if (!first) sql += ',';
    first = false;
    const std::string column = builder.FieldSQLV(name);
    sql += column;
    sql += "=VALUES(";
    sql += column;
    sql += ')';
  }
  return sql;
}

namespace {

// The columns in FillSessionRow's order, as its builder lists them.
constexpr std::string_view kSessionColumns =
    "FSessionID,FUserId,FOwnerUserID,FLastPosiLng,FLastPosiLat,FLastPosiHeight,FLastPosiFlag,FLoginTime,"
    "FLastTime,FLastData,FState,FRecvBytes,FSendBytes";
// The leading space matters, because this is joined directly to the closing bracket of the values.
constexpr std::string_view kSessionUpdates =
    " ON DUPLICATE KEY UPDATE FUserId=VALUES(FUserId),FOwnerUserID=VALUES(FOwnerUserID),"
    "FLastPosiLng=VALUES(FLastPosiLng),FLastPosiLat=VALUES(FLastPosiLat),"
    "FLastPosiHeight=VALUES(FLastPosiHeight),FLastPosiFlag=VALUES(FLastPosiFlag),"
    "FLoginTime=VALUES(FLoginTime),FLastTime=VALUES(FLastTime),FLastData=VALUES(FLastData),"
    "FState=VALUES(FState),FRecvBytes=VALUES(FRecvBytes),FSendBytes=VALUES(FSendBytes)";

}  // namespace

// Both table names go into the SQL as they stand, without quoting or escaping, so the caller must
// pass names that are ready for use.
SessionRowTexts WriteSessionRow(const SuperValue& report, std::string_view flastdata, std::string_view shard,
                                std::string_view month_table) {
  // The values once, into the shard row's text; the upsert copies them.
  // A member that is no JSON text (a number) is written into its own
  // scratch; a text is only viewed.
  std::string_view texts[8];
  size_t text_bytes = flastdata.size();
  // The views in texts may point into these slots, so own has to live until the last append. One
  // slot per member keeps a later read from overwriting an earlier text.
  std::string own[8];
  auto take = [&](size_t at, std::string_view member) {
    texts[at] = report.TextByName(member, "", own[at]);
    text_bytes += texts[at].size();
  };
  take(0, "fsessionid");
  take(1, "fuserid");
  take(2, "fowneruserid");
  take(3, "flogintime");
  take(4, "flasttime");
  take(5, "fstate");
  take(6, "frecvbytes");
  take(7, "fsendbytes");
  const double lng = report.AsFloat64("flastposilng", 0);
  const double lat = report.AsFloat64("flastposilat", 0);
  const double height = SessionHeightOf(flastdata);
  const int64_t flag = report.AsInt64("flastposiflag", 0);

  SessionRowTexts out;
  std::string& insert = out.shard_insert;
  // Escaping at most doubles a text; numbers and punctuation fit in 160.
  insert.reserve(13 + shard.size() + 2 + kSessionColumns.size() + 9 + 2 * text_bytes + 160);
  insert += "INSERT INTO ";
  // Offsets are kept rather than views because insert is still growing. "INSERT INTO " is 12
  // characters, so a shard name of 4 puts table_at at 12 and columns_at at 16.
  const size_t table_at = insert.size();
  insert += shard;
  const size_t columns_at = insert.size();
  insert += " (";
  insert += kSessionColumns;
  insert += ") VALUES(";
  // The same rule as text_or_null in FillSessionRow: an empty value becomes a bare NULL, while the
  // three ids and flastdata keep ''.
  auto value_or_null = [&](std::string_view v) {
    if (v.empty()) {
      insert += "NULL";
    } else {
      AppendSQLText(insert, v);
    }
  };
  // Nothing but position ties a value to its column, so these appends must follow kSessionColumns
  // exactly. flastdata therefore goes between texts[4] and texts[5].
  AppendSQLText(insert, texts[0]);
  insert += ',';
  AppendSQLText(insert, texts[1]);
  insert += ',';
  AppendSQLText(insert, texts[2]);
  insert += ',';
  AppendSQLFloat(insert, lng);
  insert += ',';
  AppendSQLFloat(insert, lat);
  insert += ',';
  AppendSQLFloat(insert, height);
  insert += ',';
  AppendSQLInt(insert, flag);
  insert += ',';
  value_or_null(texts[3]);
  insert += ',';
  value_or_null(texts[4]);
  insert += ',';
  AppendSQLText(insert, flastdata);
  insert += ',';
  value_or_null(texts[5]);
  insert += ',';
  value_or_null(texts[6]);
  insert += ',';
  value_or_null(texts[7]);
  insert += ')';

  std::string& upsert = out.upsert;
  // rest views the buffer of insert, so insert must not change until rest has been copied into
  // upsert.
  const std::string_view rest = std::string_view(insert).substr(columns_at);
  upsert.reserve(table_at + month_table.size() + rest.size() + kSessionUpdates.size());
  // The first table_at characters, the month table and everything after the shard name make the
  // same insert for the other table, so the values are escaped and formatted only once.
  upsert.append(insert, 0, table_at);
  upsert += month_table;
  upsert += rest;
  upsert += kSessionUpdates;
  return out;
}

}  // namespace gnss
