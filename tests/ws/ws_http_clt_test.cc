#include "ws/ws_http_clt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "http/route_table.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"
#include "support/ws_peer_fixture.h"
#include "ws/ws_http_service.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTrueWithin;
using testing::PeerEvent;
using testing::WsPeer;

WsClientIntervals Short() {
  WsClientIntervals iv;
  iv.redial = 500ms;
  iv.ping = 1s;  // the wheel's shortest fixed interval; inside the silence, so pongs land between checks
  iv.check = 2s;
  iv.silence = 2s;
  iv.handshake = 1s;
  return iv;
}

// A topic client running its loop on a thread of its own, with what it received.
class RunningClient {
 public:
  RunningClient(const std::string& url, WsClientIntervals iv, const std::string& topics, const std::string& origin = "",
                WsDialHeaders headers = {}) {
    clt_ = NewWsHttpClt(url, origin, std::move(headers));
    clt_->Link().ConfigIntervals(iv);
    clt_->SubScribleTopic(topics);
    clt_->ConfigOnRecvTopic([this](WsHttpClt&, const std::string& topic, const AnyValue& value) {
      std::lock_guard lock(mu_);
      got_.push_back(topic + "=" + (SuperValueOf(value) ? "SV:" : "") + ValueText(value));
    });
    clt_->Link().OnConnectErr = [this, prev = clt_->Link().OnConnectErr](WsClient& l, const Error& err) {
      {
        std::lock_guard lock(mu_);
        errors_.push_back({std::chrono::steady_clock::now(), err.message()});
      }
      prev(l, err);
    };
    thread_ = std::thread([this] { clt_->Start(); });
  }
  ~RunningClient() {
    clt_->Link().Terminate();
    thread_.join();
  }
  WsHttpClt& clt() { return *clt_; }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  struct DialError {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  std::vector<DialError> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::shared_ptr<WsHttpClt> clt_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<DialError> errors_;
  std::thread thread_;
};

std::string Url(int port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws/mq";
}

TEST(WsHttpCltFrames, PublishFormsAreExact) {
  SuperValue sv = NewSVObject();
  sv.SetKeyValue("k", AnyValue("值"));
  struct Case {
    const char* name;
    AnyValue value;
    std::string want;
  };
  const Case cases[] = {
      {"text with __topic", AnyValue(R"({"a":"__topic"})"), R"({"a":"__topic"})"},
      {"empty text", AnyValue(""), ""},
      {"object text", AnyValue(R"({"a":1})"), "{\"__topic\":\"t/\\\"x\", \"a\":1}"},
      {"object text, UTF-8 topic kept", AnyValue(R"({"b":2})"), "{\"__topic\":\"t/\\\"x\", \"b\":2}"},
      {"empty object", AnyValue("{}"), R"({"__topic":"t/\"x","__msg":"{}"})"},
      {"three-byte braces", AnyValue("{a}"), R"({"__topic":"t/\"x","__msg":"{a}"})"},
      {"array", AnyValue(R"([1,"é"])"), R"({"__topic":"t/\"x","__msg":"[1,\"\u00E9\"]"})"},
      {"word", AnyValue("hi"), R"({"__topic":"t/\"x","__msg":"hi"})"},
      {"SuperValue", sv.AsAny(), "{\r\n  \"k\":\"值\",\r\n  \"__topic\":\"t/\\\"x\"\r\n}"},
      {"integer", AnyValue(int64_t{42}), "{\r\n  \"__topic\":\"t/\\\"x\",\r\n  \"__msg\":42\r\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WsHttpClt::BuildPublishFrame("t/\"x", c.value), c.want) << c.name;
  }
  EXPECT_EQ(sv.StringByName("__topic", ""), "t/\"x");  // the caller's value is changed
  EXPECT_EQ(WsHttpClt::BuildPublishFrame("主题", AnyValue("{\"a\":1}")), "{\"__topic\":\"主题\", \"a\":1}");
  EXPECT_EQ(WsHttpClt::BuildPublishFrame("主题", AnyValue("x")), R"({"__topic":"\u4E3B\u9898","__msg":"x"})");
}

