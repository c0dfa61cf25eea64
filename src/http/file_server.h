// The static file server: files of one directory by URL path, with content
// types from the system's media-types table, "index.html" for directories,
// byte ranges, conditional requests and HEAD. No request path leaves the
// directory. Handlers are thread-safe; each thread keeps the directory open
// and looks its name up again once the recheck interval has passed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace gnss {

// A handler serving the files under root for the request's path. A root
// renamed or replaced (a link switched to another directory) is served from
// within recheck_root (0: the root's name is looked up for every request).
HttpHandler NewFileServer(std::string root, std::chrono::milliseconds recheck_root = std::chrono::seconds(1));

// The media type for a file name extension such as ".html" (texts with
// "; charset=utf-8"), or an empty text when the table does not know it.
std::string MediaTypeByExtension(std::string_view ext);

}  // namespace gnss
