/*
 * Keeps three configuration texts in memory and answers record lookups over a connection made for
 * each call. LoadDataSrcConf builds a new immutable string for each text and swaps the shared
 * pointer to it, while the getters copy out of whichever string is current. The lookups report
 * failure differently: fid_get_config hands the error to its caller, getFirstrow logs it and
 * returns an empty row. The functions on the list of entries need no database and settle
 * duplicates in opposite ways, the last match for a configid and the first for a region.
 */
#include "station/config_records.h"

#include <atomic>
#include <memory>
#include <vector>

#include "data/dao_helper.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"

namespace gnss {

namespace {

using SharedText = std::atomic<std::shared_ptr<const std::string>>;

// The pointer starts at an empty string instead of null, so Load may dereference it before
// LoadDataSrcConf has run.
SharedText& ProjectTemplateText() {
  static NoDestructor<SharedText> text(std::make_shared<const std::string>());
  return *text;
}

SharedText& StationTemplateText() {
  static NoDestructor<SharedText> text(std::make_shared<const std::string>());
  return *text;
}

SharedText& RedisConfText() {
  static NoDestructor<SharedText> text(std::make_shared<const std::string>());
  return *text;
}

// The shared pointer returned by load() lives until the end of the statement, so the string is
// copied out before a concurrent store can release it.
std::string Load(SharedText& text) {
  return *text.load();
}

// Prints a lookup that found nothing or failed, for the operator watching
// the console.
void PrintLookup(std::string_view columns, std::string_view table, std::string_view names, std::string_view values) {
  std::string line = "select ";
  line += columns;
  line += " from ";
  line += table;
  line += " where ";
  line += names;
  line += "=";
  line += values;
  PrintStdoutLine(line);
}

}  // namespace

std::string projectTemplate() {
  return Load(ProjectTemplateText());
}

std::string stationTemplate() {
  return Load(StationTemplateText());
}

std::string redisConf() {
  return Load(RedisConfText());
}

StepResult LoadDataSrcConf() {
  DAOHelper dao(kHostSource);
  if (Error err = dao.PrepareDBConn()) {
    LogDatabaseFailure(err);
    return {false, "加载数据库配置时出现了异常"};
  }
  // One text to load: its record id, the slot it replaces, and the message returned when the
  // record is missing.
  struct Target {
    std::string_view id;
    SharedText* text;
    const char* missing;
  };
  // The order decides what a partial load leaves behind. If the station template is missing, the
  // new project template is already in place beside the old station template and the old Redis
  // address.
  const Target targets[] = {
      {kProjectTemplateId, &ProjectTemplateText(), "未查询到此配置"},
      {kStationTemplateId, &StationTemplateText(), "未查询到此配置！"},
      {kRedisAddrId, &RedisConfText(), "未查询到此配置！"},
  };
  for (const Target& target : targets) {
    const AnyValue args[] = {AnyValue(target.id)};
    auto [row, err] = dao.GetFirstRow("select FConfig from sys_config where FID=?", args);
    if (err) {
      AppLogger().WarnTypef("DB", "数据源配置查询异常：%s", err.message());
      return {false, err.message()};
    }
    if (!row) {
      AppLogger().Warn("未查询到此配置！");
      return {false, target.missing};
    }
    // A row without cells counts as loaded and replaces the previous text with an empty one; only
    // a missing row or an error keeps the old text.
    std::string content = row->empty() ? std::string() : (*row)[0].AsString("");
    target.text->store(std::make_shared<const std::string>(std::move(content)));
  }
  return {true, "加载数据源配置成功！"};
}

// The result has three outcomes, so a caller tests the error first and the optional second. The
// columns are pasted into the statement and must be fixed text; only the id is bound.
Result<std::optional<SuperValue>> fid_get_config(std::string_view columns, std::string_view id) {
  DAOHelper dao(kHostSource);
  if (Error err = dao.PrepareDBConn()) {
    LogDatabaseFailure(err);
    return {std::nullopt, std::move(err)};
  }
  std::string sql = "select ";
  sql += columns;
  sql += " from sys_config where FID=?";
  const AnyValue args[] = {AnyValue(id)};
  auto [row, err] = dao.GetFirstRow(sql, args);
  if (err) {
    AppLogger().WarnTypef("DB", "数据源配置查询异常：%s", err.message());
    return {std::nullopt, std::move(err)};
  }
  if (!row) {
    AppLogger().Warn("未查询到此配置!", "fid:", id, "fields:", columns);
    return {std::nullopt, Error()};
  }
  // Just the first cell is used, so further names in the columns are selected without effect.
  std::string content = row->empty() ? std::string() : (*row)[0].AsString("");
  auto [value, parse_err] = NewSVFromBuf(content);
  if (parse_err) return {std::nullopt, Error()};  // a text that is no JSON counts as no record
  return {std::move(value), Error()};
}

SqlRow getFirstrow(std::string_view columns, std::string_view table, std::string_view names, std::string_view values) {
  DAOHelper dao(kHostSource);
  if (Error err = dao.PrepareDBConn()) {
    AppLogger().WarnTypef("DB", "连接数据库时出现了异常：%s", err.message());
    return {};
  }
  std::string sql = "select ";
  sql += columns;
  sql += " from ";
  sql += table;
  sql += " where ";
  std::vector<AnyValue> args;
  // The values alone choose the form. Names "a,b" with values "1,2" give "a=? and b=?" bound to 1
  // and 2; without a comma in the values, the names go in whole before a single "=?".
  const bool two_keys = values.find(',') != std::string_view::npos;
  if (two_keys) {
    std::vector<std::string> name_list = SplitAt(names, ',');
    std::vector<std::string> value_list = SplitAt(values, ',');
    // Guards the read of name_list[1] below when the values hold a comma but the names do not.
    if (name_list.size() < 2) {
      return {};
    }
    sql += name_list[0] + "=? and " + name_list[1] + "=?";
    args = {AnyValue(value_list[0]), AnyValue(value_list[1])};
  } else {
    sql += names;
    sql += "=?";
    args = {AnyValue(values)};
  }
  auto [row, err] = dao.GetFirstRow(sql, args);
  if (err) {
    AppLogger().WarnTypef("DB", two_keys ? "数据库查询邀请码异常：%s" : "数据库查询异常：%s", err.message());
    if (!two_keys) PrintLookup(columns, table, names, values);
    return {};
  }
  if (!row) {
    PrintLookup(columns, table, names, values);
    AppLogger().Warn(table, "未查询到", names, "=", values, "的数据!");
    return {};
  }
  // The row sits inside the optional, so without the explicit move it would be copied.
  return std::move(*row);
}

std::vector<SuperValue> DataSrcEntries(const SuperValue& content) {
  std::vector<SuperValue> entries;
  if (!content.IsObject()) return entries;
  std::optional<SuperValue> list = content.ValueByName("list");
  // A missing or scalar "list" gives no entries, so the callers' loops simply do not run.
  if (!list || !(list->IsArray() || list->IsObject())) return entries;
  (void)list->Range([&](std::string_view, SuperValue& entry) {
    entries.push_back(entry);
    return true;
  });
  return entries;
}

namespace {

// An entry's member as text; an entry that is no object has none.
std::string EntryText(const SuperValue& entry, std::string_view name) {
  if (!entry.IsObject()) return "";
  return entry.StringByName(name, "");
}

}  // namespace

std::string RegionOfConfigId(const SuperValue& content, std::string_view configid) {
  std::string region;
  for (const SuperValue& entry : DataSrcEntries(content)) {
    // The test for "id" comes first because EntryText reads a missing member as "", which would
    // otherwise match an empty configid. The loop goes on after a match: with id 7 listed under
    // region A and then B, the result is B.
    if (entry.IsObject() && entry.ValueByName("id") && EntryText(entry, "id") == configid) {
      region = EntryText(entry, "region");
    }
  }
  return region;
}

std::optional<std::string> ConfigIdOfRegion(const SuperValue& content, std::string_view project) {
  // One rule for every caller: an entry without "region" is the project "",
  // so the station add, delete and switch all find the same configid.
  for (const SuperValue& entry : DataSrcEntries(content)) {
    // A matching entry without "id" yields an empty string, which is not the same as the nullopt
    // for no match.
    if (EntryText(entry, "region") == project) return EntryText(entry, "id");
  }
  return std::nullopt;
}

}  // namespace gnss
