// The station network's configuration records in the table sys_config: the
// three process-wide texts loaded from it (projectTemplate, stationTemplate,
// redisConf) by LoadDataSrcConf (at start and by "/api/web/sys/reload"), the
// record lookups fid_get_config and getFirstrow, and the two lookups of the
// "DATA-SRC" list. Thread-safe: each text is swapped whole, so a reader sees
// the old or the new text; every lookup opens and closes its own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "data/dao_helper.h"
#include "data/data_source.h"  // kHostSource, the data source of the station network's tables
#include "data/db_conn.h"
#include "data/super_value.h"
#include "foundation/result.h"

namespace gnss {

// Record ids of sys_config that the station network reads.
inline constexpr std::string_view kDataSrcId = "DATA-SRC";
inline constexpr std::string_view kProjectTemplateId = "EACH_PRO_TEST_CONF";
inline constexpr std::string_view kStationTemplateId = "EACH_SRC_TEST_CONF_ADD";
inline constexpr std::string_view kRedisAddrId = "redis_addr_conf";
inline constexpr std::string_view kSwitchKeyId = "StartOrStop-brdc-obs";
inline constexpr std::string_view kBaseLineStateId = "BASE-LINE-STATE-CONF";

// The outcome of a load or a distribution: a flag and its message.
struct [[nodiscard]] StepResult {
  bool ok = false;
  std::string message;
};

// The current texts; empty until the first load that reached them.
std::string projectTemplate();
std::string stationTemplate();
std::string redisConf();

// Reads the project template, the station template and the Redis address,
// in that order, each replacing its text as soon as it is read; a failure
// stops there and leaves the texts not yet read as they were.
StepResult LoadDataSrcConf();

// The JSON value of the first of `columns` in the sys_config row `id`; none
// without error when there is no such row or its text is no JSON. The error
// only when the connection or the query failed.
Result<std::optional<SuperValue>> fid_get_config(std::string_view columns, std::string_view id);

// The first row of `table` whose key column equals the value, or whose two
// key columns (names and values comma-separated, the first two paired) equal
// theirs: values with a comma take the two-key form. Columns, table and
// names are the caller's fixed texts; the values are always bound. An empty
// row for nothing found and for every failure (logged).
SqlRow getFirstrow(std::string_view columns, std::string_view table, std::string_view names, std::string_view values);

// The entries of a "DATA-SRC" content: the elements of "list", or the
// values of its members when "list" is an object; none otherwise.
std::vector<SuperValue> DataSrcEntries(const SuperValue& content);
// The project of a configid: the "region" of the last entry whose "id" is
// the configid; empty when none is.
std::string RegionOfConfigId(const SuperValue& content, std::string_view configid);
// The configid of a project: the "id" of the first entry whose "region" is
// the project, an entry without "region" counting as the project "" (the one
// of a station without projects); none when none is.
std::optional<std::string> ConfigIdOfRegion(const SuperValue& content, std::string_view project);

}  // namespace gnss
