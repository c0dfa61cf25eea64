// Starting the service's HTTP or HTTPS server on the default router, with
// the log lines of a start and of a failure. Blocks the calling thread for as
// long as the server serves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "data/app_config.h"
#include "data/super_value.h"
#include "http/http_server.h"
#include "web/http_rec.h"

namespace gnss {

// The server's members of the application configuration.
inline constexpr std::string_view kHttpSetting = "http";
inline constexpr std::string_view kHttpAddrSetting = "http.addr";
inline constexpr std::string_view kHttpCertFileSetting = "http.ssl-certfile";
inline constexpr std::string_view kHttpKeyFileSetting = "http.ssl-keyfile";
inline constexpr IntSetting kMaxHandlersSetting{"http.max-handlers", kDefaultMaxHandlers};
inline constexpr IntSetting kMaxBodyBytesSetting{"http.max-body-bytes", kDefaultMaxBodyBytes};
inline constexpr IntSetting kMaxBodiesBytesSetting{"http.max-bodies-bytes", kDefaultMaxBodiesBytes};
// The body of a request that any caller may send (see KeyedBodyPath).
inline constexpr std::size_t kDefaultMaxOpenBodyBytes = 64u << 10;
inline constexpr IntSetting kMaxOpenBodyBytesSetting{"http.max-open-body-bytes", kDefaultMaxOpenBodyBytes};
inline constexpr IntSetting kMaxBodyValuesSetting{"http.max-body-values", kDefaultMaxBodyValues};
inline constexpr IntSetting kMaxBodyDepthSetting{"http.max-body-depth", kDefaultMaxBodyDepth, 1, json::kMaxDepth};
inline constexpr IntSetting kMaxConnsPerAddressSetting{"http.max-conns-per-address", kDefaultMaxConnsPerAddress};
// Taken at most as the server's bound of connections.
inline constexpr IntSetting kMaxConnsPerNetworkSetting{"http.max-conns-per-network", kDefaultMaxConnsPerNetwork};
// A reserve of 0 is allowed: the server then bounds itself at the descriptor limit alone.
inline constexpr IntSetting kDescriptorReserveSetting{"http.descriptor-reserve", kDefaultDescriptorReserve, 0};
inline constexpr IntSetting kHeadTimeoutSecondsSetting{"http.head-timeout-seconds", kDefaultHeadTimeoutSeconds, 1,
                                                       3600};

// How a run of the server ended.
struct HttpServeEnd {
  bool started = false;  // false: no listen address, nothing was started
  // Why the server could not listen (an address refused or in use, a
  // certificate that does not load) or stopped serving; logged already.
  // None after a stop by StopHttpServers.
  Error err;
};

// Serves DefaultServeMux on options.addr: HTTPS (and HTTP/2) when cert_file
// is not empty, else plain HTTP. Returns at once for an empty address, else
// after the server has stopped or failed.
[[nodiscard]] HttpServeEnd RunHttpServer(HttpServerOptions options);

// RunHttpServer, telling only whether a server was started: false at once
// for an empty address, true after it has stopped or failed.
bool StartHttpServer(const std::string& addr, const std::string& cert_file, const std::string& key_file);
bool StartHttpServer(HttpServerOptions options);

// Stops taking requests at the end of the process: the servers that
// StartHttpServer runs close their listeners (a client then sees a refused
// connection, not an answer) and their connections, and wait for the
// handlers that run; a server started afterwards returns at once. From any
// thread; the servers' StartHttpServer calls then return.
void StopHttpServers();

// "http.max-body-values" and "http.max-body-depth" of the configuration.
RequestJsonBounds RequestJsonBoundsOf(const SuperValue& conf);
// The same of the application configuration (LoadConfigFromAnyWhere).
RequestJsonBounds RequestJsonBoundsSetting();

// Whether a request to the path may send a body up to "http.max-body-bytes"
// (the routes behind a key or token); any other path (and every preflight)
// takes "http.max-open-body-bytes".
using KeyedBodyPath = std::function<bool(std::string_view path)>;
// The server's body bound of a request from its head: the keyed bound for a
// request other than OPTIONS to a path that keyed names, else the open one
// (never above the keyed one).
std::function<std::size_t(std::string_view method, std::string_view path)> BodyBoundFor(KeyedBodyPath keyed,
                                                                                        std::size_t open_bytes,
                                                                                        std::size_t keyed_bytes);

// RunHttpServer with "http.addr", "http.ssl-certfile" and "http.ssl-keyfile"
// of the application configuration, and the limits "http.max-handlers",
// "http.max-body-bytes", "http.max-bodies-bytes", "http.max-conns-per-address",
// "http.max-conns-per-network", "http.descriptor-reserve" and
// "http.head-timeout-seconds" (IntSettingOf); the bodies of the paths that
// keyed names may take "http.max-body-bytes", the others
// "http.max-open-body-bytes" (without keyed, every path).
[[nodiscard]] HttpServeEnd RunHttpSvrFromConf(const SuperValue& conf, KeyedBodyPath keyed = {});
// The same, telling only whether a server was started.
bool StartHttpSvrFromConfEx(const SuperValue& conf);

}  // namespace gnss
