// The application's resource file "app.res": fetched from the resource
// server when missing at start-up and on "/api/sys/res/update", loaded into
// the registry, and the mounting of the DB-resource API. The server's
// address and access token are settings ("res-server", "res-accesstoken")
// and, like the download URL that carries the token, never logged.
// Start-up runs on the entry's thread; a reload may run beside requests and
// is serialised by a lock of its own; at most one download runs at a time.
#pragma once

#include <string>
#include <string_view>

#include "foundation/result.h"
#include "http/http_server.h"
#include "http/route_table.h"

namespace gnss {

inline constexpr std::string_view kResServerSetting = "res-server";
inline constexpr std::string_view kResTokenSetting = "res-accesstoken";
inline constexpr std::string_view kResUpdateRoute = "/api/sys/res/update";
inline constexpr std::string_view kErrNoResServer = "未配置资源服务器(res-server)";
inline constexpr std::string_view kErrNoResInFile = "下载的资源文件中没有资源定义";
inline constexpr std::string_view kErrResUpdateBusy = "资源更新正在进行中,请稍后再试";

// The resource server's download URL for an address ("host:port") and token.
std::string DBCommResURL(std::string_view server, std::string_view token);
// Where the resource file is fetched from and kept ("app.res" in the working
// folder by default); an empty URL means no server. Tests set their own.
void ConfigDBCommRes(std::string url, std::string file);

inline constexpr std::string_view kResFileName = "app.res";

// Start-up step: builds the URL from the settings, finds the file in the
// folders of the application configuration (ConfigFolderCandidates), the
// first that exists, logged as "资源文件:%s"; without one the folders are
// logged and the file is "app.res" in the working folder. Then it runs
// CheckLocalResFile, which fetches it when missing, and registers
// "/api/sys/res/update" and the prefix "/api/web/" on DefaultHttpHandleMap
// ("DefaultHttpHandleMap is nil" when it is missing); the error when a path
// is held already.
[[nodiscard]] Error RegisterDBCommFunc();
// Registers "/api/sys/res/update" and the prefix "/api/web/" on the table,
// in this order, their bodies' JSON read within the bounds of the
// configuration (RequestJsonBoundsSetting, read now); the error of the first
// path held already (RegisterRoute).
[[nodiscard]] Error MountDBCommRoutes(GoHttpServeMux& table);
// Fetches the file when it is missing, then loads it; both outcomes logged.
void CheckLocalResFile();
// Loads the file in place of every resource loaded from it before, in one
// step; a file that does not load leaves the registry as it was.
Result<int64_t> ReloadResFromLocal();
// Downloads the file to a temporary one beside it, checks that it loads,
// then puts it in place and swaps the registry; any failure keeps both. One
// download at a time: a call that finds one running fails at once with
// kErrResUpdateBusy.
Result<int64_t> DownloadAndReloadRes();
// "/api/sys/res/update": {"code":0,"n":count} or {"code":-1,"msg":error};
// with an internal key in force (DBCommInternalKey) only for a request that
// carries it, the others get the empty response. The body's JSON is read
// within the bounds.
void OnHttpResUpdate(ResponseWriter& w, HttpRequest& r, const RequestJsonBounds& bounds = {});

}  // namespace gnss
