#include "web/http_start.h"

#include "foundation/logger.h"
#include "web/http_server.h"
#include "web/route_table.h"

namespace gnss {

bool StartHttpServer(const std::string& addr, const std::string& cert_file, const std::string& key_file) {
  if (addr.empty()) return false;
  HttpServerOptions options;
  options.addr = addr;
  options.read_timeout = std::chrono::seconds(120);
  options.write_timeout = std::chrono::seconds(120);
  if (cert_file.empty()) {
    AppLogger().Infof("启动Http服务:%s", addr);
    HttpServer server(options, DefaultServeMux().AsHandler());
    Error err = server.ListenAndServe();
    if (err) AppLogger().Errf("启动Http服务失败:%v", err);
    return true;
  }
  AppLogger().Infof("启动HTTPS服务:%s", addr);
  options.cert_file = cert_file;
  options.key_file = key_file;
  HttpServer server(options, DefaultServeMux().AsHandler());
  Error err = server.ListenAndServe();
  if (err) AppLogger().Errf("启动HTTPS服务失败:%v", err);
  return true;
}

bool StartHttpSvrFromConfEx(const SuperValue& conf) {
  std::string addr = conf.StringByPath("http.addr", "");
  if (addr.empty()) return false;
  return StartHttpServer(addr, conf.StringByPath("http.ssl-certfile", ""), conf.StringByPath("http.ssl-keyfile", ""));
}

}  // namespace gnss
