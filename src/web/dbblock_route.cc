/*
 * Builds the plain-text database status page and wraps it in an HTTP handler. DBBlockStatusText
 * does the formatting for both handlers: OnHttpDebugDBBlock writes it to whoever asks, while the
 * one from DebugDBBlockHandler checks the internal key first. RegisterHttpDebugDBBlock puts the
 * checking handler on a router.
 */
#include "web/dbblock_route.h"

#include <memory>
#include <utility>

#include "foundation/panic.h"
#include "web/db_write_queues.h"
#include "web/http_rec.h"
#include "web/http_start.h"
#include "web/route_form.h"

namespace gnss {

// Each String() is a separate call, so the lines are read one after another and do not show the
// six queues at one instant.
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

HttpHandler DebugDBBlockHandler(const BlockCounter& block, std::string internal_key, RequestJsonBounds bounds) {
  // The lambda keeps the counter's address, so copies of the handler all report the same live
  // counter.
  const BlockCounter* counter = &block;
  return [counter, key = std::move(internal_key), bounds](ResponseWriter& w, HttpRequest& r) {
    PanicHandlerWithDebugString(r.path, [&] {
      // With an empty key the request body is not decoded at all.
      if (!key.empty()) {
        std::unique_ptr<HttpRec> rec = NewHttpRec(&w, &r);
        rec->JsonBounds = bounds;
        // A body that fails to arrive is answered by the server itself.
        if (rec->DecodeRequestBodyAsJSON()) return;
        if (!InternalKeyAccepted(*rec, key)) return;  // the empty response
      }
      w.Write(DBBlockStatusText(*counter));
    });
  };
}

Error RegisterHttpDebugDBBlock(const BlockCounter& block, const std::optional<std::string>& internal_key,
                               ServeMux& router) {
  return RegisterRoute(router, std::string(kDebugDBBlockRoute),
                       DebugDBBlockHandler(block, InternalKeyOf(internal_key), RequestJsonBoundsSetting()));
}

}  // namespace gnss