// The envelope carries any text under "__msg": one holding "__topic" or
// an object's braces is not sent bare.
TEST(WsHttpCltFrames, EnvelopeFrameWrapsEveryText) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"mp":"a__topic"}])", R"({"__topic":"/cmd/project/A","__msg":"[{\"mp\":\"a__topic\"}]"})"},
           {R"({"__topic":"/x","a":1})", R"({"__topic":"/cmd/project/A","__msg":"{\"__topic\":\"/x\",\"a\":1}"})"},
           {"[]", R"({"__topic":"/cmd/project/A","__msg":"[]"})"},
           {"", ""},
       }) {
    EXPECT_EQ(WsHttpClt::BuildEnvelopeFrame("/cmd/project/A", c.text), c.want) << c.text;
  }
}

TEST(WsHttpCltFrames, OriginAndSubscribeCommand) {
  const std::pair<const char*, const char*> origins[] = {
      {"ws://127.0.0.1:8080/ws/mq", "http://127.0.0.1:8080"},
      {"wss://hub.example:9443/ws/mq?x=1", "https://hub.example:9443"},
      {"ws://hub", "http://hub"},
      {"hub:80/ws", "http://hub:80"},
  };
  for (auto [url, want] : origins) EXPECT_EQ(WsHttpClt::DeriveOrigin(url), want) << url;
  auto given = NewWsHttpClt("ws://127.0.0.1:1/x", "http://mine");
  EXPECT_EQ(given->Link().Origin(), "http://mine");
  EXPECT_EQ(given->ObjectDNA(), given->Link().ObjDNA() + 1);

  EXPECT_EQ(given->BuildSubscribeCmd("a,b"),
            R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,b","request-attach":0})");
  given->RequestAttachInfoFlag = -1;
  EXPECT_EQ(given->BuildSubscribeCmd("a\"b"), R"({"__topic":"/cmd","cmd":"subscribe","channels":"a\"b"})");
  given->SubScribleTopic(" b ,a,, b,\tc\r\n");
  EXPECT_EQ(given->TopicList(), "a,b,c");
  // Down: publishing fails, except an empty text, which sends nothing.
  EXPECT_EQ(given->PublishMessage("t", "x").message(), "尚未建立连接...");
  EXPECT_TRUE(given->PublishMessage("t", "").ok());
}

// The hub's key goes in a header of the upgrade, never into the URL, which
// log lines show; a value that would end the header fails the dial unsent.
TEST(WsHttpCltLink, TheUpgradeCarriesTheGivenHeaderFields) {
  WsPeer hub = WsPeer::Server();
  {
    RunningClient rc(Url(hub.port()) + "?x=1", Short(), "a", "", {{kWsInternalKeyHeader, "k3y-of-the-hub"}});
    ASSERT_EQ(hub.NextOf("open").kind, "open");
    EXPECT_EQ(hub.NextOf("path").arg, "/ws/mq?x=1");
    EXPECT_EQ(hub.NextOf("key").arg, "k3y-of-the-hub");
  }
  RunningClient forged(Url(hub.port()), Short(), "a", "", {{kWsInternalKeyHeader, "k\r\nX-Forged: 1"}});
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return !forged.Errors().empty(); }));
  EXPECT_EQ(forged.Errors()[0].text, "bad upgrade header: X-Internal-Key");
  EXPECT_EQ(hub.NextOf("open", 2s).kind, "") << "a forged header went out";
}

TEST(WsHttpCltLink, SubscribesOnConnectPublishesInOrderAndDeliversTopicMessages) {
  WsPeer hub = WsPeer::Server();
  RunningClient rc(Url(hub.port()), Short(), "b, a,,b");
  PeerEvent open = hub.NextOf("open");
  ASSERT_EQ(open.kind, "open");
  EXPECT_EQ(open.arg, "http://127.0.0.1:" + std::to_string(hub.port()));
  EXPECT_EQ(hub.NextOf("text").arg, R"({"__topic":"/cmd","cmd":"subscribe","channels":"a,b","request-attach":0})");
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return rc.clt().Link().IsConnected(); }));

  rc.clt().SubScribleTopic("c,a,d");
  EXPECT_EQ(hub.NextOf("text").arg, R"({"__topic":"/cmd","cmd":"subscribe","channels":"c","request-attach":0})");
  EXPECT_EQ(hub.NextOf("text").arg, R"({"__topic":"/cmd","cmd":"subscribe","channels":"d","request-attach":0})");

  for (int i = 0; i < 200; ++i) ASSERT_TRUE(rc.clt().PublishMessage("t", Sprintf("m%d", i)).ok());
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(hub.NextOf("text").arg, R"({"__topic":"t","__msg":"m)" + std::to_string(i) + "\"}");
  }

  hub.Send(R"({"__topic":"x","__msg":"plain"})");
  hub.Send(R"({"__topic":"x","__msg":{"n":1}})");
  hub.Send(R"({"__topic":"y","k":1,"__msg":null})");
  hub.Send(R"({"code":0,"channels":"a,b","n":2})");
  hub.Send(R"({"__topic":"","k":1})");
  hub.Send("not json");
  hub.Send(R"({"__topic":"z","__msg":3})");
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return rc.Got().size() >= 4; }));
  EXPECT_EQ(rc.Got(), (std::vector<std::string>{"x=plain", R"(x={"n":1})",
                                                "y=SV:{\r\n  \"k\":1,\r\n  \"__msg\":null\r\n}", "z=3"}));
}

