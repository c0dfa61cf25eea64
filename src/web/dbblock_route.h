// The status page "/debug/dbblock": the six DB write queues' status lines and
// the holders of the database connection limit, as plain text. Registered on
// the server's default router at start-up; the handler may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/block_counter.h"
#include "http/http_server.h"

namespace gnss {

inline constexpr std::string_view kDebugDBBlockRoute = "/debug/dbblock";

// The page: one CR LF-ended line per queue ("(基线信息)mainDbQueue:" and its
// status, then logDbQueue, zevirivDbQueue and the three work-item queues),
// CR LF CR LF, "DBConnBlock" CR LF and the limit's status text.
std::string DBBlockStatusText(const BlockCounter& block);
// Writes the page in one piece, without content type or status.
void OnHttpDebugDBBlock(ResponseWriter& w, HttpRequest& r, const BlockCounter& block);
// Registers "/debug/dbblock" for the limit (which must outlive the server)
// on the server's default router, without CORS headers or token.
void RegisterHttpDebugDBBlock(const BlockCounter& block);

}  // namespace gnss
