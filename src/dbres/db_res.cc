/*
 * Keeps each resource definition as JSON text in one shared map and parses it anew on every
 * lookup, so no tree passes between threads. On the way in, ItemList picks the items of a parsed
 * file and CollectList turns them into records, which are either stored one by one or swapped in
 * as a group. On the way out, ResolveDBRes asks the request's hook before it falls back to the
 * map. Around this sit the check that runs before a query is built, the sorting of database
 * failures from the helper's own refusals, and the download.
 */
#include "dbres/db_res.h"

#include <mutex>
#include <shared_mutex>

#include "data/sql_builder.h"
#include "foundation/file_helpers.h"
#include "foundation/no_destructor.h"
#include "foundation/value_convert.h"
#include "http/http_client.h"

namespace gnss {
namespace {

constexpr std::string_view kCheckNotEmpty = "$$NOTEMPTY$$";

// A missing definition is kept apart from an empty one by has_conf, which GetDBRes tests before it
// parses. The record is const once returned, so readers can share it without a lock.
std::shared_ptr<const dbresRec> MakeRec(const std::optional<SuperValue>& conf, int64_t restype,
                                        const std::string& groupid) {
  auto rec = std::make_shared<dbresRec>();
  rec->restype = restype;
  rec->groupid = groupid;
  if (conf) {
    rec->has_conf = true;
    rec->conf_text = conf->AsJSONBytes(false);
  }
  return rec;
}

// The items of an item list in document order, as registry entries.
int64_t CollectList(const std::string& prefix, const std::optional<SuperValue>& list, int64_t restype,
                    const std::string& groupid, std::vector<DBResRegistry::Entry>& out) {
  if (!list || !(list->IsObject() || list->IsArray())) return 0;
  int64_t n = 0;
  list->Range([&](std::string_view key, SuperValue& item) {
    // Two item forms are accepted: {"id":"a","conf":{...}} registers prefix + "a" with the "conf"
    // member, while "a":{...} without an inner id registers prefix + "a" with the whole item. An
    // item with neither id nor key is skipped and not counted.
    std::string id = item.IsObject() ? item.StringByName("id", "") : std::string();
    if (!id.empty()) {
      out.emplace_back(prefix + id, MakeRec(item.ValueByName("conf"), restype, groupid));
    } else if (key.empty()) {
      return true;
    } else {
      out.emplace_back(prefix + std::string(key), MakeRec(item, restype, groupid));
    }
    // Counts items, not distinct ids: two items of the same id add 2 although the map ends up with
    // one record.
    ++n;
    return true;
  });
  return n;
}

std::optional<SuperValue> ItemList(const SuperValue& parsed) {
  if (parsed.IsArray()) return parsed;
  if (!parsed.IsObject()) return std::nullopt;
  if (auto list = parsed.ValueByName("list")) return list;
  if (auto plugins = parsed.ValueByName("plugins")) return plugins;
  // With neither "list" nor "plugins", the object's own member names serve as resource ids.
  return parsed;
}

}  // namespace

AnyValue DAOHelperValue(DAOHelper* dao) {
  return AnyValue(std::make_shared<DAOHelperArg>(dao));
}

DAOHelper* DAOHelperOf(const AnyValue& v) {
  if (v.kind() != ValueKind::kObject || !v.AsObject()) return nullptr;
  const auto* arg = dynamic_cast<const DAOHelperArg*>(v.AsObject().get());
  return arg != nullptr ? arg->dao() : nullptr;
}

// An id has one record across all groups, so storing it again replaces the record even if another
// restype or group owned it.
void DBResRegistry::Store(const std::string& id, std::shared_ptr<const dbresRec> rec) {
  std::unique_lock lock(mu_);
  map_[id] = std::move(rec);
}

std::shared_ptr<const dbresRec> DBResRegistry::Load(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(std::string(id));
  // The shared pointer keeps the record alive after the lock is released, even when a Replace
  // drops it from the map meanwhile.
  return it == map_.end() ? nullptr : it->second;
}

void DBResRegistry::Clean(int64_t restype, std::string_view groupid) {
  std::unique_lock lock(mu_);
  std::erase_if(map_, [&](const auto& kv) { return kv.second->restype == restype && kv.second->groupid == groupid; });
}

void DBResRegistry::Replace(int64_t restype, std::string_view groupid, const std::vector<Entry>& entries) {
  std::unique_lock lock(mu_);
  std::erase_if(map_, [&](const auto& kv) { return kv.second->restype == restype && kv.second->groupid == groupid; });
  // Runs under the same exclusive lock as the removal; releasing it in between would let a request
  // find its resource unknown during a reload.
  for (const auto& [id, rec] : entries) map_[id] = rec;
}

int64_t DBResRegistry::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(map_.size());
}

