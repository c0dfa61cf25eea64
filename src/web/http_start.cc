#include "web/http_start.h"

#include <mutex>
#include <set>

#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "http/route_table.h"

namespace gnss {

bool StartHttpServer(const std::string& addr, const std::string& cert_file, const std::string& key_file) {
  HttpServerOptions options;
  options.addr = addr;
  options.cert_file = cert_file;
  options.key_file = key_file;
  return StartHttpServer(std::move(options));
}

namespace {

// The servers that serve now, so that the end of the process can stop them.
struct RunningServers {
  std::mutex mu;
  bool stopped = false;           // guarded by mu
  std::set<HttpServer*> servers;  // guarded by mu
};

RunningServers& Running() {
  static NoDestructor<RunningServers> running;
  return *running;
}

}  // namespace

bool StartHttpServer(HttpServerOptions options) {
  if (options.addr.empty()) return false;
  bool tls = !options.cert_file.empty();
  if (!tls) options.key_file.clear();
  AppLogger().Infof(tls ? "启动HTTPS服务:%s" : "启动Http服务:%s", options.addr);
  HttpServer server(std::move(options), DefaultServeMux().AsHandler());
  {
    std::lock_guard lock(Running().mu);
    if (Running().stopped) return true;
    Running().servers.insert(&server);
  }
  Error err = server.ListenAndServe();
  {
    std::lock_guard lock(Running().mu);  // a stop under way finishes first
    Running().servers.erase(&server);
  }
  if (err) AppLogger().Errf(tls ? "启动HTTPS服务失败:%v" : "启动Http服务失败:%v", err);
  return true;
}

void StopHttpServers() {
  std::lock_guard lock(Running().mu);
  Running().stopped = true;
  for (HttpServer* server : Running().servers) server->Shutdown();
}

bool StartHttpSvrFromConfEx(const SuperValue& conf) {
  HttpServerOptions options;
  options.addr = conf.StringByPath("http.addr", "");
  if (options.addr.empty()) return false;
  options.cert_file = conf.StringByPath("http.ssl-certfile", "");
  options.key_file = conf.StringByPath("http.ssl-keyfile", "");
  auto limit = [&](std::string_view key, std::size_t& out) {
    int64_t v = conf.IntByPath(key, 0);
    if (v > 0) out = static_cast<std::size_t>(v);
  };
  limit("http.max-handlers", options.max_handlers);
  limit("http.max-body-bytes", options.max_body_bytes);
  limit("http.max-bodies-bytes", options.max_bodies_bytes);
  return StartHttpServer(std::move(options));
}

}  // namespace gnss
