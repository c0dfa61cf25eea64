#include "station/baseline_intake.h"

#include <memory>
#include <mutex>
#include <vector>

#include "data/dao_helper.h"
#include "data/db_conn.h"
#include "data/plg_ex_redis.h"
#include "data/row_json.h"
#include "data/sql_builder.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "foundation/time_helpers.h"
#include "station/atmosphere_records.h"
#include "station/config_records.h"
#include "web/db_write_queues.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kComputingConfQuery[] = "SELECT FConfig FROM sys_config WHERE FConfType = '0'";
constexpr char kLineLookup[] = "select * from base_line where flineid=?";
constexpr char kMsgNoBsLines[] = "bslines长度为0!";

// The newest list: built whole by its writer, then swapped in; readers copy
// it under the same lock, since a first read of a tree changes it.
struct NewestList {
  std::mutex mu;
  std::shared_ptr<SuperValue> list;  // guarded by mu
};

NewestList& Newest() {
  static auto* newest = new NewestList;  // lives until the process ends: deliveries may still read it
  return *newest;
}

void PublishNewest(std::shared_ptr<SuperValue> list) {
  NewestList& newest = Newest();
  std::lock_guard lock(newest.mu);
  newest.list = std::move(list);
}

// The plug-ins of the subscribed channels; never closed.
struct Plugins {
  std::mutex mu;
  std::vector<std::shared_ptr<PlgExRedis>> all;  // guarded by mu
};

Plugins& AllPlugins() {
  static auto* plugins = new Plugins;  // their receiving threads run until the process ends
  return *plugins;
}

// The line of one list element, and the record of a new baseline.
struct Line {
  std::string id;
  SuperValue record;
};

Line LineOf(const std::string& projectid, const SuperValue& element) {
  std::string base = element.IsObject() ? element.StringByName("base", "") : std::string();
  std::string rove = element.IsObject() ? element.StringByName("rove", "") : std::string();
  Line line;
  line.id = base + "-" + rove;
  line.record = NewSVObject();
  line.record.SetKeyValues("fprojectid", projectid, "flineid", line.id, "fbase", base, "frove", rove);
  return line;
}

// A row counts as present only when its first column holds a text.
bool RowPresent(const std::optional<SqlRow>& row) {
  return row && !row->empty() && !(*row)[0].value.IsNone() && !(*row)[0].AsString("").empty();
}

void QueueBaselineInsert(const SuperValue& record) {
  RecUpdateUpbuilder builder;
  record.Range([&](std::string_view key, SuperValue& value) {
    builder.SetValue(std::string(key), AnyValue(value.String()));
    return true;
  });
  (void)mainDbQueue().Push(builder.BuildInsert("base_line"));  // a full queue refuses and logs it
}

enum class ChannelKind { kAtmosphere, kLines };

SubscribeCallback ChannelHandler(ChannelKind kind) {
  return [kind](const AnyValue&, const std::string& channel, const AnyValue&, const AnyValue& data, const AnyValue&,
                bool&) {
    bool handled = false;
    PanicHandler([&] {
      std::string projectid = ProjectOfChannel(channel);
      if (data.kind() != ValueKind::kBytes) return;  // the plug-in's notice of a subscription
      auto [message, err] = NewSVFromBuf(data.AsBytes().data);
      if (err) {
        AppLogger().Warnf("频道[%s]的消息不是JSON, 已丢弃: %s", channel, ShortenForLog(err.message()));
        return;
      }
      if (kind == ChannelKind::kAtmosphere) {
        storage_atmo(projectid, message, channel);
      } else {
        storage_bsline(projectid, message, channel);
      }
      handled = true;
    });
    return handled;
  };
}

void Subscribe(const SuperValue& redis_conf, const std::string& channel, ChannelKind kind) {
  auto [plg, err] = CreatePlgExRedisFunc({});
  if (err || plg == nullptr) return;
  (void)plg->ReloadConf(redis_conf);  // never fails; an empty address leaves it without a client
  plg->SubscribeChannel(channel, AnyValue(channel), ChannelHandler(kind));
  Plugins& plugins = AllPlugins();
  std::lock_guard lock(plugins.mu);
  plugins.all.push_back(std::move(plg));
}

void SubscribeAll(DAOHelper& dao) {
  auto [result, err] = dao.Conn()->GetRowListWithColumns(kComputingConfQuery);
  if (err) {
    AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", kComputingConfQuery, err.message());
    return;
  }
  if (result.rows.empty()) {
    AppLogger().Warn("未查询到FConfType = '0'的运算配置");
    return;
  }
  SuperValue rows = NewSVObject();
  SuperValue list = rows.ForceByPath("rows");
  if (Error copy_err = JsonCopyFromRowsAndColumn2(list, result.rows, result.columns)) {
    AppLogger().WarnTypef("SQL", "SQL(%s)执行异常:%s", kComputingConfQuery, copy_err.message());
    return;
  }
  SuperValue redis_conf = NewSVObjectFromBufIfErrThenNew(redisConf());
  list.Range([&](std::string_view, SuperValue& row) {
    std::string text = row.StringByName("fconfig", "");
    if (text.empty()) return true;
    auto [conf, parse_err] = NewSVFromBuf(text);
    if (parse_err || !conf.IsObject()) return true;
    std::string atom = conf.StringByName(kAtomChannelKey, "");
    std::string line = conf.StringByName(kLineChannelKey, "");
    // Both or neither: a configuration naming one channel is not yet complete.
    if (atom.empty() || line.empty()) return true;
    Subscribe(redis_conf, atom, ChannelKind::kAtmosphere);
    Subscribe(redis_conf, line, ChannelKind::kLines);
    return true;
  });
}

