/*
 * Keeps a process-wide map of data-source settings behind a reader/writer lock, fills it from a
 * JSON file and opens database connections from it. A load takes the first candidate file that
 * exists, checks the shape of the whole document and only then registers its entries one by one.
 * The openers copy an entry out under the shared lock and connect after releasing it, so a slow
 * connect does not hold up other users of the map.
 */
#include "data/data_source.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "data/dsn.h"
#include "data/json_node.h"
#include "data/json_reader.h"
#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"

namespace gnss {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, configrec> entries;  // guarded by mu
};

// The static is built on the first call, which C++ guarantees to happen once even when several
// threads arrive together.
Registry& TheRegistry() {
  static NoDestructor<Registry> registry;
  return registry.get();
}

// conn_string is separate from rec because GetDBConnVarDBName passes a rewritten string, while
// driver and dbtype still come from the entry.
Result<std::unique_ptr<DBConn>> OpenEntry(const configrec& rec, const std::string& conn_string) {
  return DBConn::Open(rec.driverName, conn_string, rec.dbtype);
}

// The members of an entry that are texts when given (null counts as not
// given).
constexpr std::string_view kEntryTexts[] = {"id", "connstring", "drivername", "dbtype", "field-prefix", "field-suffix"};

// Tests the node's kind instead of reading it as text, so a number such as 3306 is refused and not
// converted.
bool IsTextOrNull(const SuperValue& value) {
  const json::Kind kind = value.node()->kind;
  return kind == json::Kind::kText || kind == json::Kind::kRawText || kind == json::Kind::kNull;
}

}  // namespace

Error CheckDataSourceShape(const SuperValue& doc, std::string_view file) {
  if (!doc.IsObject()) return Error(Sprintf("配置文件[%s]不是JSON对象", file));
  std::optional<SuperValue> list = doc.ValueByName("datasource");
  if (!list || list->node()->kind == json::Kind::kNull) return Error(Sprintf("配置文件[%s]中没有数据源", file));
  if (!list->IsArray() && !list->IsObject()) return Error(Sprintf("配置文件[%s]的配置项datasource不是数组", file));
  // Stays without an error until the first problem; the callbacks then return false to end the
  // walk.
  Error found;
  int64_t place = 0;
  list->Range([&](std::string_view, SuperValue& entry) {
    ++place;
    if (!entry.IsObject()) {
      found = Error(Sprintf("配置文件[%s]的配置项datasource的第%d项不是对象", file, place));
      return false;
    }
    // Every copy of a member: the first is the one read, a later one may be
    // what the operator meant.
    entry.Range([&](std::string_view name, SuperValue& value) {
      for (std::string_view text : kEntryTexts) {
        // Members with other names are passed over, so an entry may carry extra settings of any
        // kind.
        if (name != text || IsTextOrNull(value)) continue;
        found = Error(Sprintf("配置文件[%s]的配置项datasource的第%d项的%s不是文本", file, place, name));
        return false;
      }
      return true;
    });
    // The inner false ends only the walk over one entry's members. This carries the stop to the
    // outer walk, so a later entry cannot overwrite the first problem found.
    return found.ok();
  });
  return found;
}

bool ConfigDatasourceAll(const std::string& id, const std::string& connstring, const std::string& drivername,
                         const std::string& dbtype, const std::string& field_prefix, const std::string& field_suffix) {
  // Comes before the lock is taken: RemoveDatasource locks the same mutex, which is not recursive,
  // so calling it under the lock would deadlock.
  if (connstring.empty()) {
    RemoveDatasource(id);
    return false;
  }
  // The resolved type is stored and compared. With driver "mysql" and an empty dbtype, both the
  // first and a repeated call work with "mysql", so the repeat counts as unchanged.
  std::string type = dbtype.empty() ? drivername : dbtype;
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) {
    r.entries.emplace(id, configrec{id, connstring, drivername, type, field_prefix, field_suffix});
    return true;
  }
  configrec& rec = it->second;
  if (rec.connectString == connstring && rec.driverName == drivername && rec.dbtype == type) return false;
  rec = configrec{id, connstring, drivername, type, field_prefix, field_suffix};
  return true;
}

