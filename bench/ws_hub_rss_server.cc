// A topic hub on "/ws/mq" as the service mounts it, for bench/ws_burst_rss.py
// to measure the resident memory around a burst of connections, with the
// service's give-back of freed memory or without it.
//   ws_hub_rss_server <addr> [give-back: 1 (default) or 0]
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/memory_give_back.h"
#include "http/http_server.h"
#include "http/route_table.h"
#include "ws/ws_http_service.h"

int main(int argc, char** argv) {
  using namespace gnss;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <addr> [give-back 1|0]\n", argv[0]);
    return 2;
  }
  if (argc < 3 || std::strcmp(argv[2], "0") != 0) StartMemoryGiveBack();
  ServeMux mux;
  auto hub = NewWsHttpServiceWithMux("/ws/mq", mux);
  HttpServerOptions options;
  options.addr = argv[1];
  options.max_conns_per_address = SIZE_MAX;  // every subscriber comes from one loopback address
  options.max_conns_per_network = SIZE_MAX;
  HttpServer server(options, mux.AsHandler());
  if (Error err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  Error err = server.Serve();
  if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
  return err ? 1 : 0;
}