RouteOutcome OnHttpSysUserRecBaseLine(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  std::string projectid = rec.QryAsString("projectid");
  std::optional<SuperValue> bslines;
  if (rec.Req) bslines = rec.Req->ValueByName("bslines");
  // The lines are read from the list that becomes the newest one, as a
  // Redis list's are: reading a station's name turns it into text there, so
  // "/debug/findbsline" writes it as text (a byte that is no UTF-8 as
  // U+FFFD), not as the bytes that came.
  auto list = bslines ? std::make_shared<SuperValue>(CopySV(*bslines)) : nullptr;
  std::vector<SuperValue> elements;
  if (list && (list->IsArray() || list->IsObject())) {
    list->Range([&](std::string_view, SuperValue& element) {
      elements.push_back(element);
      return true;
    });
  }
  std::vector<Line> lines;
  lines.reserve(elements.size());
  for (const SuperValue& element : elements) lines.push_back(LineOf(projectid, element));
  elements.clear();                // no handle on the list outlives its publication
  PublishNewest(std::move(list));  // never changed once published
  PrintStdoutLine(projectid);
  if (!bslines) return RouteFailure(kMsgNoBsLines);
  dao.Updatetable = "base_line";
  dao.Keyfields = "flineid";
  for (const Line& line : lines) {
    const AnyValue key[] = {AnyValue(line.id)};
    auto [row, err] = dao.GetFirstRow(kLineLookup, key);
    if (err) {
      AppLogger().WarnTypef("DB", "数据源配置查询异常：%s", err.message());
      return NoReply{};
    }
    if (RowPresent(row)) continue;
    auto [written, insert_err] = dao.Insert(line.record);
    if (insert_err) return DatabaseFailure(std::string(kMsgInsertFailed), insert_err);
  }
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

RouteOutcome OnHttpSysUserFindNewBaseLine(RouteCall& call) {
  HttpRec& rec = call.rec;
  std::optional<SuperValue> list = NewestBsLines();
  if (!list) {
    rec.ResponseJSONValues("bslinemsg", "暂无最新基线！！");
    return Answered{};
  }
  int64_t n = list->IsArray() || list->IsObject() ? list->Length() : 0;
  rec.SetValues("bslinelenth", n, "bsline", *list);
  rec.ResponseAsJSON();
  return Answered{};
}

const Route kBaseLineRoutes[] = {
    {.path = kRecBaseLineRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserRecBaseLine,
     .headers = RouteHeaders::kNone,
     .refusal = kMsgNoBsLines,
     .data_source = kHostSource},
    // No parameters, so no parameter error: a request without the key gets no reply.
    {.path = kFindBaseLineRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserFindNewBaseLine,
     .headers = RouteHeaders::kNone},
};

}  // namespace

std::string ProjectOfChannel(std::string_view channel) {
  size_t at = channel.rfind('_');
  return std::string(at == std::string_view::npos ? channel : channel.substr(at + 1));
}

std::optional<SuperValue> NewestBsLines() {
  NewestList& newest = Newest();
  std::lock_guard lock(newest.mu);
  if (newest.list == nullptr) return std::nullopt;
  return CopySV(*newest.list);
}

void rec_atom_bsline() {
  PanicHandler([] {
    DAOHelper dao(kHostSource);
    if (Error err = dao.PrepareDBConn()) {
      AppLogger().WarnTypef("DB", "接受大气基线信息时连接数据库时出现了异常：%s", err.message());
      return;
    }
    SubscribeAll(dao);
  });
}

void storage_bsline(const std::string& projectid, const SuperValue& message, std::string_view channel) {
  PanicHandler([&] {
    DAOHelper dao(kHostSource);
    if (Error err = dao.PrepareDBConn()) {
      LogDatabaseFailure(err);
      return;
    }
    std::optional<SuperValue> received = message.IsObject() ? message.ValueByName("bslines") : std::nullopt;
    if (!received) {
      return;
    }
    auto list = std::make_shared<SuperValue>(received->IsArray() ? CopySV(*received) : NewSVFromBuf("[]").value);
    std::vector<SuperValue> elements;
    list->Range([&](std::string_view, SuperValue& element) {
      elements.push_back(element);
      return true;
    });
    std::vector<Line> lines;
    lines.reserve(elements.size());
    for (const SuperValue& element : elements) {
      lines.push_back(LineOf(projectid, element));
      if (std::optional<std::string> member = MemberOverColumn(lines.back().record)) {
        // Refused whole, before it becomes the newest list: a name no
        // column can take would be held until the next list.
        AppLogger().Warnf("频道[%s]的基线列表(基线%s)的%s超出列宽, 已丢弃", ShortenForLog(channel, kShownNameBytes),
                          ShortenForLog(lines.back().id, kShownNameBytes), *member);
        (void)dao.Close();  // nothing was written
        return;
      }
    }
    // No handle on the list, nor on a tree it links, outlives its
    // publication: a newer list may free the tree on another thread.
    elements.clear();
    {
      SuperValue stamp = NewSVObject();
      stamp.SetKeyValue("flastuptime", AnyValue(NowString()));
      list->ArrayAppendValue(stamp);
    }
    PublishNewest(std::move(list));  // never changed once published
    for (const Line& line : lines) {
      auto [cached, found] = atmoCache().Load(line.id);
      if (found && !cached.empty()) continue;
      const AnyValue key[] = {AnyValue(line.id)};
      auto [row, err] = dao.GetFirstRow(kLineLookup, key);
      if (err) {
        AppLogger().WarnTypef("DB", "数据源配置查询异常：%s", err.message());
        break;
      }
      if (!RowPresent(row)) QueueBaselineInsert(line.record);
    }
  });
}

RouteGroup BaseLineRoutes() {
  return kBaseLineRoutes;
}

}  // namespace gnss