DBResRegistry& dbresMap() {
  static NoDestructor<DBResRegistry> registry;
  return *registry;
}

void RegisterDBResEx(const std::string& id, const std::optional<SuperValue>& conf, int64_t restype,
                     const std::string& groupid) {
  dbresMap().Store(id, MakeRec(conf, restype, groupid));
}

int64_t RegisterDBResListEx(const std::string& prefix, const std::optional<SuperValue>& list, int64_t restype,
                            const std::string& groupid) {
  std::vector<DBResRegistry::Entry> entries;
  int64_t n = CollectList(prefix, list, restype, groupid, entries);
  // Takes the lock once per entry, so readers may see part of the list, and older records of the
  // group stay. ReplaceDBResFromJson is the one-step alternative.
  for (auto& [id, rec] : entries) dbresMap().Store(id, std::move(rec));
  return n;
}

Result<int64_t> RegisterDBResFromJson(const std::string& prefix, const SuperValue& parsed, int64_t restype,
                                      const std::string& groupid) {
  return Ok(RegisterDBResListEx(prefix, ItemList(parsed), restype, groupid));
}

Result<int64_t> RegisterDBResFromFile(const std::string& prefix, const std::string& path, int64_t restype,
                                      const std::string& groupid) {
  auto [parsed, err] = NewSVFromFile(path);
  if (err) return {0, err};
  return RegisterDBResFromJson(prefix, parsed, restype, groupid);
}

// Content without items still empties the group and returns 0; the download path guards against
// that by calling CountDBResDefinitions first.
Result<int64_t> ReplaceDBResFromJson(const std::string& prefix, const SuperValue& parsed, int64_t restype,
                                     const std::string& groupid) {
  std::vector<DBResRegistry::Entry> entries;
  int64_t n = CollectList(prefix, ItemList(parsed), restype, groupid, entries);
  dbresMap().Replace(restype, groupid, entries);
  return Ok(n);
}

int64_t CountDBResDefinitions(const SuperValue& parsed) {
  std::vector<DBResRegistry::Entry> entries;
  CollectList("", ItemList(parsed), 0, "", entries);
  int64_t n = 0;
  for (const auto& [id, rec] : entries) {
    // A JSON reply such as {"code":-1} also yields an entry, named "code", but its text does not
    // open with a brace, so it counts 0 and is not taken for a resource file.
    if (rec->has_conf && rec->conf_text.starts_with('{')) ++n;
  }
  return n;
}

void DBResCleanEx(int64_t restype, const std::string& groupid) {
  dbresMap().Clean(restype, groupid);
}

std::optional<SuperValue> GetDBRes(std::string_view id) {
  std::shared_ptr<const dbresRec> rec = dbresMap().Load(id);
  if (!rec || !rec->has_conf) return std::nullopt;
  auto [conf, err] = NewSVFromBuf(rec->conf_text);
  if (err) return std::nullopt;
  return conf;
}