bool RemoveDatasource(const std::string& id) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  return r.entries.erase(id) > 0;
}

std::vector<std::string> DataSourceIds() {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  std::vector<std::string> ids;
  // The map's key order makes the result sorted. It is a snapshot: an id may be gone by the time
  // the caller uses it.
  for (const auto& [id, rec] : r.entries) ids.push_back(id);
  return ids;
}

bool GetDatasource(const std::string& id, configrec* out) {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  // Copies the entry while the lock is held, so no reference into the map escapes. On a miss *out
  // is left untouched.
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return false;
  *out = it->second;
  return true;
}

// An empty result means the id is unknown, since ConfigDatasourceAll never stores an empty
// connection string.
std::string GetConnString(const std::string& id) {
  configrec rec;
  return GetDatasource(id, &rec) ? rec.connectString : std::string();
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& id) {
  configrec rec;
  if (!GetDatasource(id, &rec)) return {};
  return {rec.field_prefix, rec.field_suffix};
}

std::string GetDBNameFromConnString(std::string_view connstring) {
  // For "tcp(h)/shop?a=1" slash is 6 and query is 11, so 4 characters from position 7 give "shop".
  size_t slash = connstring.find('/');
  size_t query = connstring.find('?');
  if (slash == std::string_view::npos || query == std::string_view::npos || query < slash) return "";
  return std::string(connstring.substr(slash + 1, query - slash - 1));
}

// The limit counts bytes. Explicit ASCII ranges keep the answer independent of the locale and
// refuse every byte of a non-ASCII letter.
bool IsPlainDBName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '$';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> DataSourceConfigCandidates(const std::string& exe_dir) {
  std::string file(kDataSourceConfigFile);
  // The order matters, because the search stops at the first file that exists. The last two paths
  // are relative to the working directory.
  return {exe_dir + "/" + file, exe_dir + "/config/" + file, file, "config/" + file};
}

int LoadDataSourceConfig(const std::optional<SuperValue>& list) {
  if (!list || !(list->IsArray() || list->IsObject())) return 0;
  int count = 0;
  list->Range([&](std::string_view, SuperValue& entry) {
    std::string id = entry.StringByName("id", "");
    std::string connstring = entry.StringByName("connstring", "");
    std::string driver = entry.StringByName("drivername", "mysql");
    if (id.empty()) {
      // The entry is shown without its connection string, which holds the password.
      auto shown = NewSVFromBuf(entry.AsJSONBytes(false));
      // Stays empty when the copy cannot be parsed again, so the warning then shows no entry text
      // at all instead of one with the password.
      std::string text;
      if (shown.ok()) {
        // Every copy: an entry may hold the key more than once.
        while (shown.value.ValueByName("connstring")) shown.value.RemoveKey("connstring");
        text = shown.value.AsJSONBytes(false);
      }
      AppLogger().Warnf("加载失败%s", text);
      // Returning true moves on to the next entry; one without an id does not stop the load and is
      // not counted.
      return true;
    }
    std::string dbtype = entry.StringByName("dbtype", driver);
    ConfigDatasourceAll(id, connstring, driver, dbtype, entry.StringByName("field-prefix", ""),
                        entry.StringByName("field-suffix", ""));
    AppLogger().Debugf("加载数据源[%s]", id);
    // Counts entries with an id, not registrations: a repeated id counts twice, and an entry with
    // an empty connection string counts although it removes its id.
    ++count;
    return true;
  });
  return count;
}

Result<int> LoadDataSourceConfigFromFile(const std::string& path) {
  if (!FileIsExists(path)) return Fail<int>(Sprintf("配置文件(%s)不存在.", path));
  auto doc = NewSVFromFile(path);
  if (!doc.ok()) {
    // The parser calls an empty file an object left open.
    std::error_code size_err;
    // The error_code overload does not throw when the size cannot be read; the message then keeps
    // the parser's reason.
    const bool empty = std::filesystem::file_size(path, size_err) == 0 && !size_err;
    return Fail<int>(Sprintf("加载数据源配置文件[%s]出现异常:%s", path,
                             empty ? std::string("文件为空") : json::ReadErrorReason(doc.err.message())));
  }
  // Has to come before loading, which registers as it goes: a bad third entry would otherwise
  // leave the first two registered.
  if (Error err = CheckDataSourceShape(doc.value, path)) return Result<int>{0, err};
  int count = LoadDataSourceConfig(doc.value.ValueByName("datasource"));
  AppLogger().Infof("加载数据源:%d,配置文件[%s]", count, path);
  return Ok(count);
}

