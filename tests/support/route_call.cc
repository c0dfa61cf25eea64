/*
 * Builds a request by hand, runs a route on it in the calling thread and turns what the
 * ResponseWriter then holds into an HttpReply. CallRoute goes straight to the route's work with a
 * user the caller supplies, while ServeRoute passes through the handler that RouteHandler makes.
 * Both share the same steps before and after the call.
 */
#include "support/route_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>

namespace gnss::testing {

namespace {

HttpRequest RequestTo(const Route& route, const std::string& method, const std::string& query,
                      const std::string& body) {
  HttpRequest request;
  request.method = method;
  request.path = std::string(route.path);
  request.raw_query = query;
  // The question mark comes only with a query: path /a and query x=1 give /a?x=1.
  request.target = request.path + (query.empty() ? "" : "?" + query);
  request.proto = "HTTP/1.1";
  request.headers.Set("Content-Type", "application/json");
  request.body = body;
  return request;
}

HttpReply ReplyOf(const ResponseWriter& writer) {
  HttpReply reply;
  reply.status = writer.status();
  for (const auto& [name, value] : writer.SentHeader().fields()) {
    std::string lower;
    // HttpReply::Header looks names up in lower case. The cast keeps a negative char out of
    // tolower.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[lower] = value;
  }
  reply.body = writer.body();
  return reply;
}

}  // namespace

HttpReply CallRoute(const Route& route, const std::string& body, const SysUserRec* user, const RouteEnv& env,
                    const std::string& query) {
  HttpRequest request = RequestTo(route, "POST", query, body);
  ResponseWriter writer;
  HttpRec rec(&writer, &request);
  EXPECT_FALSE(rec.DecodeRequestBodyAsJSON());  // a request made by hand has its body already
  RunRouteWork(route, env, user, rec);
  return ReplyOf(writer);
}

HttpReply ServeRoute(const Route& route, const std::string& method, const std::string& query, const std::string& body,
                     const RouteEnv& env, const std::string& remote_addr) {
  HttpRequest request = RequestTo(route, method, query, body);
  request.remote_addr = remote_addr;
  ResponseWriter writer;
  // The handler gets its own copy of env, not a reference to the caller's.
  RouteHandler(route, std::make_shared<const RouteEnv>(env))(writer, request);
  return ReplyOf(writer);
}

std::string FreshRemoteAddr() {
  static std::atomic<uint32_t> next{0};
  const uint32_t n = next.fetch_add(1);
  return "10." + std::to_string((n >> 16) & 0xff) + "." + std::to_string((n >> 8) & 0xff) + "." +
         std::to_string(n & 0xff) + ":40000";
}

const Route& RouteOf(RouteGroup group, std::string_view path) {
  for (const Route& route : group) {
    if (route.path == path) return route;
  }
  ADD_FAILURE() << "no route " << path;
  // ADD_FAILURE does not leave the function, so a static row keeps the returned reference valid.
  static const Route none{"", RouteGate::kNone, [](RouteCall&) -> RouteOutcome { return NoReply{}; }};
  return none;
}

}  // namespace gnss::testing
