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
  void Serve(std::function<void(HttpRec&)> fn, HttpServerOptions options = {}) {
    server_ = std::make_unique<TestServer>(
        [fn](ResponseWriter& w, HttpRequest& r) {
          AllowCrossAccessSet(&w);
          auto rec = NewHttpRec(&w, &r);
          PanicHandlerWithDebugString(r.path, [&] { fn(*rec); });
        },
        options);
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

// "[1,1,...,1]" of n numbers.
std::string Numbers(size_t n) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) text += i > 0 ? ",1" : "1";
  return text + "]";
}

// A body past the bounds of its JSON is refused as the server refuses a
// body too large, one whose tree the bodies' budget (4 MiB here) cannot
// hold as the server refuses too many bodies; a text in a body read again
// takes the bounds too, past them the work's own refusal. What a refused
// request took of the budget is given back.
TEST_F(HttpRecTest, BodiesAndTheTextsInThemPastTheirBoundsAreRefused) {
  HttpServerOptions options;
  options.max_bodies_bytes = 4u << 20;
  Serve(
      [](HttpRec& rec) {
        rec.JsonBounds = {.max_values = static_cast<size_t>(rec.QryAsInt("values", 0)), .max_depth = 8};
        if (rec.DecodeRequestBodyAsJSON()) return;  // answered
        if (std::optional<SuperValue> text = rec.Req->ValueByName("text")) {
          auto [list, err] = rec.ReadJsonText(text->String());
          if (err) return rec.ResponseJSONValues("refused", err.message());
          return rec.ResponseJSONValues("n", list.Length());
        }
        rec.ResponseJSONValues("n", rec.Req->Length());
      },
      options);
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string deep = std::string(8, '[') + std::string(8, ']');
  const std::string refused_values = R"({"refused":"JSON\u7684\u503C\u8D85\u8FC72000\u4E2A"})";
  const std::string refused_depth = R"({"refused":"JSON\u7684\u5D4C\u5957\u8D85\u8FC78\u5C42"})";
  // 150,000 values take about 7 MB as a tree: past the budget.
  const Case cases[] = {
      {"at the bound", "/?values=2000", Numbers(1999), 200, R"({"n":1999})"},
      {"past the bound", "/?values=2000", Numbers(2000), 413, "413 Request Entity Too Large\n"},
      {"at the depth", "/?values=2000", deep, 200, R"({"n":1})"},
      {"past the depth", "/?values=2000", "[" + deep + "]", 413, "413 Request Entity Too Large\n"},
      {"past the budget", "/?values=1000000", Numbers(150000), 503, "503 Service Unavailable\n"},
      {"text at the bound", "/?values=2000", R"({"text":")" + Numbers(1999) + R"("})", 200, R"({"n":1999})"},
      {"text past the bound", "/?values=2000", R"({"text":")" + Numbers(2000) + R"("})", 200, refused_values},
      {"text past the depth", "/?values=2000", R"({"text":")" + std::string(9, '[') + R"("})", 200, refused_depth},
      {"text past the budget", "/?values=1000000", R"({"text":")" + Numbers(150000) + R"("})", 503,
       "503 Service Unavailable\n"},
      {"after the refusals", "/?values=1000000", Numbers(50000), 200, R"({"n":50000})"},
  };
  for (const Case& c : cases) {
    HttpReply r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
}

// A session report of the casters, as they send it, is 13 values (an
// object of 12 members), counted exactly: a list of 1,000 passes a bound of
// its 13,002 values and is refused at one less. So the default bound lets
// through a list of 100,000 reports, more than the largest network sends.
TEST_F(HttpRecTest, TheLargestReportListsPassTheDefaultBounds) {
  Serve([](HttpRec& rec) {
    rec.JsonBounds.max_values = static_cast<size_t>(rec.QryAsInt("values", 0));
    if (rec.DecodeRequestBodyAsJSON()) return;
    rec.ResponseJSONValues("n", rec.Req->ValueByName("list")->Length());
  });
  std::string list;
  for (int s = 0; s < 1000; ++s) {
    list += std::string(s > 0 ? "," : "") + R"({"fsessionid":"sess-)" + std::to_string(s) + R"(","fuserid":"acc)" +
            std::to_string(s % 97) +
            R"(","fowneruserid":"owner","flastposilng":116.123456,"flastposilat":39.98,"flastposiflag":4,)"
            R"("flogintime":"2026-12-16 10:00:00","flasttime":"2026-12-16 10:05:00","fstate":"0",)"
            R"("frecvbytes":"100","fsendbytes":"1000",)"
            R"("flastdata":"$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M,,*5B"})";
  }
  const std::string body = R"({"list":[)" + list + "]}";
  EXPECT_EQ(Post("/?values=13002", body).body, R"({"n":1000})");
  EXPECT_EQ(Post("/?values=13001", body).status, 413);
  EXPECT_GE(kDefaultMaxBodyValues, size_t{100000} * 13 + 2);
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
  // The default router lives for the process: a fresh path on every run.
  static int run = 0;
  const std::string path = "/api/web/sys/login-test" + (run == 0 ? "" : std::to_string(run));
  ++run;
  HandleFunc(path, [](ResponseWriter& w, HttpRequest&) { ResponseJSONValues(&w, "code", 0, "msg", "成功"); });
  EXPECT_THROW(HandleFunc(path, [](ResponseWriter&, HttpRequest&) {}), PanicFault);
  TestServer server(DefaultServeMux().AsHandler());
  HttpReply r = RawRequest(server.port(), "GET", path);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.body, R"({"code":0,"msg":"成功"})");
}

}  // namespace
}  // namespace gnss