TEST(WsHttpCltLink, RedialsAtIntervalsWhileTheHubIsDownAndResubscribesEverything) {
  WsPeer hub = WsPeer::Server();
  int port = hub.port();
  WsClientIntervals iv = Short();
  RunningClient rc(Url(port), iv, "t1,t2");
  ASSERT_EQ(hub.NextOf("text").arg, R"({"__topic":"/cmd","cmd":"subscribe","channels":"t1,t2","request-attach":0})");
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return rc.clt().Link().IsConnected(); }));

  hub.Kill();
  // The lost link is redialled at once; every failed dial is followed by a pause.
  ASSERT_TRUE(AwaitTrueWithin(20s, [&] { return rc.Errors().size() >= 4; }));
  EXPECT_FALSE(rc.clt().Link().IsConnected());
  EXPECT_EQ(rc.clt().PublishMessage("t1", "x").message(), "尚未建立连接...");
  auto errors = rc.Errors();
  for (size_t i = 1; i < errors.size(); ++i) {
    auto gap = errors[i].at - errors[i - 1].at;
    EXPECT_GE(gap, iv.redial - 50ms) << i;
    EXPECT_LT(gap, iv.redial * 4) << i;
  }
  EXPECT_NE(rc.clt().Link().Dismsg().find("]接收出现异常:"), std::string::npos) << rc.clt().Link().Dismsg();

  rc.clt().SubScribleTopic("t0");  // added while down: goes with the next connect
  WsPeer again = WsPeer::Server(port);
  ASSERT_EQ(again.NextOf("open").kind, "open");
  EXPECT_EQ(again.NextOf("text").arg,
            R"({"__topic":"/cmd","cmd":"subscribe","channels":"t0,t1,t2","request-attach":0})");
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return rc.clt().Link().IsConnected(); }));
  EXPECT_EQ(rc.clt().Link().ConnN(), 2);
}

TEST(WsHttpCltLink, PingsKeepALinkAndASilentLinkIsDropped) {
  WsPeer hub = WsPeer::Server();
  WsClientIntervals iv = Short();
  RunningClient rc(Url(hub.port()), iv, "t");
  ASSERT_EQ(hub.NextOf("open").kind, "open");
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return rc.clt().Link().IsConnected(); }));
  // Only pongs arrive; after three checks the link is still the first one.
  std::this_thread::sleep_for(iv.check * 3 + 200ms);
  EXPECT_EQ(rc.clt().Link().ConnN(), 1);
  EXPECT_TRUE(rc.clt().Link().IsConnected());

  hub.Silent();
  auto silent_at = std::chrono::steady_clock::now();
  ASSERT_EQ(hub.NextOf("open", 10s).kind, "open");  // dropped and redialled
  auto dropped_after = std::chrono::steady_clock::now() - silent_at;
  EXPECT_GE(dropped_after, iv.silence - iv.ping);
  EXPECT_LT(dropped_after, iv.silence + iv.check + 1s);
  EXPECT_NE(rc.clt().Link().Dismsg().find("]PONG超时断线"), std::string::npos) << rc.clt().Link().Dismsg();
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return rc.clt().Link().ConnN() == 2; }));
}

TEST(WsHttpCltLink, AHandshakeThatNeverAnswersCountsAsAFailedDial) {
  // A listener that accepts TCP (in the kernel's backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  WsClientIntervals iv = Short();
  auto started = std::chrono::steady_clock::now();
  {
    RunningClient rc(Url(ntohs(addr.sin_port)), iv, "t");
    ASSERT_TRUE(AwaitTrueWithin(20s, [&] { return rc.Errors().size() >= 2; }));
    auto errors = rc.Errors();
    EXPECT_NE(errors[0].text.find("time-out"), std::string::npos) << errors[0].text;
    EXPECT_GE(errors[0].at - started, iv.handshake - 50ms);
    EXPECT_LT(errors[0].at - started, iv.handshake + 10s);  // a loaded machine starts late
    EXPECT_GE(errors[1].at - errors[0].at, iv.handshake + iv.redial - 50ms);
  }
  ::close(fd);
}

