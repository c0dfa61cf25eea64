#include "accounts/session_reports.h"

#include <cstdint>

#include "data/gnss_position.h"
#include "foundation/utf8.h"

namespace gnss {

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
    if (len == 0) {
      cp = kReplacementChar;
      len = 1;
    }
    i += len;
    if (cp == '\t' || cp == '\n' || cp == '\r') continue;
    if (((cp - 32) & 0xFF) > 95) return false;
  }
  return true;
}

double SessionHeightOf(std::string_view flastdata) {
  NMEA nmea;
  if (nmea.ParseText(flastdata) != 0) return 0;
  return nmea.GetPosi().height;
}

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
  RecUpdateUpbuilder copy = builder;
  std::string sql = copy.BuildInsert(table);
  sql += " ON DUPLICATE KEY UPDATE ";
  bool first = true;
  for (const auto& [name, value] : builder.Values()) {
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

}  // namespace gnss
