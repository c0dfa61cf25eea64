// The online-session views behind the token gate: "/api/web/sys/RealTimeDiffAcc"
// lists the connected sessions of the current month whose last report is at
// most two minutes old, with their account's type, for the operators'
// front-end; "/api/web/sys/Map" answers one account row (operation 36) or
// the caller's connected sessions of the month (operation 41) for the
// mini-program's map. A caller of level "9" sees every owner's rows where a
// view allows it. Read-only; handlers run on the server's threads.
#pragma once

#include <string>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/result.h"
#include "web/http_rec.h"
#include "web/proj_handle.h"
#include "web/sys_user.h"

namespace gnss {

inline constexpr std::string_view kRealTimeDiffAccRoute = "/api/web/sys/RealTimeDiffAcc";
inline constexpr std::string_view kMapRoute = "/api/web/sys/Map";

// What the views work with; empty members take the process's own.
struct OnlineViewSetup {
  Clock clock;             // the local month whose session table is read
  std::string session_db;  // Map's database on data source "data"; "" the sessions' own
};

// The database named by a connection string: the text after its first "/"
// up to the next "/" or "?"; "" when it names none.
std::string DatabaseOfConnString(std::string_view conn_string);

Result<int> OnHttpSysUserRealTimeDiffAcc(const SysUserRec* user, HttpRec& rec);
Result<int> OnHttpSysUserMap(const SysUserRec* user, HttpRec& rec);
// The handlers with another setup (each keeps a copy of it).
ProjHandler RealTimeDiffAccHandler(OnlineViewSetup setup);
ProjHandler MapHandler(OnlineViewSetup setup);

// Each registers its route with ProjHandleTokenFunc on DefaultHttpHandleMap.
void RegisterHttpWebApiSysFuncsRealTimeDiffAcc();
void RegisterHttpWebApiSysFuncsMap();

}  // namespace gnss
