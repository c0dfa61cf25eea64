// Starting the service's HTTP or HTTPS server on the default router, with
// the log lines of a start and of a failure. Blocks the calling thread for as
// long as the server serves.
#pragma once

#include <string>

#include "data/super_value.h"
#include "http/http_server.h"

namespace gnss {

// Serves DefaultServeMux on addr: HTTPS (and HTTP/2) when cert_file is not
// empty, else plain HTTP. Returns false at once for an empty address, and
// true after the server has stopped (a listen or TLS failure is logged).
bool StartHttpServer(const std::string& addr, const std::string& cert_file, const std::string& key_file);
// The same with every server setting given (addr, cert_file and key_file among them).
bool StartHttpServer(HttpServerOptions options);

// Stops taking requests at the end of the process: the servers that
// StartHttpServer runs close their listeners (a client then sees a refused
// connection, not an answer) and their connections, and wait for the
// handlers that run; a server started afterwards returns at once. From any
// thread; the servers' StartHttpServer calls then return.
void StopHttpServers();

// StartHttpServer with "http.addr", "http.ssl-certfile" and "http.ssl-keyfile"
// of the application configuration, and the limits "http.max-handlers",
// "http.max-body-bytes" and "http.max-bodies-bytes" where set (positive).
bool StartHttpSvrFromConfEx(const SuperValue& conf);

}  // namespace gnss
