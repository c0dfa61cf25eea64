/*
 * Runs HTTP servers on the default router and keeps a process-wide registry of them, so that one
 * stop call reaches servers blocked on other threads. The start functions lead to RunHttpServer,
 * which holds its caller until the server ends. A stop is permanent: it sets a flag that a later
 * run checks under the registry's mutex before it registers.
 */
#include "web/http_start.h"

#include <algorithm>
#include <chrono>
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
  // Borrowed pointers to locals of RunHttpServer, which must erase each one before its server goes
  // out of scope.
  std::set<HttpServer*> servers;  // guarded by mu
};

RunningServers& Running() {
  static NoDestructor<RunningServers> running;
  return *running;
}

}  // namespace

HttpServeEnd RunHttpServer(HttpServerOptions options) {
  HttpServeEnd end;
  if (options.addr.empty()) return end;
  end.started = true;
  bool tls = !options.cert_file.empty();
  if (!tls) options.key_file.clear();
  AppLogger().Infof(tls ? "启动HTTPS服务:%s" : "启动Http服务:%s", options.addr);
  HttpServer server(std::move(options), DefaultServeMux().AsHandler());
  {
    // Registering before Listen lets a stop that comes during the bind find this server. A run
    // turned away here still reports started, without an error.
    std::lock_guard lock(Running().mu);
    if (Running().stopped) return end;
    Running().servers.insert(&server);
  }
  // The mutex is free from here on, since Serve blocks and StopHttpServers needs the lock to end
  // it.
  Error err = server.Listen();
  bool listened = err.ok();
  if (listened) err = server.Serve();
  bool stopped;
  {
    std::lock_guard lock(Running().mu);  // a stop under way finishes first
    Running().servers.erase(&server);
    // An error from Serve after a stop is logged below but left out of the result; a failed Listen
    // is reported even then.
    stopped = Running().stopped;
  }
  if (err) AppLogger().Errf(tls ? "启动HTTPS服务失败:%v" : "启动Http服务失败:%v", err);
  // A server closed by the stop before it served has not failed.
  if (err && (!listened || !stopped)) end.err = err;
  return end;
}

bool StartHttpServer(HttpServerOptions options) {
  return RunHttpServer(std::move(options)).started;
}

void StopHttpServers() {
  std::lock_guard lock(Running().mu);
  Running().stopped = true;
  // The mutex stays held during Shutdown, so RunHttpServer cannot erase and destroy a server whose
  // pointer this loop still uses.
  for (HttpServer* server : Running().servers) server->Shutdown();
}

RequestJsonBounds RequestJsonBoundsOf(const SuperValue& conf) {
  return RequestJsonBounds{.max_values = static_cast<std::size_t>(IntSettingOf(conf, kMaxBodyValuesSetting)),
                           .max_depth = static_cast<int>(IntSettingOf(conf, kMaxBodyDepthSetting))};
}

RequestJsonBounds RequestJsonBoundsSetting() {
  return RequestJsonBounds{.max_values = static_cast<std::size_t>(AppConfigInt(kMaxBodyValuesSetting)),
                           .max_depth = static_cast<int>(AppConfigInt(kMaxBodyDepthSetting))};
}

std::function<std::size_t(std::string_view, std::string_view)> BodyBoundFor(KeyedBodyPath keyed, std::size_t open_bytes,
                                                                            std::size_t keyed_bytes) {
  // An open bound of 65536 with a keyed bound of 1000 becomes 1000, so keyed paths never get less
  // than open ones.
  open_bytes = std::min(open_bytes, keyed_bytes);
  // The returned function holds its captures by value and can outlive this call. It tests for an
  // empty predicate first, because calling an empty std::function throws.
  return [keyed = std::move(keyed), open_bytes, keyed_bytes](std::string_view method, std::string_view path) {
    // A preflight carries no credentials, whatever route it names.
    if (method == "OPTIONS" || !keyed || !keyed(path)) return open_bytes;
    return keyed_bytes;
  };
}

HttpServeEnd RunHttpSvrFromConf(const SuperValue& conf, KeyedBodyPath keyed) {
  HttpServerOptions options;
  options.addr = conf.StringByPath(kHttpAddrSetting, "");
  if (options.addr.empty()) return HttpServeEnd{};
  options.cert_file = conf.StringByPath(kHttpCertFileSetting, "");
  options.key_file = conf.StringByPath(kHttpKeyFileSetting, "");
  options.max_handlers = static_cast<std::size_t>(IntSettingOf(conf, kMaxHandlersSetting));
  options.max_body_bytes = static_cast<std::size_t>(IntSettingOf(conf, kMaxBodyBytesSetting));
  options.max_bodies_bytes = static_cast<std::size_t>(IntSettingOf(conf, kMaxBodiesBytesSetting));
  // Needs max_body_bytes set already, as it is the keyed bound here.
  options.body_bound = BodyBoundFor(
      std::move(keyed), static_cast<std::size_t>(IntSettingOf(conf, kMaxOpenBodyBytesSetting)), options.max_body_bytes);
  options.max_conns_per_address = static_cast<std::size_t>(IntSettingOf(conf, kMaxConnsPerAddressSetting));
  options.max_conns_per_network = static_cast<std::size_t>(IntSettingOf(conf, kMaxConnsPerNetworkSetting));
  options.descriptor_reserve = static_cast<std::size_t>(IntSettingOf(conf, kDescriptorReserveSetting));
  options.head_timeout = std::chrono::seconds(IntSettingOf(conf, kHeadTimeoutSecondsSetting));
  return RunHttpServer(std::move(options));
}

bool StartHttpSvrFromConfEx(const SuperValue& conf) {
  return RunHttpSvrFromConf(conf).started;
}

}  // namespace gnss