TEST(WsHttpCltLink, AMissingUrlIsReportedAtEveryAttempt) {
  WsClientIntervals iv = Short();
  iv.redial = 100ms;
  RunningClient rc("", iv, "t");
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return rc.Errors().size() >= 2; }));
  EXPECT_EQ(rc.Errors()[0].text, "缺少连接参数requrl");
  // A second Start on the running link returns at once.
  rc.clt().Link().Start();
  EXPECT_TRUE(rc.clt().Link().Running());
}

}  // namespace
}  // namespace gnss

namespace gnss {
namespace {

TEST(WsHttpCltLink, FramesLeftForADroppedLinkFailWithoutClosingTheNextOne) {
  WsPeer hub = WsPeer::Server();
  WsClientIntervals iv = Short();
  // The link after the dropped one lives through the whole test on pongs
  // alone; a loaded machine (load 47 once) can hold a pong past 2 s, and at
  // load 60 the next link was dropped after 5 s of silence too. The silence
  // only has to end the first link here.
  iv.silence = 10s;
  auto clt = NewWsHttpClt(Url(hub.port()), "");
  clt->Link().ConfigIntervals(iv);
  clt->SubScribleTopic("t");
  std::atomic<int> handled{0};  // frames written or failed
  clt->Link().OnSent = [&](WsClient&, int, const std::string&) { handled.fetch_add(1); };
  testing::JoinedThread loop([&] { clt->Start(); }, [&] { clt->Link().Terminate(); });
  ASSERT_EQ(hub.NextOf("open").kind, "open");
  ASSERT_EQ(hub.NextOf("text").kind, "text");  // the subscribe
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return clt->Link().IsConnected(); }));

  // The hub stops reading: a frame larger than the socket buffers blocks in
  // its write, and many more wait behind it for the same link.
  hub.Silent();
  const int kQueued = 3000;
  ASSERT_TRUE(clt->PublishMessage("t", std::string(16 << 20, 'x')).ok());
  for (int i = 0; i < kQueued; ++i) {
    std::string message = "m";  // appended, not prefixed: GCC 12 warns falsely on "m" + text
    message += std::to_string(i);
    ASSERT_TRUE(clt->PublishMessage("t", message).ok());
  }
  // The silence check drops the link; everything queued for it then fails.
  ASSERT_EQ(hub.NextOf("open", 40s).kind, "open");
  EXPECT_EQ(hub.NextOf("text").arg, R"({"__topic":"/cmd","cmd":"subscribe","channels":"t","request-attach":0})");
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return handled.load() >= kQueued + 2; }));
  EXPECT_EQ(clt->Link().ConnN(), 2);
  EXPECT_TRUE(clt->Link().IsConnected());
  ASSERT_TRUE(clt->PublishMessage("t", "after").ok());
  EXPECT_EQ(hub.NextOf("text").arg, R"({"__topic":"t","__msg":"after"})");
  EXPECT_EQ(clt->Link().ConnN(), 2);
  loop.Join();
}

}  // namespace
}  // namespace gnss

namespace gnss {
namespace {

// Publications refused for want of a link go to the log as one line a
// second at most, each with the count since the last and the latest topic.
TEST(WsHttpCltLink, PublicationsThatCannotBeSentAreLoggedOnceASecondWithTheirCount) {
  testing::LogCapture capture;
  testing::ManualClock clock(Time::Now());
  const std::string url = "ws://127.0.0.1:1/ws/mq";
  auto clt = NewWsHttpClt(url, "", {}, clock.AsClock());  // never started: no link
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : capture.log().lines()) {
      if (line.message.find("发布消息失败") != std::string::npos) out.push_back(line.message);
    }
    return out;
  };
  auto line = [&](int count, const std::string& topic) {
    return Sprintf("[%d]发布消息失败(%s):尚未建立连接..., 共%d条, 最近的主题:%s", clt->ObjectDNA(), url, count, topic);
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(clt->PublishMessage("/cmd/project/P" + std::to_string(i), "m").message(), "尚未建立连接...");
  }
  EXPECT_TRUE(clt->PublishMessage("/cmd/project/P9", "").ok());  // nothing to send
  EXPECT_EQ(lines(), std::vector<std::string>{line(1, "/cmd/project/P0")});
  clock.Advance(kSecond);
  EXPECT_TRUE(clt->PublishInEnvelope("/cmd/project/P3", "m"));
  EXPECT_EQ(lines(), (std::vector<std::string>{line(1, "/cmd/project/P0"), line(3, "/cmd/project/P3")}));
}

