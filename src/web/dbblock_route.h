// The status page "/debug/dbblock": the six DB write queues' status lines and
// the holders of the database connection limit (statements and call
// stacks), as plain text. While the operator sets an internal key only a
// request carrying it gets the page. Registered on the server's default
// router at start-up; the handler may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/block_counter.h"
#include "foundation/result.h"
#include "http/http_server.h"
#include "http/route_table.h"
#include "web/http_rec.h"

namespace gnss {

inline constexpr std::string_view kDebugDBBlockRoute = "/debug/dbblock";

// The page: one CR LF-ended line per queue ("(基线信息)mainDbQueue:" and its
// status, then logDbQueue, zevirivDbQueue and the three work-item queues),
// CR LF CR LF, "DBConnBlock" CR LF and the limit's status text.
std::string DBBlockStatusText(const BlockCounter& block);
// Writes the page in one piece, without content type or status.
void OnHttpDebugDBBlock(ResponseWriter& w, HttpRequest& r, const BlockCounter& block);
// The page's handler for the limit (which must outlive the server): while
// the key is not empty, a request whose "internal-key" (body member, then
// URL query value) is not the key gets the empty response (status 200). The
// body's JSON is read within the bounds.
HttpHandler DebugDBBlockHandler(const BlockCounter& block, std::string internal_key, RequestJsonBounds bounds = {});
// Registers "/debug/dbblock" for the limit on the router (the server's
// default one), without CORS headers or token; the error when the path is
// held already (RegisterRoute). The key: the injected one when set, else
// the setting "internal-key" of the application configuration, read now,
// as are the bounds of a body's JSON (RequestJsonBoundsSetting).
[[nodiscard]] Error RegisterHttpDebugDBBlock(const BlockCounter& block,
                                             const std::optional<std::string>& internal_key = std::nullopt,
                                             ServeMux& router = DefaultServeMux());

}  // namespace gnss
