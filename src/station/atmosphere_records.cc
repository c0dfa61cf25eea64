#include "station/atmosphere_records.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "data/dao_helper.h"
#include "data/json_reader.h"
#include "data/sql_builder.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "station/config_records.h"
#include "web/db_write_queues.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kParamWarning[] = "接口参数异常！";

// A decimal integer with an optional sign and digits only; none otherwise
// (blanks, fractions and values past 64 bits included).
std::optional<int64_t> DecimalInteger(std::string_view text) {
  size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  if (at == text.size()) return std::nullopt;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string SpanText(const std::string& received) {
  std::string text = ReplaceAll(received, "RunningTime:", "");
  text = ReplaceAll(std::move(text), "days", "天");
  text = ReplaceAll(std::move(text), "hour", "时");
  text = ReplaceAll(std::move(text), "min", "分");
  return ReplaceAll(std::move(text), "sec", "秒");
}

std::string RateText(double rate) {
  char out[64];
  std::snprintf(out, sizeof out, "%.3f", rate);
  return out;
}

// The decimal text of a sum that may pass 64 bits.
std::string WideDecimal(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (m != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + digits : digits;
}

// The text read as a JSON value: a lone number as that number; none when the
// text is no JSON.
std::optional<SuperValue> JsonValueOf(const std::string& text) {
  auto [value, err] = NewSVFromBuf(text);
  if (!err) return value;
  auto heap = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*heap, text);
  if (r.err || r.root != nullptr) return std::nullopt;
  // Only a number: read it as the one element of a list.
  auto [list, list_err] = NewSVFromBuf("[" + text + "]");
  if (list_err || !list.IsArray() || list.Length() != 1) return std::nullopt;
  return list.ValueByIndex(0);
}

const char* Grade(int64_t n, int64_t good, int64_t warn) {
  if (n >= good) return "good";
  if (n < warn) return "bad";
  return "warn";
}

constexpr std::array<const char*, 4> kSystems = {"C", "G", "R", "E"};
constexpr std::array<const char*, 4> kSystemGrades = {"BDS", "GPS", "GLO", "GAL"};

void Update(DAOHelper& dao, HttpRec& rec) {
  std::string projectid = rec.QryAsStringEx("projectid", "", false);
  SuperValue body = rec.Req ? *rec.Req : NewSVObject();
  auto base = body.ValueByName("base");
  auto rove = body.ValueByName("rove");
  auto satellites = body.ValueByName("satellites");
  auto status = body.ValueByName("status");
  auto time = body.ValueByName("time");
  if (!base || !rove || !status || !time) {
    AppLogger().WarnTypef("DB", "大气信息接口调用异常：%s", kParamWarning);
    rec.ResponseJSONValues("code", -1, "msg", "接收大气信息接口调用异常,base或rove参数为空!");
    return;
  }
  std::string base_text = base->String();
  std::string rove_text = rove->String();
  std::string lineid = base_text + "-" + rove_text;
  SuperValue record = NewSVObject();
  record.SetKeyValues("fprojectid", projectid, "flineid", lineid, "fbase", base_text, "frove", rove_text);
  if (satellites) {
    std::optional<SuperValue> value = JsonValueOf(satellites->String());
    if (!value) return;  // the client is left without a reply body
    record.SetKeyValue("fsatellites", *value);
  } else {
    record.SetKeyValue("fsatellites", AnyValue(""));
  }
  record.SetKeyValues("fstatus", status->String(), "ftime", time->String());
  const AnyValue key[] = {AnyValue(lineid)};
  auto [row, err] = dao.GetFirstRow("select FBase from base_line where flineid=?", key);
  if (err) {
    AppLogger().WarnTypef("DB", "根据flineid查询基线失败：%s", err.message());
    return;  // the client is left without a reply body
  }
  if (!row) {
    rec.ResponseJSONValues("code", 0, "msg", "未查询到此基线！");
    return;
  }
  dao.Updatetable = "base_line";
  dao.Keyfields = "flineid";
  auto [written, update_err] = dao.UpdateEx(&record, "", nullptr, nullptr);
  if (update_err) {
    AppLogger().Warn(update_err.message());
    rec.ResponseJSONValues("code", -1, "upcnt", written.rows);
    return;
  }
  rec.ResponseJSONValues("code", 0);
}

const Route kAtmosphereRoutes[] = {
    {kRecAtmosphereRoute, RouteGate::kNone, [](RouteCall& c) { return WithConnection(kHostSource, c.rec, Update); }},
};

}  // namespace

