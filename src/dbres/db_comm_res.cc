#include "dbres/db_comm_res.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "data/app_config.h"
#include "data/super_value.h"
#include "dbres/db_comm_controller.h"
#include "dbres/db_res.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "http/route_table.h"
#include "web/http_rec.h"
#include "web/http_start.h"
#include "web/route_form.h"

namespace gnss {
namespace {

// Resources of the file: restype 1, the empty group and prefix.
constexpr int64_t kFileResType = 1;

struct ResSettings {
  std::mutex mu;  // guards url and file, and serialises putting a file in place and reloads
  // Held for a whole download on "/api/sys/res/update"; a request that finds
  // it taken answers at once instead of waiting behind a slow server.
  std::mutex fetching;
  std::string url;
  std::string file{kResFileName};
};

ResSettings& Settings() {
  static NoDestructor<ResSettings> s;
  return *s;
}

Result<SuperValue> LoadFile(const std::string& path) {
  return NewSVFromFile(path);
}

// Fetches the file to a temporary one beside it; the parsed content when it
// holds resources, else the temporary file is gone again.
Result<SuperValue> FetchToTemp(const std::string& url, const std::string& tmp) {
  if (url.empty()) return {SuperValue(), Error(std::string(kErrNoResServer))};
  if (Error err = DownResFromServ(url, tmp)) {
    std::remove(tmp.c_str());
    return {SuperValue(), err};
  }
  auto [parsed, err] = LoadFile(tmp);
  if (!err && CountDBResDefinitions(parsed) == 0) err = Error(std::string(kErrNoResInFile));
  if (err) {
    std::remove(tmp.c_str());
    return {SuperValue(), err};
  }
  return Ok(std::move(parsed));
}

Error PutInPlace(const std::string& tmp, const std::string& file) {
  if (std::rename(tmp.c_str(), file.c_str()) == 0) return Error::None();
  std::remove(tmp.c_str());
  return Error("资源文件替换失败:" + file);
}

// Fetches the file and puts it in place only when it loads; the parsed
// content on success.
Result<SuperValue> Fetch(const std::string& url, const std::string& file) {
  std::string tmp = file + ".download";
  auto [parsed, err] = FetchToTemp(url, tmp);
  if (!err) err = PutInPlace(tmp, file);
  if (err) return {SuperValue(), err};
  return Ok(std::move(parsed));
}

Result<int64_t> ReloadLocked(const std::string& file) {
  auto [parsed, err] = LoadFile(file);
  if (err) return {0, err};
  return ReplaceDBResFromJson("", parsed, kFileResType, "");
}

// The first candidate that exists; without one, the working folder's file,
// where a download puts it.
std::string FindResFile(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (FileIsExists(path)) {
      AppLogger().Infof("资源文件:%s", path);
      return path;
    }
  }
  std::string looked;
  for (const std::string& path : candidates) looked += (looked.empty() ? "" : ", ") + path;
  AppLogger().Warnf("没有找到资源文件(查找过:%s), 下载到%s", looked, kResFileName);
  return std::string(kResFileName);
}

}  // namespace

std::string DBCommResURL(std::string_view server, std::string_view token) {
  std::string url = "http://";
  url += server;
  url += "/plug/do?id=xarnet&accesstoken=";
  url += token;
  url += "&action=pack&projectid=zub-vrs&uuid=";
  url += AppUUID();
  return url;
}

void ConfigDBCommRes(std::string url, std::string file) {
  ResSettings& s = Settings();
  std::lock_guard lock(s.mu);
  s.url = std::move(url);
  s.file = std::move(file);
}

void CheckLocalResFile() {
  ResSettings& s = Settings();
  {
    std::lock_guard lock(s.mu);
    if (!FileIsExists(s.file)) {
      auto [parsed, err] = Fetch(s.url, s.file);
      if (err) AppLogger().Warnf("下载资源异常:%s", err.message());
    }
  }
  auto [n, err] = ReloadResFromLocal();
  if (err) {
    AppLogger().Warnf("加载资源异常:%s", err.message());
  } else {
    AppLogger().Infof("加载资源成功, 数量:%d", n);
  }
}

Result<int64_t> ReloadResFromLocal() {
  ResSettings& s = Settings();
  std::lock_guard lock(s.mu);
  return ReloadLocked(s.file);
}

Result<int64_t> DownloadAndReloadRes() {
  ResSettings& s = Settings();
  std::unique_lock fetching(s.fetching, std::try_to_lock);
  if (!fetching.owns_lock()) return {0, Error(std::string(kErrResUpdateBusy))};
  std::string url, file;
  {
    std::lock_guard lock(s.mu);
    url = s.url;
    file = s.file;
  }
  // The download runs without the settings' lock: nothing else waits on it.
  std::string tmp = file + ".download";
  auto [parsed, err] = FetchToTemp(url, tmp);
  if (err) return {0, err};
  std::lock_guard lock(s.mu);
  if (Error put = PutInPlace(tmp, file)) return {0, put};
  return ReplaceDBResFromJson("", parsed, kFileResType, "");
}

void OnHttpResUpdate(ResponseWriter& w, HttpRequest& r, const RequestJsonBounds& bounds) {
  PanicHandlerWithDebugString(r.path, [&] {
    // A preflight carries no credentials: it fetches nothing.
    if (IsPreflight(r)) {
      AnswerPreflight(w, false);
      return;
    }
    // The download replaces every resource of the file: the operator's, as
    // the processing services' routes are. Without the key, the empty reply.
    std::string key = DBCommInternalKey();
    if (!key.empty()) {
      std::unique_ptr<HttpRec> rec = NewHttpRec(&w, &r);
      rec->JsonBounds = bounds;
      if (rec->DecodeRequestBodyAsJSON()) return;  // answered as the server answers
      if (!InternalKeyAccepted(*rec, key)) return;
    }
    auto [n, err] = DownloadAndReloadRes();
    if (err) {
      ResponseJSONValues(&w, "code", -1, "msg", err.message());
    } else {
      ResponseJSONValues(&w, "code", 0, "n", n);
    }
  });
}

Error MountDBCommRoutes(GoHttpServeMux& table) {
  const RequestJsonBounds bounds = RequestJsonBoundsSetting();
  auto update = [bounds](ResponseWriter& w, HttpRequest& r) { OnHttpResUpdate(w, r, bounds); };
  if (Error err = RegisterRoute(table, std::string(kResUpdateRoute), update)) return err;
  auto resources = [bounds](ResponseWriter& w, HttpRequest& r) { DBResConfHttpController(w, r, bounds); };
  return RegisterRoute(table, std::string(kDBCommPrefix), resources);
}

Error RegisterDBCommFunc() {
  std::string server = AppConfigString(kResServerSetting);
  std::string url = server.empty() ? std::string() : DBCommResURL(server, AppConfigString(kResTokenSetting));
  // Where the application configuration may be, in its order: a download
  // writes the file where it was found.
  std::string file = FindResFile(ConfigFolderCandidates(kResFileName, GetExecuteFileDirectory()));
  {
    ResSettings& s = Settings();
    std::lock_guard lock(s.mu);
    s.url = std::move(url);
    s.file = std::move(file);
  }
  CheckLocalResFile();
  std::shared_ptr<GoHttpServeMux> mux = DefaultHttpHandleMap();
  if (!mux) Panic(AnyValue("DefaultHttpHandleMap is nil"));
  return MountDBCommRoutes(*mux);
}

}  // namespace gnss
