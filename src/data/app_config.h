// The application configuration: the first of six candidate files that
// exists and holds JSON, kept process-wide in AppConfig. Loaded once on the
// entry's thread at start-up and only read afterwards. Thread-safe: the kept
// tree is read only under its lock (AppConfigString), and AppConfig gives each
// caller a copy of its own, since reading a SuperValue may decode in place.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/super_value.h"
#include "foundation/result.h"

namespace gnss {

// The process-wide application uuid. Nothing sets it (the option "app-uuid"
// does not), so it is always empty.
const std::string& AppUUID();

// A copy of the configuration found by LoadConfigFromAnyWhere (changes to it
// stay in the copy); none before, or when none was found.
std::optional<SuperValue> AppConfig();
// A text member of the configuration by dotted path ("http.addr"), or
// `fallback` when there is no configuration or no such text.
std::string AppConfigString(std::string_view path, std::string_view fallback = "");

// The member holding the key that the outside services, the casters and
// the topic hub's clients present when the operator sets one (absent or
// empty: none is asked for).
inline constexpr std::string_view kInternalKeySetting = "internal-key";

// The member holding the operator's prices of the account packages: an
// object from package index to the fee of one account, as a text or a
// number ({"2":"30","8":"1500"}).
inline constexpr std::string_view kPackageFeesSetting = "package-fees";

// The prices the operator sets for the account packages. Without them (`set`
// false) a customer's opening or renewal pays what its client names.
struct PackagePrices {
  bool set = false;
  // Package index -> the fee of one account, as written (a number as its
  // decimal text, any other value as its JSON text).
  std::map<std::string, std::string, std::less<>> fees;
};

// "package-fees" of the configuration: unset when it is missing or null
// (or no configuration was found); a member that is no object sets prices
// with none in them, so nothing can be paid for, and is logged.
PackagePrices PackagePricesFrom(const SuperValue& config);
// The same of the configuration found by LoadConfigFromAnyWhere.
PackagePrices PackagePricesSetting();

// The candidate files in the order they are tried, for an executable named
// `exe_name` (no folder, no extension) in the folder `exe_dir`.
std::vector<std::string> ConfigFileCandidates(std::string_view exe_name, std::string_view exe_dir);
// The file `name` in the folders that "app.config.json" is looked for in, in
// that order: the executable's folder, its "config" folder, then "config"
// and the working folder (these two relative). The service's other files of
// its own ("app.res") are looked for there too.
std::vector<std::string> ConfigFolderCandidates(std::string_view name, std::string_view exe_dir);

// Loads one file; a failure is logged ("加载配置文件[%s]出现异常:%s") and gives none.
std::optional<SuperValue> ReloadConfigFromAFile(const std::string& path);
// One candidate: false, silently, when the path does not exist; false after
// the logged failure when it does not load; else true, with the value in
// `loaded`, logged as "加载配置文件成功:%s".
bool ReloadConfigFromLocalFromFile(const std::string& path, std::optional<SuperValue>* loaded);
// The ordered search for an executable of that name in that folder.
std::optional<SuperValue> ReloadConfigFromLocalIn(std::string_view exe_name, std::string_view exe_dir);
// The ordered search for this process's executable.
std::optional<SuperValue> ReloadConfigFromLocal();
// The search; sets AppConfig to its result and returns it.
std::optional<SuperValue> LoadConfigFromAnyWhere();
// The file LoadConfigFromAnyWhere loaded; empty when it found none.
std::string AppConfigFile();

// What a member of the configuration's documented shape holds.
enum class ConfigMemberKind {
  kObject,
  kText,
  kTextList,  // an array of texts
};
struct ConfigMember {
  std::string_view path;  // dotted
  ConfigMemberKind kind;
};
// Why `config`, loaded from `file`, is not of the documented shape: the
// first of these that holds: it is no object; a member of `shape` that is
// there, and not null, holds another kind. The message names the file and
// the member, never its value (it may be a key). An object's entry comes
// before its members', so a text in place of "http" is named as such.
Error CheckConfigShape(const SuperValue& config, std::string_view file, std::span<const ConfigMember> shape);

// A whole-number setting: its member (dotted path), the value taken when it
// is missing or holds no usable value, and the values it may take. Declared
// once beside the code that uses it.
struct IntSetting {
  std::string_view path;
  int64_t fallback;
  int64_t min = 1;
  int64_t max = std::numeric_limits<int64_t>::max();
};
// The setting of `config`: a JSON whole number, or a text of decimal digits,
// from min to max. Missing or null gives the fallback. Anything else (another
// kind, a fraction, a value out of bounds) gives the fallback too, and, where
// `complaint` is given, a line naming the member, what it holds and the value
// taken, for the start to log.
int64_t IntSettingOf(const SuperValue& config, const IntSetting& setting, std::string* complaint = nullptr);
// The same of the configuration LoadConfigFromAnyWhere found; the fallback
// without one.
int64_t AppConfigInt(const IntSetting& setting);

}  // namespace gnss
