// The server that bench/http_bench.sh measures: the service's own HTTP stack
// with a JSON route on the application's route table and the static web root,
// over plain HTTP and over TLS (HTTP/2 by ALPN).
//   http_bench_server <http addr> <https addr> <web root> <cert.pem> <key.pem>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "http/http_server.h"
#include "http/route_table.h"
#include "web/http_rec.h"

int main(int argc, char** argv) {
  using namespace gnss;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <http addr> <https addr> <web root> <cert.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  CheckDefaultHttpServeMux();
  // The road of an application route: CORS headers, a record, a reply from Resp.
  const bool mounted = gohttp::HandleFunc("/api/bench/json", [](ResponseWriter& w, HttpRequest& r) {
    AllowCrossAccessSet(&w);
    auto rec = NewHttpRec(&w, &r);
    if (rec->CheckDecodeBody()) return;  // the server answers a body that failed
    rec->ResponseJSONValues("code", 0, "msg", "成功");
  });
  if (!mounted || StartWebRoot("/", argv[3])) {
    std::fprintf(stderr, "the routes could not be registered\n");
    return 1;
  }

  HttpServerOptions plain;
  plain.addr = argv[1];
  plain.max_conns_per_address = SIZE_MAX;  // the load comes from one loopback address
  plain.max_conns_per_network = SIZE_MAX;
  // The idle connections measured send nothing; they are not to be cut off meanwhile.
  plain.head_timeout = std::chrono::seconds(120);
  HttpServerOptions tls;
  tls.addr = argv[2];
  tls.max_conns_per_address = SIZE_MAX;
  tls.max_conns_per_network = SIZE_MAX;
  tls.cert_file = argv[4];
  tls.key_file = argv[5];
  HttpServer http(plain, DefaultServeMux().AsHandler());
  HttpServer https(tls, DefaultServeMux().AsHandler());
  for (HttpServer* s : {&http, &https}) {
    Error err = s->Listen();
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
  }
  std::thread tls_thread([&] {
    if (Error tls_err = https.Serve()) std::fprintf(stderr, "tls: %s\n", tls_err.message().c_str());
  });
  Error err = http.Serve();
  if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
  https.Shutdown();
  tls_thread.join();
  return err ? 1 : 0;
}