SyncMap<std::string>& atmoCache() {
  static auto* cache = new SyncMap<std::string>;  // written back by jobs until the process ends
  return *cache;
}

std::vector<int64_t> strarr2intarr(std::string_view text) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.push_back(DecimalInteger(piece).value_or(0));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<SuperValue> GradeCounts(const SuperValue& thresholds, const SuperValue& message) {
  if (!thresholds.IsObject()) return std::nullopt;
  std::optional<SuperValue> good = thresholds.ValueByName("good");
  std::optional<SuperValue> warn = thresholds.ValueByName("warn");
  if (!good || !warn || !good->IsObject() || !warn->IsObject()) return std::nullopt;
  std::vector<int64_t> good_list = strarr2intarr(good->StringByName("CGRE", ""));
  std::vector<int64_t> warn_list = strarr2intarr(warn->StringByName("CGRE", ""));
  if (good_list.size() < 4 || warn_list.size() < 4) return std::nullopt;
  const bool counted = message.IsObject();
  bool all_good = true;
  bool any_bad = false;
  std::array<const char*, 4> grades{};
  for (size_t i = 0; i < kSystems.size(); ++i) {
    int64_t n = counted ? message.AsInt64(kSystems[i], 0) : 0;
    grades[i] = Grade(n, good->AsInt64(kSystems[i], 0), warn->AsInt64(kSystems[i], 0));
    all_good = all_good && n >= good_list[i];
    any_bad = any_bad || n < warn_list[i];
  }
  SuperValue grading = NewSVObject();
  grading.SetKeyValue("CGRE", AnyValue(all_good ? "good" : any_bad ? "bad" : "warn"));
  for (size_t i = 0; i < kSystemGrades.size(); ++i) grading.SetKeyValue(kSystemGrades[i], AnyValue(grades[i]));
  return grading;
}

std::optional<SuperValue> bsline_eva(const SuperValue& message) {
  SqlRow row = getFirstrow("FConfig", "sys_config", "FID", kBaseLineStateId);
  SuperValue thresholds = NewSVObject();
  if (!row.empty()) {
    auto [parsed, err] = NewSVFromBuf(row[0].AsBytes());
    if (err) return std::nullopt;
    thresholds = parsed;
  }
  return GradeCounts(thresholds, message);
}