std::optional<SuperValue> ResolveDBRes(HttpRec& rec, const std::string& id) {
  auto [handled, value] = rec.ActionEx(ActionGetDBRes, {AnyValue(id)});
  // A hook that answers with nothing counts as no answer, and the registry decides; any other
  // answer is final.
  if (handled && !value.IsNone()) return SuperValueOf(value);
  return GetDBRes(id);
}

bool DBResFromDatabase(const Error& err) {
  static constexpr std::string_view kHelperRefusals[] = {kErrNoUpdateTable, kErrNoUpdateData, kErrNoDeleteCondition,
                                                         kErrBadFieldName, kErrKeyValuesMissing};
  const std::string& text = err.message();
  for (std::string_view refusal : kHelperRefusals) {
    if (text == refusal) return false;
  }
  // The row-limit text contains a number, so only the part of the format before its first "%" is
  // compared; the other refusals must match in full.
  constexpr std::string_view kTooMany = kFmtTooManyRows.substr(0, kFmtTooManyRows.find('%'));
  return !std::string_view(text).starts_with(kTooMany);
}

std::optional<std::string> DBResFailureAnswer(HttpRec& rec, const Error& err) {
  // The helper's own refusals never reach the hook, so their text stands in the reply.
  if (!DBResFromDatabase(err)) return std::nullopt;
  auto [handled, value] = rec.ActionEx(ActionFailureText, {AnyValue(err.message())});
  if (!handled || !value.IsText()) return std::nullopt;
  return value.AsText();
}

Error DownResFromServ(const std::string& url, const std::string& path) {
  auto [reply, err] = HttpGet(url, kDownResTimeout);
  if (err) return err;
  if (reply.status != 200) return Error(reply.status_text);
  auto [n, write_err] = NewFileData(path, reply.body);
  (void)n;
  return write_err;
}

void responseErr(const SuperValue& entry, HttpRec& rec) {
  int64_t code = entry.IsObject() ? entry.AsInt64("errcode", 0) : 0;
  std::string msg = entry.IsObject() ? entry.StringByName("msg", "") : std::string();
  // Zero and empty values are left out of the reply, while "code" -1 is set even for an entry that
  // is not an object.
  if (code != 0) rec.Resp.SetKeyValue("errcode", AnyValue(code));
  if (!msg.empty()) rec.Resp.SetKeyValue("msg", AnyValue(msg));
  rec.Resp.SetKeyValue("code", AnyValue(int64_t{-1}));
  rec.ResponseAsJSON();
}

bool checkVarByResConf(const std::optional<SuperValue>& check, HttpRec& rec) {
  if (!check) return true;
  bool passed = true;
  check->Range([&](std::string_view name, SuperValue& entry) {
    auto [handled, value] = rec.ActionEx(ActionCheckVar, {AnyValue(std::string(name))});
    bool ok = false;
    // A variable the hook does not answer fails the check, whatever value is expected.
    if (handled) {
      std::string text = GetStrValue(value, "");
      std::string expected = entry.IsObject() ? entry.StringByName("value", "") : std::string();
      if (expected == kCheckNotEmpty) {
        ok = !text.empty();
      } else if (text == expected) {
        ok = true;
      } else {
        size_t start = 0;
        // Pieces are compared untrimmed. For "1,2" and the text "2", the first pass compares "1"
        // and moves start to 2, and the second compares "2" and passes. The "<=" lets a trailing
        // comma yield an empty last piece, so "1," also accepts an empty text.
        while (!ok && start <= expected.size()) {
          size_t comma = expected.find(',', start);
          if (comma == std::string::npos) comma = expected.size();
          ok = std::string_view(expected).substr(start, comma - start) == text;
          start = comma + 1;
        }
      }
    }
    if (!ok) {
      responseErr(entry, rec);
      passed = false;
    }
    // Stops at the first failed entry, so a refused request is answered once.
    return ok;
  });
  return passed;
}

}  // namespace gnss
