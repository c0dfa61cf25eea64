#include "web/dbblock_route.h"

#include "foundation/panic.h"
#include "web/db_write_queues.h"
#include "web/http_rec.h"

namespace gnss {

std::string DBBlockStatusText(const BlockCounter& block) {
  std::string out;
  out += "(基线信息)mainDbQueue:" + mainDbQueue().String() + "\r\n";
  out += "logDbQueue:" + logDbQueue().String() + "\r\n";
  out += "(基站信息)zevirivDbQueue:" + zevirivDbQueue().String() + "\r\n";
  out += "mainDbExecQueue:" + mainDbExecQueue().String() + "\r\n";
  out += "logsDbExecQueue:" + logsDbExecQueue().String() + "\r\n";
  out += "zevirivDbExecQueue:" + zevirivDbExecQueue().String() + "\r\n";
  out += "\r\n\r\n";
  out += "DBConnBlock\r\n";
  out += block.String();
  return out;
}

void OnHttpDebugDBBlock(ResponseWriter& w, HttpRequest& r, const BlockCounter& block) {
  PanicHandlerWithDebugString(r.path, [&] { w.Write(DBBlockStatusText(block)); });
}

void RegisterHttpDebugDBBlock(const BlockCounter& block) {
  const BlockCounter* counter = &block;
  HandleFunc(std::string(kDebugDBBlockRoute),
             [counter](ResponseWriter& w, HttpRequest& r) { OnHttpDebugDBBlock(w, r, *counter); });
}

}  // namespace gnss
