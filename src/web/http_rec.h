// The record of one HTTP request of an application route: the reply writer,
// the request, the request decoded as a SuperValue, the reply object the
// handler fills and the once-only flag that lets a request be answered once.
// Used by the thread serving its request; only RespFlag is shared (atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/super_value.h"
#include "foundation/any_value.h"
#include "foundation/bytes_builder.h"
#include "foundation/result.h"
#include "http/http_server.h"

namespace gnss {

// What one JSON text of a request may hold: its body, and each text in it
// that a work reads as JSON again ("http"."max-body-values" values,
// "http"."max-body-depth" levels). The value bound takes a list of 150,000
// session reports of the casters (13 values each); the requests of the
// services and pages nest at most 4 levels.
inline constexpr std::size_t kDefaultMaxBodyValues = 2000000;
inline constexpr int kDefaultMaxBodyDepth = 64;
struct RequestJsonBounds {
  std::size_t max_values = kDefaultMaxBodyValues;
  int max_depth = kDefaultMaxBodyDepth;
};

// The decision hooks of the DB-resource API: (action code, arguments) →
// (handled, value).
using HttpRecActionFunc = std::function<std::pair<bool, AnyValue>(int64_t action, const std::vector<AnyValue>& args)>;

class HttpRec {
 public:
  HttpRec(ResponseWriter* w, HttpRequest* r);
  HttpRec(const HttpRec&) = delete;
  HttpRec& operator=(const HttpRec&) = delete;

  std::atomic<int32_t> RespFlag{0};  // 0 until answered; moved to 1 once
  ResponseWriter* RespW = nullptr;   // nothing is ever written when absent
  HttpRequest* ReqR = nullptr;
  std::optional<SuperValue> Req;  // absent until a body decoder has run
  SuperValue Resp;                // the reply object; an empty object at first
  bool EncodeJSONEscape = true;   // replies in the one-line, escaped form
  AnyValue TagData;               // the owner's slot (the pipeline keeps the user here)
  std::function<bool(int64_t)> OnAction;
  std::function<bool()> BeforeResponse;
  std::function<void()> AfterResponse;
  HttpRecActionFunc OnActionEx;
  HttpRecActionFunc OnFindEx;
  RequestJsonBounds JsonBounds;  // set by the wrapper of the request's route from the configuration

  // Reads the whole body (HttpRequest::ReadBody) into Req: its JSON value, or
  // an empty object for an empty body or one that is no JSON. The read's
  // error (body too large, malformed, connection gone) with Req an empty
  // object; the server then answers that failure itself. A body past
  // JsonBounds is answered here as the server answers a body too large
  // (413), one whose tree the server's bodies' budget cannot hold as the
  // server answers too many bodies (503), with an error and Req an empty
  // object: the request is not to be handled.
  Error DecodeRequestBodyAsJSON();
  // DecodeRequestBodyAsJSON when the Content-Type names json, else Req
  // becomes an empty object and the body is left unread (and discarded).
  Error CheckDecodeBody();

  // The limits of a read of one of the request's JSON texts: JsonBounds,
  // and the memory it builds taken from the server's bodies' budget until
  // the request ends. A read that the budget cannot hold stops, and the
  // request is answered then as the server answers too many bodies (503).
  json::ReadLimits JsonLimits();
  // A JSON text the request carries (a member's or query value's text that
  // a work reads as JSON), read within JsonLimits: its value, or the
  // reader's error (past a bound, the route's refusal of a bad text).
  Result<SuperValue> ReadJsonText(std::string_view text);

  // A text parameter: the body member at the dotted path (also when empty),
  // else the first non-empty URL query value, else the default. With remove,
  // the body member named key is taken out of Req.
  std::string QryAsStringEx(std::string_view key, std::string_view fallback, bool remove);
  // The same without taking the member out; "" by default.
  std::string QryAsString(std::string_view key, std::string_view fallback = "") {
    return QryAsStringEx(key, fallback, false);
  }
  // A number parameter: a non-empty URL query value first (the default when
  // it is no 32-bit decimal: one optional sign, then digits), else the body's
  // integer form at the path (the default when outside the 32-bit range).
  int64_t QryAsInt(std::string_view key, int64_t fallback);
  // Each URL query key with a value and its first value, until fn returns false.
  void RangeURLParam(const std::function<bool(const std::string& key, const std::string& value)>& fn) const;

  template <class... Args>
  void SetValues(const Args&... kvs) {
    Resp.SetKeyValues(kvs...);
  }
  std::pair<bool, AnyValue> ActionEx(int64_t action, const std::vector<AnyValue>& args);

  // Answers once with Resp.
  void ResponseAsJSON();
  void CheckResponseAsJson() { ResponseAsJSON(); }
  // Answers once: one argument is the whole body (a SuperValue in the reply
  // form, a text or bytes unchanged, anything else nothing); otherwise the
  // key/value pairs are set into Resp and Resp is the reply.
  template <class... Args>
  void ResponseJSONValues(const Args&... args) {
    if (!TakeAnswer()) return;
    if constexpr (sizeof...(Args) == 1) {
      WriteOne(AnyValue(args...));
    } else {
      Resp.SetKeyValues(args...);
      WriteResp();
    }
  }

 private:
  bool TakeAnswer();  // the compare-and-swap of RespFlag from 0 to 1
  // Answers once with the server's own reply of that status (413, 503).
  void AnswerAsServer(int status);
  void WriteResp();
  void WriteOne(const AnyValue& body);
};

// A new record for the request: Resp an empty object, EncodeJSONEscape on,
// no hooks; sets no header.
std::unique_ptr<HttpRec> NewHttpRec(ResponseWriter* w, HttpRequest* r);

// The client's address of the record's request without the port (the key
// under which failures are counted); empty without a request.
std::string ClientHostOf(const HttpRec& rec);

// Sets the three CORS reply headers; nothing when the writer is absent.
void AllowCrossAccessSet(ResponseWriter* w);

// A browser's CORS preflight (an OPTIONS request) asks only which headers a
// route allows: it is answered with those headers and an empty body, status
// 200, and never reaches a route's gate or work, since a preflight carries
// no credentials and its URL can hold a whole request's parameters.
bool IsPreflight(const HttpRequest& r);
// Answers a preflight: the three CORS headers when the route has them.
void AnswerPreflight(ResponseWriter& w, bool cross_origin);

// The headers of every JSON reply: its content type, and "nosniff", so that
// a browser never reads a reply that quotes a caller's text as a page or a
// script of its own guessing.
void SetJsonReplyHeaders(ResponseWriter& w);

// Writes one JSON object of the key/value pairs as the reply, with no record
// and no once-only flag.
template <class... Args>
void ResponseJSONValues(ResponseWriter* w, const Args&... kvs) {
  if (w == nullptr) return;
  SetJsonReplyHeaders(*w);
  JSONBuilder json;
  json.AddObject(kvs...);
  w->Write(json.Bytes());
}

// Registers a handler on the server's default router under its own pattern rules.
void HandleFunc(const std::string& pattern, HttpHandler handler);

}  // namespace gnss
