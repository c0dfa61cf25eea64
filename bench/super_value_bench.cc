// Replies built per request from a member of a long-lived template, as the
// service's routes build them: 1,000,000 replies in ten batches, each reply
// linking the template's member, adding its own members and writing the reply
// form. Prints per batch the time per reply and the process's resident memory,
// which should both stay flat, and the template's own storage, which should
// not grow at all.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "data/super_value.h"

namespace {

using gnss::SuperValue;

// Resident memory of the process in MiB.
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main() {
  constexpr int kBatches = 10;
  constexpr int kPerBatch = 100000;
  auto [tmpl, err] = gnss::NewSVFromBuf(
      R"({"station":{"id":"S1","name":"\u5317\u4eac\u57fa\u51c6\u7ad9","lat":39.9042,"lon":116.4074,)"
      R"("mounts":["RTCM32_GRCE","RTCM33_GRCEJ"]},"other":{"x":1}})");
  if (err) {
    std::fprintf(stderr, "template: %s\n", err.message().c_str());
    return 1;
  }
  const size_t template_bytes = tmpl.heap()->Footprint();
  size_t out_bytes = 0;
  std::printf("%-6s %14s %14s %16s\n", "batch", "ns/reply", "RSS MiB", "template bytes");
  double first = 0;
  double last = 0;
  for (int b = 0; b < kBatches; ++b) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerBatch; ++i) {
      SuperValue reply;
      reply.SetKeyValue("code", 0).SetKeyValue("msg", "ok");
      reply.SetKeyValue("data", tmpl.ValueByName("station"));
      reply.SetKeyValue("n", i);
      out_bytes += reply.AsJSONBytes(true).size();
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kPerBatch;
    if (b == 0) first = ns;
    last = ns;
    std::printf("%-6d %14.1f %14.1f %16zu\n", b + 1, ns, ResidentMiB(), tmpl.heap()->Footprint());
  }
  std::printf(
      "\n%d replies, %zu bytes written; last batch / first batch time: %.2f; template storage %zu -> %zu bytes\n",
      kBatches * kPerBatch, out_bytes, first > 0 ? last / first : 0, template_bytes, tmpl.heap()->Footprint());
  return 0;
}
