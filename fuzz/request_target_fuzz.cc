// The request-target and query helpers: SplitRequestTarget called with its
// own target string as input (as HTTP/2 does) must give what the call with a
// separate copy gives; the query readers must agree with each other, and
// taking a key out of the query must leave the other keys as they were.
// The redirect target and HTML escaping must never let through the bytes
// they exist to keep out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http/http_server.h"
#include "http/internal/server_shared.h"

namespace gnss {
namespace {

using fuzz::Check;

void CheckQuery(HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> firsts;
  req.RangeQuery([&](const std::string& k, const std::string& v) {
    for (const auto& f : firsts) Check(f.first != k, "RangeQuery gives a key twice", k);
    firsts.emplace_back(k, v);
    return true;
  });
  for (const auto& [k, v] : firsts) {
    Check(req.HasQueryKey(k), "a key RangeQuery gives is not there", k);
    Check(req.QueryValue(k) == v, "QueryValue differs from RangeQuery", k);
  }
  // RangeQuery stops when asked to.
  size_t calls = 0;
  req.RangeQuery([&](const std::string&, const std::string&) { return ++calls < 2; });
  Check(calls == std::min<size_t>(firsts.size(), 2), "RangeQuery went on after false");

  if (firsts.empty()) return;
  const std::string removed = firsts.front().first;
  const std::string before = req.raw_query;
  req.RemoveQueryKey(removed);
  Check(req.raw_query.size() <= before.size(), "RemoveQueryKey made the query longer");
  Check(!req.HasQueryKey(removed), "RemoveQueryKey left the key", removed);
  for (size_t i = 1; i < firsts.size(); ++i) {
    Check(req.QueryValue(firsts[i].first) == firsts[i].second, "RemoveQueryKey changed another key", firsts[i].first);
  }
  std::string again = req.raw_query;
  req.RemoveQueryKey(removed);
  Check(req.raw_query == again, "RemoveQueryKey is not idempotent");
}

void CheckEscapes(const HttpRequest& req) {
  const std::string location = RedirectLocation(req.path, req.raw_query);
  for (unsigned char ch : location) {
    Check(ch > 0x20 && ch < 0x7f && std::strchr("\"<>\\^`{|}", ch) == nullptr, "a redirect target holds a raw byte",
          location);
  }
  const std::string html = HtmlEscape(req.path);
  Check(html.find_first_of("<>\"'") == std::string::npos, "HTML escaping let a markup byte through", html);
}

}  // namespace
}  // namespace gnss

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gnss;
  const std::string target(reinterpret_cast<const char*>(data), size);

  HttpRequest copied;
  const bool copied_ok = SplitRequestTarget(target, copied);

  // The aliased call: the view is of the string the call assigns.
  HttpRequest aliased;
  aliased.target = target;
  const bool aliased_ok = SplitRequestTarget(aliased.target, aliased);
  fuzz::Check(aliased_ok == copied_ok, "the aliased call answers otherwise", target);
  if (!copied_ok) return 0;
  fuzz::Check(aliased.target == target && copied.target == target, "the target is not kept as received", target);
  fuzz::Check(aliased.path == copied.path, "the aliased call decodes another path", target);
  fuzz::Check(aliased.raw_query == copied.raw_query, "the aliased call keeps another query", target);
  fuzz::Check(!copied.path.empty() && copied.path.front() == '/', "a decoded path does not start with /", target);

  CheckQuery(copied);
  CheckEscapes(copied);
  return 0;
}
