// The static file server: files of one directory by URL path, with content
// types from the system's media-types table, "index.html" for directories,
// byte ranges, conditional requests and HEAD. No request path leaves the
// directory. Handlers are thread-safe; the directory's name is looked up per
// request (each thread keeps the directory open while the name leads to it).
#pragma once

#include <string>
#include <string_view>

#include "web/http_server.h"

namespace gnss {

// A handler serving the files under root for the request's path.
HttpHandler NewFileServer(std::string root);

// The media type for a file name extension such as ".html" (texts with
// "; charset=utf-8"), or an empty text when the table does not know it.
std::string MediaTypeByExtension(std::string_view ext);

}  // namespace gnss
