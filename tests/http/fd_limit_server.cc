// A server under a limit of 64 descriptors, started by the descriptor
// exhaustion test: it prints "port=N" once it listens on 127.0.0.1 and serves
// echo replies until it is killed.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "http/http_server.h"

namespace {

// Answers with what it was given: method, path, decoded query value "q",
// body length and body.
void Echo(gnss::ResponseWriter& w, gnss::HttpRequest& r) {
  if (gnss::Error err = r.ReadBody()) return gnss::HttpError(w, err.message(), 500);  // the server answers instead
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Proto", r.proto);
  w.Write(r.method + " " + r.path + " q=" + r.QueryValue("q") + " len=" + std::to_string(r.body.size()) + "\n" +
          r.body);
}

}  // namespace

int main() {
  rlimit lim{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  gnss::HttpServerOptions options;
  options.addr = "127.0.0.1:0";
  options.io_threads = 2;
  // No descriptors kept aside: the connections themselves run the process
  // out of descriptors, which is what the test is about.
  options.descriptor_reserve = 0;
  gnss::HttpServer server(options, Echo);
  if (gnss::Error err = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("port=%d\n", server.Port());
  std::fflush(stdout);
  if (gnss::Error err = server.Serve()) {
    std::fprintf(stderr, "serve: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
