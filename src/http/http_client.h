// The service's outgoing HTTP client: one GET at a time, with its proxy taken
// from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either letter case, read here
// because the library ignores the upper-case HTTP_PROXY), loopback never
// proxied, server certificates checked against the system store.
// Thread-safe: every call uses a handle of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace gnss {

struct HttpClientReply {
  int status = 0;
  std::string status_text;  // "404 Not Found": the code and its reason phrase
  std::string body;
};

// One GET; a zero time-out means none. A transport failure is the error (its
// text never holds the URL, which may carry secrets); any status is a reply.
Result<HttpClientReply> HttpGet(const std::string& url, std::chrono::milliseconds timeout);

// One POST of an HTML form (application/x-www-form-urlencoded, the fields
// encoded here) that follows no redirect. ca_file names a PEM file of the
// certificate authorities to trust instead of the system's ("" for the
// system's); the certificate and the host name are checked either way. A zero
// time-out means none. Errors and replies as for HttpGet; the error text
// never holds the form's fields.
Result<HttpClientReply> HttpPostForm(const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                     const std::string& ca_file, std::chrono::milliseconds timeout);

// The proxy the environment names for the URL, or "" for a direct connection.
std::string ProxyForUrl(std::string_view url);

}  // namespace gnss
