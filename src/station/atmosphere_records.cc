#include "station/atmosphere_records.h"

#include <array>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "data/dao_helper.h"
#include "data/json_reader.h"
#include "data/sql_builder.h"
#include "foundation/logger.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "station/config_records.h"
#include "web/db_write_queues.h"
#include "web/replies.h"

namespace gnss {

namespace {

constexpr char kParamWarning[] = "接口参数异常！";
constexpr char kMsgMissingBaseRove[] = "接收大气信息接口调用异常,base或rove参数为空!";
// Room for "%.3f" of the largest double: 309 digits, a sign, the point and three.
constexpr size_t kMaxFixedRateChars = 320;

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

std::string SpanText(const std::string& received) {
  std::string text = ReplaceAll(received, "RunningTime:", "");
  text = ReplaceAll(text, "days", "天");
  text = ReplaceAll(text, "hour", "时");
  text = ReplaceAll(text, "min", "分");
  return ReplaceAll(text, "sec", "秒");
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

// The text read as a JSON value within the limits: a lone number as that
// number; none when the text is no JSON or past the limits.
std::optional<SuperValue> JsonValueOf(const std::string& text, const json::ReadLimits& limits) {
  auto heap = json::Heap::Make();
  json::ReadOutcome r = json::ReadJson(*heap, text, limits);
  if (r.err) return std::nullopt;
  if (r.root != nullptr) return SuperValue(std::move(heap), r.root);
  // Only a number: read it as the one element of a list.
  auto [list, list_err] = NewSVFromBuf("[" + text + "]");
  if (list_err || !list.IsArray() || list.Length() != 1) return std::nullopt;
  return list.ValueByIndex(0);
}

// The widths of the record's columns; a text column holds 65,535 bytes.
struct ColumnWidth {
  std::string_view name;
  size_t width;
  bool bytes;  // a text column, counted in bytes; else characters
};

constexpr size_t kTextColumnBytes = 65535;
constexpr size_t kFigureColumnChars = 64;  // the per-system figures

constexpr ColumnWidth kColumnWidths[] = {
    {"fprojectid", 128, false},
    {"flineid", 255, false},
    {"fbase", 128, false},
    {"frove", 128, false},
    {"fsatellites", kTextColumnBytes, true},
    {"fstatus", kTextColumnBytes, true},
    {"ftime", 64, false},
    {"baseline_runing_span", 255, false},
    {"main_runing_span", 255, false},
    {"sigma", 64, false},
    {"CGRE", 16, false},
    {"BDS", 16, false},
    {"GPS", 16, false},
    {"GLO", 16, false},
    {"GAL", 16, false},
    {"BDS_sat", 32, false},
    {"GPS_sat", 32, false},
    {"GLO_sat", 32, false},
    {"GAL_sat", 32, false},
    {"CGRE_sat", 32, false},
};

// The number of UTF-8 characters of the text (a stray byte counts as one).
size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

const char* Grade(int64_t n, int64_t good, int64_t warn) {
  if (n >= good) return "good";
  if (n < warn) return "bad";
  return "warn";
}

constexpr std::array<const char*, 4> kSystems = {"C", "G", "R", "E"};
constexpr std::array<const char*, 4> kSystemGrades = {"BDS", "GPS", "GLO", "GAL"};

RouteOutcome OnHttpSysUserRecAtmosphere(RouteCall& call) {
  HttpRec& rec = call.rec;
  DAOHelper& dao = *call.dao;
  std::string projectid = rec.QryAsString("projectid");
  SuperValue body = rec.Req ? *rec.Req : NewSVObject();
  auto base = body.ValueByName("base");
  auto rove = body.ValueByName("rove");
  auto satellites = body.ValueByName("satellites");
  auto status = body.ValueByName("status");
  auto time = body.ValueByName("time");
  if (!base || !rove || !status || !time) {
    return RouteFailure(kMsgMissingBaseRove, "DB", std::string("大气信息接口调用异常：") + kParamWarning);
  }
  std::string base_text = base->String();
  std::string rove_text = rove->String();
  std::string lineid = base_text + "-" + rove_text;
  SuperValue record = NewSVObject();
  record.SetKeyValues("fprojectid", projectid, "flineid", lineid, "fbase", base_text, "frove", rove_text);
  if (satellites) {
    std::optional<SuperValue> value = JsonValueOf(satellites->String(), rec.JsonLimits());
    if (!value) return NoReply{};
    record.SetKeyValue("fsatellites", *value);
  } else {
    record.SetKeyValue("fsatellites", AnyValue(""));
  }
  record.SetKeyValues("fstatus", status->String(), "ftime", time->String());
  const AnyValue key[] = {AnyValue(lineid)};
  auto [row, err] = dao.GetFirstRow("select FBase from base_line where flineid=?", key);
  if (err) {
    AppLogger().WarnTypef("DB", "根据flineid查询基线失败：%s", err.message());
    return NoReply{};
  }
  if (!row) {
    rec.ResponseJSONValues("code", 0, "msg", "未查询到此基线！");
    return Answered{};
  }
  dao.Updatetable = "base_line";
  dao.Keyfields = "flineid";
  auto [written, update_err] = dao.UpdateEx(&record, "", nullptr, nullptr);
  if (update_err) {
    AppLogger().Warn(update_err.message());
    rec.ResponseJSONValues("code", -1, "upcnt", written.rows);  // the count written, not a text
    return Answered{};
  }
  rec.ResponseJSONValues("code", 0);
  return Answered{};
}

const Route kAtmosphereRoutes[] = {
    {.path = kRecAtmosphereRoute,
     .gate = RouteGate::kInternalKey,
     .work = OnHttpSysUserRecAtmosphere,
     .headers = RouteHeaders::kNone,
     .refusal = kMsgMissingBaseRove,
     .data_source = kHostSource},
};

}  // namespace

std::string RateText(double rate) {
  // Fixed notation of any magnitude: the largest double has 309 digits.
  std::string out(kMaxFixedRateChars, '\0');
  auto [end, err] = std::to_chars(out.data(), out.data() + out.size(), rate, std::chars_format::fixed, 3);
  if (err != std::errc()) return std::string();  // cannot happen: the room fits every double
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

std::optional<std::string> MemberOverColumn(const SuperValue& record) {
  std::optional<std::string> over;
  (void)record.Range([&](std::string_view key, SuperValue& value) {
    ColumnWidth width{key, kFigureColumnChars, false};
    for (const ColumnWidth& w : kColumnWidths) {
      if (w.name == key) width = w;
    }
    const std::string text = value.String();
    const size_t size = width.bytes ? text.size() : CharCount(text);
    if (size > width.width) {
      over = std::string(key);
      return false;
    }
    return true;
  });
  return over;
}

SyncMap<std::string>& atmoCache() {
  static auto* cache = new SyncMap<std::string>;  // written back by jobs until the process ends
  return *cache;
}

std::vector<int64_t> strarr2intarr(std::string_view text) {
  std::vector<int64_t> out;
  for (const std::string& piece : SplitAt(text, ',')) out.push_back(DecimalInteger(piece).value_or(0));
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
  for (auto& member : head) member.second = ReplaceAll(member.second, "null", "");
  for (auto& member : tail) member.second = ReplaceAll(member.second, "null", "");
  std::string satellites_text = ReplaceAll(text("satellites"), "null", "");

  SuperValue record = NewSVObject();
  for (const auto& [name, value] : head) record.SetKeyValue(name, AnyValue(value));
  if (satellites_text.empty()) {
    record.SetKeyValue("fsatellites", AnyValue(""));
  } else {
    // A message of the processing services' own Redis channel, read as before.
    std::optional<SuperValue> satellites = JsonValueOf(satellites_text, json::ReadLimits{});
    if (!satellites) return std::nullopt;
    record.SetKeyValue("fsatellites", CopySV(*satellites));
  }
  record.SetKeyValue("fstatus", CopySV(grading));
  for (const auto& [name, value] : tail) record.SetKeyValue(name, AnyValue(value));
  return record;
}

void storage_atmo(const std::string& projectid, const SuperValue& message, std::string_view channel) {
  PanicHandler([&] {
    // A probe: a message is kept only while the database answers, though
    // its row goes to the cache and the queue, not through this connection.
    DAOHelper probe(kHostSource);
    if (Error err = probe.PrepareDBConn()) {
      LogDatabaseFailure(err);
      return;
    }
    std::optional<SuperValue> grading = bsline_eva(message);
    if (!grading) {
      AppLogger().Warnf("频道[%s]的大气信息无法评定基线状态(BASE-LINE-STATE-CONF不可用), 已丢弃", channel);
      return;
    }
    auto text = [&](const char* name) { return message.IsObject() ? message.StringByName(name, "") : std::string(); };
    std::string base = text("base");
    std::string rove = text("rove");
    if (base.empty() || rove.empty() || text("time").empty()) {
      // One line, cut to a bound: the message form would span many lines.
      PrintStdoutLine(ShortenForLog(message.AsJSONBytes(true)));
      AppLogger().WarnTypef("DB", "大气信息接口调用异常：%s", kParamWarning);
      return;
    }
    std::optional<SuperValue> record = AtmosphereRecord(projectid, message, *grading);
    if (!record) {
      AppLogger().Warnf("频道[%s]的大气信息satellites不是JSON, 已丢弃", channel);
      return;
    }
    if (std::optional<std::string> member = MemberOverColumn(*record)) {
      // Refused whole: a value no column can take would be held in the
      // cache for good and fail its statement every minute.
      AppLogger().Warnf("频道[%s]的大气信息(基线%s)的%s超出列宽, 已丢弃", ShortenForLog(channel, kShownNameBytes),
                        ShortenForLog(base + "-" + rove, kShownNameBytes), *member);
      return;
    }
    RecUpdateUpbuilder builder;
    record->Range([&](std::string_view key, SuperValue& value) {
      builder.SetValue(std::string(key), AnyValue(value.String()));
      return true;
    });
    // Cached before its row is queued: whoever sees the row finds the record.
    atmoCache().Store(base + "-" + rove, record->ToString());
    (void)mainDbQueue().Push(builder.BuildInsert("base_line_history"));  // a full queue refuses and logs it
  });
}

RouteGroup AtmosphereRoutes() {
  return kAtmosphereRoutes;
}

}  // namespace gnss
