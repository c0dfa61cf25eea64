#include "web/http_rec.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/panic.h"
#include "http/route_table.h"
#include "support/web_fixture.h"

namespace gnss {
namespace {

using testing::HttpReply;
using testing::RawRequest;
using testing::TestServer;

// Serves fn(rec) for each request on a root table, as the route wrappers do:
// CORS headers, a record, then the handler.
class HttpRecTest : public ::testing::Test {
 protected:
  void Serve(std::function<void(HttpRec&)> fn) {
    server_ = std::make_unique<TestServer>([fn](ResponseWriter& w, HttpRequest& r) {
      AllowCrossAccessSet(&w);
      auto rec = NewHttpRec(&w, &r);
      PanicHandlerWithDebugString(r.path, [&] { fn(*rec); });
    });
  }
  HttpReply Post(const std::string& target, const std::string& body,
                 const std::string& headers = testing::kJsonContentType) {
    return RawRequest(server_->port(), "POST", target, headers, body);
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpRecTest, TextParametersPreferTheBodyEvenWhenEmpty) {
  Serve([](HttpRec& rec) {
    EXPECT_FALSE(rec.CheckDecodeBody());
    rec.ResponseJSONValues("v", rec.QryAsString(rec.ReqR->QueryValue("key"), "d"));
  });
  struct Case {
    std::string target, body, want;
  };
  const Case cases[] = {
      {"/?key=a&a=x", R"({"a":""})", R"({"v":""})"},              // empty body member wins
      {"/?key=a&a=", R"({"b":1})", R"({"v":"d"})"},               // empty URL value: the default
      {"/?key=a&a=x", R"({"b":1})", R"({"v":"x"})"},              // URL when the body has none
      {"/?key=a", R"({"a":5})", R"({"v":"5"})"},                  // numbers as their text
      {"/?key=o.p", R"({"o":{"p":"deep"}})", R"({"v":"deep"})"},  // dotted path into the body
      {"/?key=l.1", R"({"l":[10,20]})", R"({"v":"20"})"},
      {"/?key=a&a=%E4%B8%AD", "no json", R"({"v":"\u4E2D"})"},  // decoded URL value, escaped reply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    HttpReply r = Post(c.target, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
}

TEST_F(HttpRecTest, NumberParametersPreferTheUrl) {
  Serve([](HttpRec& rec) {
    EXPECT_FALSE(rec.CheckDecodeBody());
    rec.ResponseJSONValues("n", rec.QryAsInt("n", 1));
  });
  struct Case {
    std::string target, body, want;
  };
  const Case cases[] = {
      {"/?n=abc", R"({"n":7})", R"({"n":1})"},  // a bad URL number: the default, body unread
      {"/", R"({"n":7})", R"({"n":7})"},
      {"/?n=", R"({"n":7})", R"({"n":7})"},            // an empty URL value falls through
      {"/?n=3000000000", R"({"n":7})", R"({"n":1})"},  // beyond 32 bits
      {"/?n=-12", "", R"({"n":-12})"},
      {"/?n=%2B12", "", R"({"n":12})"},
      {"/?n=%2B-5", R"({"n":7})", R"({"n":1})"},  // one sign only
      {"/?n=--5", R"({"n":7})", R"({"n":1})"},
      {"/?n=-", R"({"n":7})", R"({"n":1})"},
      {"/?n=-2147483648", "", R"({"n":-2147483648})"},
      {"/?n=-2147483649", "", R"({"n":1})"},
      {"/", R"({"n":"x"})", R"({"n":0})"},  // a body text that is no number
      {"/", R"({"m":7})", R"({"n":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(Post(c.target, c.body).body, c.want);
  }
}

TEST_F(HttpRecTest, RemoveTakesTheMemberOutOfAnObjectOnly) {
  Serve([](HttpRec& rec) {
    EXPECT_FALSE(rec.CheckDecodeBody());
    std::string id = rec.QryAsStringEx("id", "", true);
    rec.ResponseJSONValues("id", id, "rest", *rec.Req);
  });
  EXPECT_EQ(Post("/", R"({"id":"7","x":1})").body, R"({"id":"7","rest":{"x":1}})");
  EXPECT_EQ(Post("/", R"([1,2])").body, R"({"id":"","rest":[1,2]})");
}

TEST_F(HttpRecTest, BodyIsDecodedOnlyForJsonContentTypes) {
  Serve([](HttpRec& rec) {
    EXPECT_FALSE(rec.CheckDecodeBody());
    rec.ResponseJSONValues("req", *rec.Req);
  });
  EXPECT_EQ(Post("/", R"({"a":1})", "Content-Type: text/plain\r\n").body, R"({"req":{}})");
  EXPECT_EQ(Post("/", R"({"a":1})", "Content-Type: application/json; charset=utf-8\r\n").body, R"({"req":{"a":1}})");
  EXPECT_EQ(Post("/", R"({"a":1})", "Content-Type: text/json\r\n").body, R"({"req":{"a":1}})");
  // A media type is named without regard to case.
  EXPECT_EQ(Post("/", R"({"a":1})", "Content-Type: Application/JSON\r\n").body, R"({"req":{"a":1}})");
  EXPECT_EQ(Post("/", "", "").body, R"({"req":{}})");
}

TEST_F(HttpRecTest, ParametersBeforeAnyDecoderReadTheUrlAlone) {
  Serve([](HttpRec& rec) {
    std::string before = rec.QryAsString("a", "d");
    EXPECT_FALSE(rec.DecodeRequestBodyAsJSON());  // decodes whatever the content type
    rec.ResponseJSONValues("before", before, "after", rec.QryAsString("a", "d"));
  });
  EXPECT_EQ(Post("/?a=url", R"({"a":"body"})", "").body, R"({"before":"url","after":"body"})");
}

TEST_F(HttpRecTest, RepliesAreSentOnce) {
  Serve([](HttpRec& rec) {
    const std::string& path = rec.ReqR->path;
    if (path == "/twice") {
      rec.SetValues("code", 0);
      rec.ResponseAsJSON();
      rec.CheckResponseAsJson();
      rec.ResponseJSONValues("code", 1);
    } else if (path == "/merge") {
      rec.Resp.SetKeyValue("list", std::vector<int64_t>{1, 2});
      rec.Resp.SetKeyValue("code", 5);
      rec.ResponseJSONValues("code", -1, "msg", "失败");
    } else if (path == "/int") {
      rec.ResponseJSONValues(42);
    } else if (path == "/text") {
      rec.ResponseJSONValues(std::string(R"({"raw":true})"));
    } else if (path == "/value") {
      SuperValue v = NewSVObjectFromBufIfErrThenNew(R"({"raw":"é"})");
      v.SetKeyValue("set", "é");
      rec.ResponseJSONValues(v);
    } else if (path == "/odd") {
      rec.ResponseJSONValues("code", 0, "msg");
    } else if (path == "/after") {
      int calls = 0;
      rec.AfterResponse = [&] { ++calls; };
      rec.ResponseAsJSON();
      rec.ResponseAsJSON();
      rec.RespW->Write(std::to_string(calls));
    }
  });
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/twice", R"({"code":0})", "application/json"},
      {"/merge", R"({"list":[1,2],"code":-1,"msg":"\u5931\u8D25"})", "application/json"},
      {"/int", "", ""},
      {"/text", R"({"raw":true})", "application/json"},
      {"/value", R"({"raw":"é","set":"\u00E9"})", "application/json"},  // texts read and never looked at stay raw
      {"/odd", "", ""},  // a programming fault after the flag: nothing follows
      {"/after", "{}1", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply r = Post(c.path, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-type"), c.type);
  }
}

TEST_F(HttpRecTest, OfTwoRacingWritersExactlyOneAnswers) {
  ResponseWriter w;
  HttpRequest r;
  for (int round = 0; round < 50; ++round) {
    ResponseWriter out;
    HttpRec rec(&out, &r);
    std::thread a([&] { rec.ResponseJSONValues(std::string("a")); });
    std::thread b([&] { rec.ResponseJSONValues(std::string("b")); });
    a.join();
    b.join();
    ASSERT_TRUE(out.body() == "a" || out.body() == "b") << out.body();
  }
  HttpRec absent(nullptr, &r);
  absent.ResponseAsJSON();
  EXPECT_EQ(absent.RespFlag.load(), 1);
}

// Every JSON reply says its type and that it is no other: a reply quoting a
// caller's text is never sniffed into a page.
TEST_F(HttpRecTest, CorsHeadersOnEveryReply) {
  Serve([](HttpRec& rec) {
    rec.RespW->Header().Set("Access-Control-Allow-Origin", "http://replaced.example");
    AllowCrossAccessSet(rec.RespW);
    if (rec.ReqR->path == "/one") {
      rec.ResponseJSONValues(std::string("<html>"));
    } else {
      rec.ResponseAsJSON();
    }
  });
  for (const std::string path : {"/", "/one"}) {
    SCOPED_TRACE(path);
    HttpReply r = Post(path, "");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Origin, X-Requested-With, Content-Type, Accept");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "POST, GET, OPTIONS, DELETE");
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.body, path == "/" ? "{}" : "<html>");
  }
}

TEST_F(HttpRecTest, HooksAndQueryWalk) {
  Serve([](HttpRec& rec) {
    auto [handled, value] = rec.ActionEx(3, {AnyValue("x")});
    rec.OnActionEx = [](int64_t action, const std::vector<AnyValue>& args) {
      return std::pair<bool, AnyValue>(true, AnyValue(action + static_cast<int64_t>(args.size())));
    };
    auto [handled2, value2] = rec.ActionEx(3, {AnyValue("x")});
    int keys = 0;
    rec.RangeURLParam([&](const std::string&, const std::string&) { return ++keys < 2; });
    rec.ResponseJSONValues("h1", handled, "h2", handled2, "v2", value2, "keys", keys);
  });
  EXPECT_EQ(Post("/?a=1&b=2&c=3&a=4", "").body, R"({"h1":false,"h2":true,"v2":4,"keys":2})");
}

TEST(HttpRecPackageTest, PlainJsonValuesAndDefaultRouterRegistration) {
  HandleFunc("/api/web/sys/login-test",
             [](ResponseWriter& w, HttpRequest&) { ResponseJSONValues(&w, "code", 0, "msg", "成功"); });
  EXPECT_THROW(HandleFunc("/api/web/sys/login-test", [](ResponseWriter&, HttpRequest&) {}), PanicFault);
  TestServer server(DefaultServeMux().AsHandler());
  HttpReply r = RawRequest(server.port(), "GET", "/api/web/sys/login-test");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.body, R"({"code":0,"msg":"成功"})");
}

}  // namespace
}  // namespace gnss
