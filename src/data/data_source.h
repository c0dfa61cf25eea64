// The named data sources of "datasource.config.json": the process-wide
// registry they fill and the opening of a DBConn for a data-source id.
// Thread-safe: writers take the registry's write lock, readers its read lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/db_conn.h"
#include "data/super_value.h"
#include "foundation/result.h"

namespace gnss {

// One registry entry.
struct configrec {
  std::string id;
  std::string connectString;  // the driver's data-source-name form
  std::string driverName;
  std::string dbtype;  // kept with every connection opened; default the driver name
  std::string field_prefix;
  std::string field_suffix;
};

inline constexpr std::string_view kDataSourceConfigFile = "datasource.config.json";

// The data sources the application names, one constant each.
inline constexpr char kHostSource[] = "host";  // configuration, stations, users, accounts and bills
inline constexpr char kGnssSource[] = "gnss";  // the NTRIP session logs
// The session-log database, opened under its own database name.
inline constexpr char kSessionLogSource[] = "data";

// Adds, replaces or removes (empty connection string) one entry; true when an
// entry was added or replaced. An entry whose connection string, driver and
// dbtype all equal the call's stays as it was, prefix and suffix included.
bool ConfigDatasourceAll(const std::string& id, const std::string& connstring, const std::string& drivername,
                         const std::string& dbtype, const std::string& field_prefix, const std::string& field_suffix);
bool RemoveDatasource(const std::string& id);

// The registered ids, sorted.
std::vector<std::string> DataSourceIds();
// The entry as registered; false when the id is unknown.
bool GetDatasource(const std::string& id, configrec* out);
// Empty text for an unregistered id.
std::string GetConnString(const std::string& id);
// (prefix, suffix); two empty texts for an unregistered id.
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& id);

// The text between the first "/" and the first "?"; empty when either is
// missing or the "?" comes first.
std::string GetDBNameFromConnString(std::string_view connstring);

// True for a database name that can stand on its own in a connection: 1 to 64
// letters, digits, "_", "-" or "$".
bool IsPlainDBName(std::string_view name);

// A new DBConn (pool of its own, one DBConnBlock token) for the data source;
// the caller closes it on every way out.
Result<std::unique_ptr<DBConn>> GetDBConn(const std::string& id);
// The same with its connect waiting at most `connect` and each statement's
// answer at most `statement` (whole seconds, the connector's unit), or less
// where the connection string sets less: for a caller whose whole wait has a
// deadline. Both must be at least a second.
Result<std::unique_ptr<DBConn>> GetDBConnWithin(const std::string& id, Duration connect, Duration statement);
// The same on another database of the data source's server. The name must be
// a plain database name (IsPlainDBName); it becomes the database of the parsed
// connection string, never part of its text. An empty name changes nothing.
Result<std::unique_ptr<DBConn>> GetDBConnVarDBName(const std::string& id, const std::string& dbname);

// Registers the entries of the member "datasource" (an array, or an object
// whose member names play no part); the number of entries with an id.
int LoadDataSourceConfig(const std::optional<SuperValue>& list);
// Why the document of the data-source file `file` gives no data source to
// load: it is no object, its "datasource" is missing or null, or neither an
// array nor an object, an entry is no object, or a member "id",
// "connstring", "drivername", "dbtype", "field-prefix" or "field-suffix" of
// one holds anything but a text or null. The message names the file, the
// entry by its place (from 1) and the member, never a value.
Error CheckDataSourceShape(const SuperValue& doc, std::string_view file);
// (count, none), or (0, why the file was not loaded: it does not exist;
// it cannot be read or parsed, "加载数据源配置文件[<path>]出现异常:" and the
// reason without the parser's excerpt of the file; or CheckDataSourceShape).
// A file refused registers nothing.
Result<int> LoadDataSourceConfigFromFile(const std::string& path);
// Loads the first candidate that exists; one that does not parse ends the
// search with its error. `file`, when given, gets the candidate loaded or
// tried, or stays empty when none exists.
Result<int> LoadDataSourceConfigFromCandidates(const std::vector<std::string>& candidates, std::string* file = nullptr);
// The candidates of the executable's folder (DataSourceConfigCandidates).
Result<int> LoadDataSourceConfigFromAnywhere(std::string* file = nullptr);

// Where the data-source file is looked for, in order: the executable's
// folder, its "config" folder, the working directory, its "config" folder.
std::vector<std::string> DataSourceConfigCandidates(const std::string& exe_dir);

}  // namespace gnss
