/*
 * Finds and loads the configuration, keeps it for the process and reads typed values out of it.
 * LoadConfigFromAnyWhere tries the candidate files in order and stores a copy of the first that
 * loads, with its path, in one mutex-guarded holder. AppConfig, AppConfigString,
 * PackagePricesSetting and AppConfigInt read that holder under the same lock, so before a load
 * they give none or their fallback. CheckConfigShape, IntSettingOf and PackagePricesFrom work on
 * the tree passed to them and leave the holder alone.
 */
#include "data/app_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "data/json_reader.h"
#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"

namespace gnss {

namespace {

// Both fields are replaced under one lock, so the path belongs to the tree beside it. No value
// means nothing was loaded.
struct ConfigHolder {
  std::mutex mu;
  std::optional<SuperValue> value;  // guarded by mu
  std::string file;                 // guarded by mu
};

// Made on first use and never destroyed, so threads still running at process end can go on reading
// it.
ConfigHolder& Holder() {
  static NoDestructor<ConfigHolder> holder;
  return *holder;
}

}  // namespace

const std::string& AppUUID() {
  static NoDestructor<const std::string> uuid;
  return uuid.get();
}

std::optional<SuperValue> AppConfig() {
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  if (!holder.value) return std::nullopt;
  return CopySV(*holder.value);
}

std::string AppConfigString(std::string_view path, std::string_view fallback) {
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  if (!holder.value) return std::string(fallback);
  return holder.value->StringByPath(path, fallback);
}

PackagePrices PackagePricesFrom(const SuperValue& config) {
  PackagePrices prices;
  std::optional<SuperValue> member = config.ValueByName(kPackageFeesSetting);
  if (!member || member->node()->kind == json::Kind::kNull) return prices;
  // Set but unreadable: refusing every payment is the safe reading of a
  // price list the operator meant to have.
  prices.set = true;
  if (!member->IsObject()) {
    AppLogger().Errf("配置项%s不是对象, 所有套餐都不能付费", kPackageFeesSetting);
    return prices;
  }
  const SuperValue& list = *member;
  list.Range([&](std::string_view index, SuperValue&) {
    // The price is looked up by name in the list, not taken from the callback's value. An index
    // already in the map keeps its first entry. {"2":"30"} gives fees["2"] = "30".
    prices.fees.try_emplace(std::string(index), list.StringByName(index, ""));
    return true;
  });
  return prices;
}

PackagePrices PackagePricesSetting() {
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  if (!holder.value) return PackagePrices{};
  // Runs with the holder's lock held. The mutex is not recursive, so PackagePricesFrom must not
  // call AppConfig or another reader of the holder.
  return PackagePricesFrom(*holder.value);
}

std::vector<std::string> ConfigFileCandidates(std::string_view exe_name, std::string_view exe_dir) {
  const std::string name(exe_name);
  const std::string dir(exe_dir);
  // For "caster" in "/opt/x" the order is caster.config.json, /opt/x/caster.config.json,
  // /opt/x/app.config.json, /opt/x/config/app.config.json, config/app.config.json,
  // app.config.json. The working folder thus comes first for the executable's own name but last
  // for the shared one.
  std::vector<std::string> candidates = {name + ".config.json", dir + "/" + name + ".config.json"};
  for (std::string& path : ConfigFolderCandidates("app.config.json", exe_dir)) candidates.push_back(std::move(path));
  return candidates;
}

std::vector<std::string> ConfigFolderCandidates(std::string_view name, std::string_view exe_dir) {
  const std::string file(name);
  const std::string dir(exe_dir);
  return {dir + "/" + file, dir + "/config/" + file, "config/" + file, file};
}

std::optional<SuperValue> ReloadConfigFromAFile(const std::string& path) {
  // A folder by a candidate's name is refused here: reading one is an error
  // the file reader does not expect.
  struct stat st;
  // A failing stat falls through, leaving the file reader to report the reason.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    AppLogger().Errf("加载配置文件[%s]出现异常:%s", path, Sprintf("read %s: %s", path, std::strerror(EISDIR)));
    return std::nullopt;
  }
  auto [value, err] = NewSVFromFile(path);
  if (err) {
    // Without the parser's excerpt of the file: it may quote "token-key" or
    // "internal-key".
    AppLogger().Errf("加载配置文件[%s]出现异常:%s", path, json::ReadErrorReason(err.message()));
    return std::nullopt;
  }
  return value;
}

bool ReloadConfigFromLocalFromFile(const std::string& path, std::optional<SuperValue>* loaded) {
  if (!FileIsExists(path)) return false;
  std::optional<SuperValue> value = ReloadConfigFromAFile(path);
  // A file that exists but does not load counts as no match, so the search moves on to the next
  // candidate and `loaded` keeps its old value.
  if (!value) return false;
  AppLogger().Infof("加载配置文件成功:%s", path);
  *loaded = std::move(value);
  return true;
}

namespace {

// The ordered search; `file` gets the path of the one loaded.
std::optional<SuperValue> SearchConfig(std::string_view exe_name, std::string_view exe_dir, std::string* file) {
  std::optional<SuperValue> loaded;
  for (const std::string& path : ConfigFileCandidates(exe_name, exe_dir)) {
    if (ReloadConfigFromLocalFromFile(path, &loaded)) {
      *file = path;
      return loaded;
    }
  }
  // `file` is left as the caller passed it. LoadConfigFromAnyWhere passes an empty string, which
  // is how AppConfigFile comes to be empty.
  return std::nullopt;
}

}  // namespace

