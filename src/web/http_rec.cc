/*
 * Carries one request from its body or URL to a single JSON reply. A decoder fills Req, the query
 * methods then read parameters from Req and the URL, and a reply method writes either Resp or one
 * given value. The record's replies all go through TakeAnswer first, so a refusal sent while JSON
 * is being read turns a later reply from the handler into nothing. Body members can be found only
 * after a decoder has run, since Req is absent until then.
 */
#include "web/http_rec.h"

#include <charconv>

#include "foundation/attempt_limit.h"
#include "foundation/text_tools.h"
#include "http/route_table.h"

namespace gnss {

HttpRec::HttpRec(ResponseWriter* w, HttpRequest* r) : RespW(w), ReqR(r), Resp(NewSVObject()) {}

std::unique_ptr<HttpRec> NewHttpRec(ResponseWriter* w, HttpRequest* r) {
  return std::make_unique<HttpRec>(w, r);
}

std::string ClientHostOf(const HttpRec& rec) {
  return rec.ReqR != nullptr ? ClientHostOf(rec.ReqR->remote_addr) : std::string();
}

Error HttpRec::DecodeRequestBodyAsJSON() {
  Error err = ReqR != nullptr ? ReqR->ReadBody() : Error();
  if (err) {
    Req = NewSVObject();
    return err;
  }
  BoundedRead read =
      NewSVFromBufWithin(ReqR != nullptr ? std::string_view(ReqR->body) : std::string_view(), JsonLimits());
  if (read.stop != json::ReadStop::kNone) {
    Req = NewSVObject();
    AnswerAsServer(413);  // past the budget, answered 503 already
    return read.err;
  }
  // Without a stop, read.err means only that the text is no JSON. It is dropped here, so such a
  // body and "{}" look the same to the caller.
  Req = read.err ? NewSVObject() : std::move(read.value);
  return Error();
}

// A passed bound just stops the read, while a refused grant answers 503 before it returns false.
// The grant holds this, so the limits must not be used after the record is gone.
json::ReadLimits HttpRec::JsonLimits() {
  json::ReadLimits limits;
  limits.max_values = JsonBounds.max_values;
  limits.max_depth = JsonBounds.max_depth;
  if (ReqR != nullptr) {
    // The record outlives every read of its request's texts.
    limits.grant = [this](std::size_t bytes) {
      if (ReqR->TakeBodyMemory(bytes)) return true;
      AnswerAsServer(503);
      return false;
    };
  }
  return limits;
}

Result<SuperValue> HttpRec::ReadJsonText(std::string_view text) {
  BoundedRead read = NewSVFromBufWithin(text, JsonLimits());
  return Result<SuperValue>{std::move(read.value), std::move(read.err)};
}

// The flag is taken even when there is no writer, so the request counts as answered either way.
void HttpRec::AnswerAsServer(int status) {
  if (!TakeAnswer() || RespW == nullptr) return;
  HttpError(*RespW, std::to_string(status) + " " + std::string(HttpStatusText(status)), status);
}

Error HttpRec::CheckDecodeBody() {
  const std::string* type = ReqR != nullptr ? ReqR->headers.Find("Content-Type") : nullptr;
  // Media types are named without regard to case ("application/JSON" too).
  if (type != nullptr && LowerAscii(*type).find("json") != std::string::npos) return DecodeRequestBodyAsJSON();
  Req = NewSVObject();
  return Error();
}

// A member that is present wins even when its text is empty, whereas an empty URL value counts as
// missing and gives the fallback.
std::string HttpRec::QryAsStringEx(std::string_view key, std::string_view fallback, bool remove) {
  if (Req) {
    if (auto v = Req->ValueByPath(key)) {
      std::string text = v->String();
      if (remove && Req->IsObject()) Req->RemoveKey(key);
      return text;
    }
  }
  std::string q = ReqR != nullptr ? ReqR->QueryValue(key) : std::string();
  return q.empty() ? std::string(fallback) : q;
}

// The URL comes first here, the reverse of QryAsStringEx. A bad URL value gives the fallback at
// once and the body is not asked: "+12" gives 12, while "-", "1.5" and "2147483648" give the
// fallback.
int64_t HttpRec::QryAsInt(std::string_view key, int64_t fallback) {
  std::string q = ReqR != nullptr ? ReqR->QueryValue(key) : std::string();
  if (!q.empty()) {
    // One optional sign, then decimal digits only.
    std::string_view digits(q);
    bool negative = digits.front() == '-';
    // The sign is taken off by hand because from_chars accepts no '+'; the digit check that
    // follows then also refuses a second sign, as in "+-5".
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
    if (ec != std::errc()) return fallback;
    if (negative) n = -n;
    if (n < INT32_MIN || n > INT32_MAX) return fallback;
    return n;
  }
  if (Req) {
    // Bounded as the URL's value is, so that paging arithmetic on it cannot
    // overflow whichever way the number came.
    int64_t n = Req->IntByPath(key, fallback);
    if (n < INT32_MIN || n > INT32_MAX) return fallback;
    return n;
  }
  return fallback;
}

void HttpRec::RangeURLParam(const std::function<bool(const std::string&, const std::string&)>& fn) const {
  if (ReqR != nullptr) ReqR->RangeQuery(fn);
}

std::pair<bool, AnyValue> HttpRec::ActionEx(int64_t action, const std::vector<AnyValue>& args) {
  if (OnActionEx) return OnActionEx(action, args);
  return {false, AnyValue()};
}

// The swap is atomic, so of several threads that try to answer, one gets true and the others
// false.
bool HttpRec::TakeAnswer() {
  int32_t expected = 0;
  return RespFlag.compare_exchange_strong(expected, 1);
}

// Callers must have won TakeAnswer. AfterResponse runs even when BodyToAppend gave no body, but
// not without a writer, and WriteOne does not run it.
void HttpRec::WriteResp() {
  if (RespW == nullptr) return;
  SetJsonReplyHeaders(*RespW);
  // Written straight into the reply body, which the server keeps from one
  // reply to the next: no text of its own per reply.
  if (std::string* body = RespW->BodyToAppend()) Resp.AppendJSON(*body, EncodeJSONEscape);
  if (AfterResponse) AfterResponse();
}

void HttpRec::ResponseAsJSON() {
  if (!TakeAnswer()) return;
  WriteResp();
}

// A value of another kind leaves the reply untouched, headers included, though ResponseJSONValues
// has by then used up the one answer.
void HttpRec::WriteOne(const AnyValue& body) {
  if (RespW == nullptr) return;
  if (auto sv = SuperValueOf(body)) {
    SetJsonReplyHeaders(*RespW);
    RespW->Write(sv->AsJSONBytes(EncodeJSONEscape));
  } else if (body.IsText()) {
    SetJsonReplyHeaders(*RespW);
    RespW->Write(body.AsText());
  } else if (body.kind() == ValueKind::kBytes) {
    SetJsonReplyHeaders(*RespW);
    RespW->Write(body.AsBytes().data);
  }
}

void SetJsonReplyHeaders(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

void AllowCrossAccessSet(ResponseWriter* w) {
  if (w == nullptr) return;
  w->Header().Set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  w->Header().Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE");
  w->Header().Set("Access-Control-Allow-Origin", "*");
}

// The method alone decides, so an OPTIONS request without any CORS header counts as well.
bool IsPreflight(const HttpRequest& r) {
  return r.method == "OPTIONS";
}

void AnswerPreflight(ResponseWriter& w, bool cross_origin) {
  if (cross_origin) AllowCrossAccessSet(&w);
  w.WriteHeader(200);
}

void HandleFunc(const std::string& pattern, HttpHandler handler) {
  DefaultServeMux().Handle(pattern, std::move(handler));
}

}  // namespace gnss
