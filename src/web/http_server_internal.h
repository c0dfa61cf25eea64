// Pieces that the HTTP/1.1 and HTTP/2 halves of the server share; not for use
// outside src/web. Pure functions; thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "web/http_server.h"

namespace gnss {

// Fills target, path (decoded) and raw_query of the request; false when the
// target is no origin- or absolute-form URL or holds a bad escape.
bool SplitRequestTarget(std::string_view target, HttpRequest& req);

// An HTTP date ("Tue, 15 Dec 2026 19:22:17 GMT").
std::string HttpDate(std::time_t t);
// The current HTTP date, made once a second per thread.
const std::string& HttpDateNow();
// Reads the three date forms that HTTP allows; false when none fits.
bool ParseHttpDate(std::string_view text, std::time_t& out);

}  // namespace gnss