// Drops the path and does not touch the holder, so AppConfig is unchanged by this search.
std::optional<SuperValue> ReloadConfigFromLocalIn(std::string_view exe_name, std::string_view exe_dir) {
  std::string file;
  return SearchConfig(exe_name, exe_dir, &file);
}

std::optional<SuperValue> ReloadConfigFromLocal() {
  return ReloadConfigFromLocalIn(ExtractFileNameWithOutPathAndExt(ExecutablePath()), GetExecuteFileDirectory());
}

std::optional<SuperValue> LoadConfigFromAnyWhere() {
  std::string file;
  std::optional<SuperValue> found =
      SearchConfig(ExtractFileNameWithOutPathAndExt(ExecutablePath()), GetExecuteFileDirectory(), &file);
  // Locked only after the search, so readers do not wait for file access. A search that finds
  // nothing clears an earlier configuration.
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  // The kept tree is one of its own, so the caller's handle shares nothing with it.
  holder.value = found ? std::optional<SuperValue>(CopySV(*found)) : std::nullopt;
  holder.file = std::move(file);
  return found;
}

std::string AppConfigFile() {
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  return holder.file;
}

namespace {

std::string_view KindName(ConfigMemberKind kind) {
  switch (kind) {
    case ConfigMemberKind::kObject:
      return "对象";
    case ConfigMemberKind::kText:
      return "文本";
    case ConfigMemberKind::kTextList:
      return "文本数组";
  }
  return "";
}

// A text node has one of two kinds, and testing for one alone would refuse valid members.
bool IsTextNode(const SuperValue& value) {
  const json::Kind kind = value.node()->kind;
  return kind == json::Kind::kText || kind == json::Kind::kRawText;
}

bool HoldsKind(const SuperValue& value, ConfigMemberKind kind) {
  switch (kind) {
    case ConfigMemberKind::kObject:
      return value.IsObject();
    case ConfigMemberKind::kText:
      return IsTextNode(value);
    case ConfigMemberKind::kTextList: {
      if (!value.IsArray()) return false;
      bool texts = true;
      // The callback returns false at the first item that is no text, ending the walk before a
      // later item can overwrite the result. ["a",1,"b"] gives false; an empty array gives true.
      value.Range([&](std::string_view, SuperValue& item) {
        texts = IsTextNode(item);
        return texts;
      });
      return texts;
    }
  }
  return false;
}

// The whole number a setting's value stands for, if it is one.
std::optional<int64_t> WholeNumberOf(const SuperValue& value) {
  const json::Node& node = *value.node();
  switch (node.kind) {
    case json::Kind::kInt:
      return node.i;
    case json::Kind::kFloat32:
    case json::Kind::kFloat64: {
      // A number written with a point ("30.0") is whole when it has no fraction.
      const double d = node.kind == json::Kind::kFloat32 ? static_cast<double>(node.f) : node.d;
      // The range test must precede the cast, because converting a double outside int64_t is
      // undefined. 9.2e18 lies just below 2^63, about 9.223e18. 30.0 passes, 30.5 does not.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case json::Kind::kText:
    case json::Kind::kRawText: {
      // As the settings read as texts always took them: "600" is 600.
      const std::string text = value.String();
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // from_chars stops at the first character it cannot use, so "600s" parses as 600 and only
      // the end test refuses it. A leading space or plus sign fails too, while "-5" is read as -5
      // and left to the caller's bounds.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      return n;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Error CheckConfigShape(const SuperValue& config, std::string_view file, std::span<const ConfigMember> shape) {
  if (!config.IsObject()) return Error(Sprintf("配置文件[%s]不是JSON对象", file));
  for (const ConfigMember& member : shape) {
    std::optional<SuperValue> value = config.ValueByPath(member.path);
    // Null counts as missing, as it does in IntSettingOf and PackagePricesFrom.
    if (!value || value->node()->kind == json::Kind::kNull || HoldsKind(*value, member.kind)) continue;
    return Error(Sprintf("配置文件[%s]的配置项%s不是%s", file, member.path, KindName(member.kind)));
  }
  return Error::None();
}

int64_t IntSettingOf(const SuperValue& config, const IntSetting& setting, std::string* complaint) {
  std::optional<SuperValue> value = config.ValueByPath(setting.path);
  if (!value || value->node()->kind == json::Kind::kNull) return setting.fallback;
  std::optional<int64_t> n = WholeNumberOf(*value);
  // Both bounds are inclusive, and a value outside them is not clamped. "stop-drain-seconds" runs
  // from 1 to 86400, so 100000 gives the default 30, not 86400.
  if (n && *n >= setting.min && *n <= setting.max) return *n;
  if (complaint != nullptr) {
    // The largest int64_t is the default maximum and stands for no upper limit, so the message
    // then names the lower bound alone.
    const std::string bounds = setting.max == std::numeric_limits<int64_t>::max()
                                   ? Sprintf("不小于%d的整数", setting.min)
                                   : Sprintf("%d到%d的整数", setting.min, setting.max);
    *complaint = Sprintf("配置项%s的值%s不是%s, 使用默认值%d", setting.path, ShortLogText(value->AsJSONBytes(true)),
                         bounds, setting.fallback);
  }
  return setting.fallback;
}

int64_t AppConfigInt(const IntSetting& setting) {
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  if (!holder.value) return setting.fallback;
  // Passes no complaint string, so a bad value gives the fallback silently at each read.
  return IntSettingOf(*holder.value, setting);
}

}  // namespace gnss
