#include "data/app_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"

namespace gnss {

namespace {

struct ConfigHolder {
  std::mutex mu;
  std::optional<SuperValue> value;  // guarded by mu
};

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
    prices.fees.try_emplace(std::string(index), list.StringByName(index, ""));
    return true;
  });
  return prices;
}

PackagePrices PackagePricesSetting() {
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  if (!holder.value) return PackagePrices{};
  return PackagePricesFrom(*holder.value);
}

std::vector<std::string> ConfigFileCandidates(std::string_view exe_name, std::string_view exe_dir) {
  const std::string name(exe_name);
  const std::string dir(exe_dir);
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
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    AppLogger().Errf("加载配置文件[%s]出现异常:%s", path, Sprintf("read %s: %s", path, std::strerror(EISDIR)));
    return std::nullopt;
  }
  auto [value, err] = NewSVFromFile(path);
  if (err) {
    AppLogger().Errf("加载配置文件[%s]出现异常:%s", path, err.message());
    return std::nullopt;
  }
  return value;
}

bool ReloadConfigFromLocalFromFile(const std::string& path, std::optional<SuperValue>* loaded) {
  if (!FileIsExists(path)) return false;
  std::optional<SuperValue> value = ReloadConfigFromAFile(path);
  if (!value) return false;
  AppLogger().Infof("加载配置文件成功:%s", path);
  *loaded = std::move(value);
  return true;
}

std::optional<SuperValue> ReloadConfigFromLocalIn(std::string_view exe_name, std::string_view exe_dir) {
  std::optional<SuperValue> loaded;
  for (const std::string& path : ConfigFileCandidates(exe_name, exe_dir)) {
    if (ReloadConfigFromLocalFromFile(path, &loaded)) return loaded;
  }
  return std::nullopt;
}

std::optional<SuperValue> ReloadConfigFromLocal() {
  return ReloadConfigFromLocalIn(ExtractFileNameWithOutPathAndExt(ExecutablePath()), GetExecuteFileDirectory());
}

std::optional<SuperValue> LoadConfigFromAnyWhere() {
  std::optional<SuperValue> found = ReloadConfigFromLocal();
  ConfigHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  // The kept tree is one of its own, so the caller's handle shares nothing with it.
  holder.value = found ? std::optional<SuperValue>(CopySV(*found)) : std::nullopt;
  return found;
}

}  // namespace gnss
