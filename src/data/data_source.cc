#include "data/data_source.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace gnss {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, configrec> entries;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

bool ConfigDatasourceAll(const std::string& id, const std::string& connstring, const std::string& drivername,
                         const std::string& dbtype, const std::string& field_prefix, const std::string& field_suffix) {
  if (connstring.empty()) {
    RemoveDatasource(id);
    return false;
  }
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

bool GetDatasource(const std::string& id, configrec* out) {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return false;
  *out = it->second;
  return true;
}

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
  size_t slash = connstring.find('/');
  size_t query = connstring.find('?');
  if (slash == std::string_view::npos || query == std::string_view::npos || query < slash) return "";
  return std::string(connstring.substr(slash + 1, query - slash - 1));
}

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
  return {exe_dir + "/" + file, exe_dir + "/config/" + file, file, "config/" + file};
}

}  // namespace gnss