std::optional<SuperValue> AtmosphereRecord(const std::string& projectid, const SuperValue& message,
                                           const SuperValue& grading) {
  auto text = [&](const char* name) { return message.StringByName(name, ""); };
  std::string base = text("base");
  std::string rove = text("rove");
  // The texts in record order; the satellites and the grading are placed
  // after the first four.
  std::vector<std::pair<std::string, std::string>> head = {
      {"fprojectid", projectid}, {"flineid", base + "-" + rove}, {"fbase", base}, {"frove", rove}};
  std::vector<std::pair<std::string, std::string>> tail = {
      {"ftime", ReplaceAll(text("time"), "/", " ")},
      {"baseline_runing_span", SpanText(text("baseline_runing-span"))},
      {"main_runing_span", SpanText(text("main_runing-span"))},
      {"sigma", text("sigma")},
  };
  tail.emplace_back("CGRE", grading.StringByName("CGRE", ""));
  for (const char* g : kSystemGrades) tail.emplace_back(g, grading.StringByName(g, ""));
  std::string glo = text("R");
  tail.emplace_back("BDS_sat", text("C"));
  tail.emplace_back("GPS_sat", text("G"));
  tail.emplace_back("GLO_sat", glo.empty() ? "0" : glo);
  tail.emplace_back("GAL_sat", text("E"));
  __int128 sum = 0;
  for (const char* s : kSystems) sum += DecimalInteger(text(s)).value_or(0);
  tail.emplace_back("CGRE_sat", WideDecimal(sum));
  for (const char* s : kSystems) {
    const std::string x(s);
    auto rate = [&](const char* figure) {
      return RateText(message.IsObject() ? message.AsFloat64(x + figure, 0) : 0.0);
    };
    tail.emplace_back(x + "_maxslip", text((x + "_maxslip").c_str()));
    tail.emplace_back(x + "_nlfixrate", rate("_nlfixrate"));
    tail.emplace_back(x + "_reset", text((x + "_reset").c_str()));
    tail.emplace_back(x + "_sliprate", rate("_sliprate"));
    tail.emplace_back(x + "_validrate", rate("_validrate"));
    tail.emplace_back(x + "_wlfixrate", rate("_wlfixrate"));
  }
  // A member that came as JSON null reads as the word; it is stored empty.
  for (auto& member : head) member.second = ReplaceAll(std::move(member.second), "null", "");
  for (auto& member : tail) member.second = ReplaceAll(std::move(member.second), "null", "");
  std::string satellites_text = ReplaceAll(text("satellites"), "null", "");

  SuperValue record = NewSVObject();
  for (const auto& [name, value] : head) record.SetKeyValue(name, AnyValue(value));
  if (satellites_text.empty()) {
    record.SetKeyValue("fsatellites", AnyValue(""));
  } else {
    std::optional<SuperValue> satellites = JsonValueOf(satellites_text);
    if (!satellites) return std::nullopt;
    record.SetKeyValue("fsatellites", CopySV(*satellites));
  }
  record.SetKeyValue("fstatus", CopySV(grading));
  for (const auto& [name, value] : tail) record.SetKeyValue(name, AnyValue(value));
  return record;
}

void storage_atmo(const std::string& projectid, const SuperValue& message, std::string_view channel) {
  PanicHandler([&] {
    DAOHelper gate(kHostSource);
    if (Error err = gate.PrepareDBConn()) {
      AppLogger().WarnTypef("DB", "重载数据库配置时出现了异常：%s", err.message());
      (void)gate.Close();  // nothing was opened
      return;
    }
    std::optional<SuperValue> grading = bsline_eva(message);
    if (!grading) {
      AppLogger().Warnf("频道[%s]的大气信息无法评定基线状态(BASE-LINE-STATE-CONF不可用), 已丢弃", channel);
      (void)gate.Close();  // only a gate
      return;
    }
    auto text = [&](const char* name) { return message.IsObject() ? message.StringByName(name, "") : std::string(); };
    std::string base = text("base");
    std::string rove = text("rove");
    if (base.empty() || rove.empty() || text("time").empty()) {
      std::fputs((message.ToString() + "\n").c_str(), stdout);
      AppLogger().WarnTypef("DB", "大气信息接口调用异常：%s", kParamWarning);
      (void)gate.Close();  // only a gate
      return;
    }
    std::optional<SuperValue> record = AtmosphereRecord(projectid, message, *grading);
    if (!record) {
      AppLogger().Warnf("频道[%s]的大气信息satellites不是JSON, 已丢弃", channel);
      (void)gate.Close();  // only a gate
      return;
    }
    RecUpdateUpbuilder builder;
    record->Range([&](std::string_view key, SuperValue& value) {
      builder.SetValue(std::string(key), AnyValue(value.String()));
      return true;
    });
    (void)mainDbQueue().Push(builder.BuildInsert("base_line_history"));  // a full queue refuses and logs it
    atmoCache().Store(base + "-" + rove, record->ToString());
    (void)gate.Close();  // only a gate
  });
}

RouteGroup AtmosphereRoutes() {
  return kAtmosphereRoutes;
}

}  // namespace gnss
