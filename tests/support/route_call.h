// Routes for tests: one row called in process, without a server (the reply
// writer is a plain object), past its gate or through it, and a row found in
// its group by path. The work
// runs as the route form runs it, on the real database of its environment.
#pragma once

#include <string>
#include <string_view>

#include "support/web_fixture.h"
#include "web/route_form.h"
#include "web/sys_user.h"

namespace gnss::testing {

// Runs the route's work on a POST of the JSON body (target's "?query"
// included), with the user the gate would have found (none for a route
// without gate) and the environment; the reply as written: status, header
// fields (lower-case names) and body. The gate and the route's own headers
// are not run.
HttpReply CallRoute(const Route& route, const std::string& body, const SysUserRec* user = nullptr,
                    const RouteEnv& env = {}, const std::string& query = "");

// Serves one request to the row's wrapper as the mounted route gets it (its
// headers, its gate, its work), in process on the calling thread: the method,
// the URL query ("" for none), the JSON body and the peer's address
// ("host:port", "" for none); the reply as written.
HttpReply ServeRoute(const Route& route, const std::string& method, const std::string& query, const std::string& body,
                     const RouteEnv& env = {}, const std::string& remote_addr = "");

// A peer address ("host:port") that no earlier call of the process gave: the
// requests of a test from it meet the process's counts per client address
// (the wrong API keys) from nothing, also when the test runs again.
std::string FreshRemoteAddr();

// The row of the path in the group; the test fails when there is none.
const Route& RouteOf(RouteGroup group, std::string_view path);

}  // namespace gnss::testing
