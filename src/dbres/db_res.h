// The registry of the generic DB-resource API: resource ids mapped to their
// JSON definitions, filled from the resource file "app.res"; the hook
// questions the engine asks the application through HttpRec::OnActionEx, the
// "check" section of a resource, and the download of a resource file.
// Thread-safe: the registry is guarded by a reader/writer lock, and every
// reader gets a definition of its own (a SuperValue tree is one thread's).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/dao_helper.h"
#include "data/super_value.h"
#include "foundation/any_value.h"
#include "foundation/result.h"
#include "web/http_rec.h"

namespace gnss {

// Hook questions of the engine (HttpRec::OnActionEx).
inline constexpr int64_t ActionGetDBRes = 0x1001;     // (resource id) → definition
inline constexpr int64_t ActionDAOCreated = 0x1002;   // (DAOHelper) → nothing
inline constexpr int64_t ActionAfterUpdate = 0x1003;  // (DAOHelper, URL, write kind) → 1: answered
inline constexpr int64_t ActionCheckVar = 0x1004;     // (variable name) → value
inline constexpr int64_t ActionBeforeInsert = 2;      // (DAOHelper) → false: refused
inline constexpr int64_t ActionBeforeDelete = 3;      // (DAOHelper) → false: refused
// (the database's error text) → the text a reply gives in its place, and then
// without the statement; unanswered: the error's own text.
inline constexpr int64_t ActionFailureText = 0x1005;

// The engine's DAOHelper as a hook argument; valid for the question only.
class DAOHelperArg : public ValueObject {
 public:
  explicit DAOHelperArg(DAOHelper* dao) : dao_(dao) {}
  std::string TextForm() const override { return "DAOHelper"; }
  std::string_view TypeName() const override { return "DAOHelper"; }
  DAOHelper* dao() const { return dao_; }

 private:
  DAOHelper* dao_;
};
AnyValue DAOHelperValue(DAOHelper* dao);
// The DAOHelper a hook argument carries, or nullptr.
DAOHelper* DAOHelperOf(const AnyValue& v);

// One registered resource.
struct dbresRec {
  int64_t restype = 0;
  std::string groupid;
  bool has_conf = false;
  std::string conf_text;  // the definition in its message form
};

// The process-wide registry: resource id (exact, case-sensitive) → record.
class DBResRegistry {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<const dbresRec>>;

  void Store(const std::string& id, std::shared_ptr<const dbresRec> rec);
  std::shared_ptr<const dbresRec> Load(std::string_view id) const;
  // Removes every record of the restype and group.
  void Clean(int64_t restype, std::string_view groupid);
  // Removes the records of the restype and group and stores the entries (a
  // later entry of one id wins), in one step for readers.
  void Replace(int64_t restype, std::string_view groupid, const std::vector<Entry>& entries);
  int64_t Count() const;

 private:
  mutable std::shared_mutex mu_;  // guards map_
  std::unordered_map<std::string, std::shared_ptr<const dbresRec>> map_;
};

DBResRegistry& dbresMap();

void RegisterDBResEx(const std::string& id, const std::optional<SuperValue>& conf, int64_t restype,
                     const std::string& groupid);
// Registers the items of an item list (an array or an object); the count.
int64_t RegisterDBResListEx(const std::string& prefix, const std::optional<SuperValue>& list, int64_t restype,
                            const std::string& groupid);
// Picks the item list of a parsed resource file (an array; else its "list";
// else its "plugins"; else the object itself) and registers it.
Result<int64_t> RegisterDBResFromJson(const std::string& prefix, const SuperValue& parsed, int64_t restype,
                                      const std::string& groupid);
Result<int64_t> RegisterDBResFromFile(const std::string& prefix, const std::string& path, int64_t restype,
                                      const std::string& groupid);
inline Result<int64_t> RegisterDBResListFromJson(const std::string& prefix, const SuperValue& parsed, int64_t restype,
                                                 const std::string& groupid) {
  return RegisterDBResFromJson(prefix, parsed, restype, groupid);
}
inline Result<int64_t> RegisterDBResListFromFile(const std::string& prefix, const std::string& path, int64_t restype,
                                                 const std::string& groupid) {
  return RegisterDBResFromFile(prefix, path, restype, groupid);
}
// The resources of a parsed file in place of every resource of the restype
// and group, swapped in one step: readers see the old set or the new one.
Result<int64_t> ReplaceDBResFromJson(const std::string& prefix, const SuperValue& parsed, int64_t restype,
                                     const std::string& groupid);
// How many items of a parsed resource file carry a definition object.
int64_t CountDBResDefinitions(const SuperValue& parsed);
void DBResCleanEx(int64_t restype, const std::string& groupid);
// A copy of the definition of the id, for the caller alone; none when the id
// is unknown or was registered without a definition.
std::optional<SuperValue> GetDBRes(std::string_view id);

// The time-out of a download: it runs before the server listens.
inline constexpr std::chrono::seconds kDownResTimeout{60};
// One GET of the URL; a 200 body is written to the file. Any other status is
// an error with its status line ("404 Not Found"), the file left untouched.
Error DownResFromServ(const std::string& url, const std::string& path);

// Evaluates a resource's "check" section; false when refused, the refusal
// already answered.
bool checkVarByResConf(const std::optional<SuperValue>& check, HttpRec& rec);
// Answers a refused check with the entry's "errcode" and "msg" and "code" -1.
void responseErr(const SuperValue& entry, HttpRec& rec);

// The engine's resource lookup: ActionGetDBRes first, then the registry.
std::optional<SuperValue> ResolveDBRes(HttpRec& rec, const std::string& id);

// False for the record helper's own refusals (nothing to write, the row
// limit), whose texts name nothing of the database; true for a failure of
// the database itself (its connection or a statement), whose text may name
// the server, the statement or other rows' values.
bool DBResFromDatabase(const Error& err);
// The text a reply gives for a failure of the database: the application's
// answer to ActionFailureText, or none (the error's own text stands).
std::optional<std::string> DBResFailureAnswer(HttpRec& rec, const Error& err);

}  // namespace gnss