// Makes a private CA and a certificate for 127.0.0.1 that it signed, the
// file of the served certificate holding that one alone.
bool MakePrivateCaCertificate(const testing::TempDir& dir, std::string& cert_file, std::string& key_file) {
  const std::string d = dir.path() + "/";
  cert_file = d + "leaf.pem";
  key_file = d + "leaf-key.pem";
  dir.Write("leaf.ext", "subjectAltName=IP:127.0.0.1\n");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  return testing::RunCommand("openssl req -x509 " + ec + "-days 2 -subj /CN=test-ca -keyout " + d + "ca-key.pem -out " +
                             d + "ca.pem 2>/dev/null && openssl req " + ec + "-subj /CN=127.0.0.1 -keyout " + key_file +
                             " -out " + d + "leaf.csr 2>/dev/null && openssl x509 -req -in " + d + "leaf.csr -CA " + d +
                             "ca.pem -CAkey " + d + "ca-key.pem -set_serial 2 -days 2 -extfile " + d +
                             "leaf.ext -out " + cert_file + " 2>/dev/null")
             .exit_code == 0;
}

// The process trusts the system store alone again when a test ends.
struct SystemTrustAfter {
  ~SystemTrustAfter() { (void)TrustForDials(""); }
};

// With the certificate the service serves trusted for its dials, its own
// topic clients reach a hub on TLS with it, self-signed or signed by a
// private CA; without it their dials are refused.
TEST(WsHttpCltTls, ClientsReachAHubOfTheOwnCertificateOnceItIsTrusted) {
  SystemTrustAfter reset;
  testing::TempDir dir;
  struct Case {
    std::string name, cert, key;
  };
  Case cases[2] = {{"self-signed", "", ""}, {"private CA", "", ""}};
  ASSERT_TRUE(testing::MakeTestCertificate(dir, cases[0].cert, cases[0].key));
  ASSERT_TRUE(MakePrivateCaCertificate(dir, cases[1].cert, cases[1].key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeMux mux;
    auto hub = NewWsHttpServiceWithMux("/ws/mq", mux);
    HttpServerOptions options;
    options.cert_file = c.cert;
    options.key_file = c.key;
    testing::TestServer server(mux.AsHandler(), options);
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/mq";
    ASSERT_TRUE(TrustForDials("").ok());
    {
      RunningClient untrusted(url, Short(), "t");
      ASSERT_TRUE(AwaitTrueWithin(20s, [&] { return !untrusted.Errors().empty(); }));
      EXPECT_NE(untrusted.Errors()[0].text.find("certificate verify failed"), std::string::npos)
          << untrusted.Errors()[0].text;
      EXPECT_FALSE(untrusted.clt().Link().IsConnected());
    }
    ASSERT_TRUE(TrustForDials(c.cert).ok());
    RunningClient trusted(url, Short(), "t");
    ASSERT_TRUE(AwaitTrueWithin(20s, [&] {
      auto channel = hub->Center().Channel("t");
      return trusted.clt().Link().IsConnected() && channel != nullptr && channel->Length() == 1;
    }));
    ASSERT_TRUE(trusted.clt().PublishMessage("t", "over tls").ok());
    ASSERT_TRUE(AwaitTrueWithin(20s, [&] { return !trusted.Got().empty(); }));
    EXPECT_EQ(trusted.Got(), std::vector<std::string>{"t=over tls"});
  }
  // A file that gives no certificate changes nothing.
  dir.Write("none.pem", "no certificate here\n");
  EXPECT_EQ(TrustForDials(dir.path() + "/none.pem").message(), dir.path() + "/none.pem: no certificate in the file");
  EXPECT_EQ(TrustForDials(dir.path() + "/missing.pem").message(),
            dir.path() + "/missing.pem: No such file or directory");
}

}  // namespace
}  // namespace gnss