Result<int> LoadDataSourceConfigFromCandidates(const std::vector<std::string>& candidates, std::string* file) {
  for (const auto& path : candidates) {
    // The first file that exists ends the search, even when it does not parse.
    if (FileIsExists(path)) {
      // Set before the load, so the caller can name the file even when loading fails.
      if (file != nullptr) *file = path;
      return LoadDataSourceConfigFromFile(path);
    }
  }
  return Fail<int>(Sprintf("找不到对应的配置文件[%s].", kDataSourceConfigFile));
}

Result<int> LoadDataSourceConfigFromAnywhere(std::string* file) {
  return LoadDataSourceConfigFromCandidates(DataSourceConfigCandidates(GetExecuteFileDirectory()), file);
}

Result<std::unique_ptr<DBConn>> GetDBConn(const std::string& id) {
  configrec rec;
  if (!GetDatasource(id, &rec) || rec.connectString.empty()) {
    return Fail<std::unique_ptr<DBConn>>(Sprintf("%s对应的配置不完整, 连接字符串为空", id));
  }
  return OpenEntry(rec, rec.connectString);
}

Result<std::unique_ptr<DBConn>> GetDBConnWithin(const std::string& id, Duration connect, Duration statement) {
  configrec rec;
  if (!GetDatasource(id, &rec) || rec.connectString.empty()) {
    return Fail<std::unique_ptr<DBConn>>(Sprintf("%s对应的配置不完整, 连接字符串为空", id));
  }
  if (rec.driverName != "mysql") return OpenEntry(rec, rec.connectString);  // refused there, by its name
  auto parsed = ParseDSN(rec.connectString);
  if (!parsed.ok()) return Result<std::unique_ptr<DBConn>>{nullptr, parsed.err};
  DataSourceName& dsn = parsed.value;
  // A value of 0 means the connection string sets no limit, so a plain minimum would keep it at 0.
  // With a bound of 5 s, an own value of 30 s gives 5 s, 2 s stays 2 s and 0 gives 5 s.
  auto within = [](Duration own, Duration bound) { return own.count() > 0 ? std::min(own, bound) : bound; };
  dsn.timeout = within(dsn.timeout, connect);
  dsn.read_timeout = within(dsn.read_timeout, statement);
  dsn.write_timeout = within(dsn.write_timeout, statement);
  // The pool is built from the parsed fields, not through DBConn::Open, because the limits exist
  // only in dsn. The fallback Open has for an empty dbtype is not needed: registration has already
  // filled it in.
  return Ok(DBConn::NewDBConnWithDriverName(std::make_unique<DbPool>(std::move(dsn)), rec.driverName, rec.dbtype));
}

Result<std::unique_ptr<DBConn>> GetDBConnVarDBName(const std::string& id, const std::string& dbname) {
  configrec rec;
  if (!GetDatasource(id, &rec) || rec.connectString.empty()) {
    return Fail<std::unique_ptr<DBConn>>(Sprintf("[%s]对应的配置不完整, 连接字符串为空", id));
  }
  if (dbname.empty()) return OpenEntry(rec, rec.connectString);
  // The name may come from a request: it only ever becomes the database
  // field of the parsed connection string, so it cannot add options, users or
  // hosts to it.
  if (!IsPlainDBName(dbname)) {
    return Fail<std::unique_ptr<DBConn>>(Sprintf("[%s]数据库名称不合法:%q", id, dbname));
  }
  auto parsed = ParseDSN(rec.connectString);
  if (!parsed.ok()) return Result<std::unique_ptr<DBConn>>{nullptr, parsed.err};
  // Changes only this parsed copy; the registered entry keeps its own database.
  parsed.value.database = dbname;
  return OpenEntry(rec, parsed.value.String());
}

}  // namespace gnss
