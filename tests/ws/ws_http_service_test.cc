#include "ws/ws_http_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/web_fixture.h"
#include "support/ws_peer_fixture.h"
#include "ws/ws_http_clt.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::PeerEvent;
using testing::RawRequest;
using testing::TestServer;
using testing::Within;
using testing::WsPeer;

// The hub's JSON form of an object given as (key, JSON value) pairs.
std::string Form(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    out += i == 0 ? "\r\n" : ",\r\n";
    out += "  \"" + members[i].first + "\":" + members[i].second;
  }
  return out + "\r\n}";
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// A hub on its own router and a loopback server.
class HubTest : public ::testing::Test {
 protected:
  HubTest() : hub_(NewWsHttpServiceWithMux("/ws/mq", mux_)), server_(mux_.AsHandler()) {}

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/mq"; }

  // A connected outside client and its own address.
  struct Peer {
    WsPeer ws;
    std::string addr;
  };
  Peer Connect() {
    WsPeer ws = WsPeer::Client(Url());
    PeerEvent local = ws.NextOf("local");
    EXPECT_EQ(local.kind, "local");
    EXPECT_EQ(ws.NextOf("open").kind, "open");
    return Peer{std::move(ws), local.arg};
  }
  std::string Subscribe(Peer& p, const std::string& channels, const std::string& attach = "") {
    p.ws.Send(R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + channels + "\"" +
              (attach.empty() ? "" : ",\"request-attach\":" + attach) + "}");
    return p.ws.NextOf("text").arg;
  }
  std::string SubscribeReply(const Peer& p, const std::string& channels, int n) {
    return Form(
        {{"code", "0"}, {"channels", Quoted(channels)}, {"n", std::to_string(n)}, {"client-addr", Quoted(p.addr)}});
  }

  ServeMux mux_;
  std::shared_ptr<WsHttpService> hub_;
  TestServer server_;
};

TEST_F(HubTest, UpgradesWithoutOriginAndPlainRequestsAreRefused) {
  WsPeer no_origin = WsPeer::Client(Url(), "");
  PeerEvent e = no_origin.NextOf("refused");
  EXPECT_EQ(e.kind, "refused");
  EXPECT_EQ(e.arg, "403");
  EXPECT_EQ(RawRequest(server_.port(), "GET", "/ws/mq", "Origin: http://x\r\n").status, 400);
  EXPECT_EQ(hub_->Online(), 0);
}

TEST_F(HubTest, SubscribeAndUnsubscribeRepliesCountOnlyChanges) {
  Peer p = Connect();
  ASSERT_TRUE(Within(10s, [&] { return hub_->Online() == 1; }));
  EXPECT_EQ(Subscribe(p, "a,b,a"), SubscribeReply(p, "a,b,a", 2));
  EXPECT_EQ(Subscribe(p, " b , c,,"), SubscribeReply(p, " b , c,,", 1));
  p.ws.Send(R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"a,zz,a"})");
  EXPECT_EQ(p.ws.NextOf("text").arg, Form({{"code", "0"}, {"channels", Quoted("a,zz,a")}, {"n", "1"}}));
  // Other commands, no command, and no JSON at all get nothing; the connection stays.
  p.ws.Send(R"({"__topic":"/cmd","cmd":"list"})");
  p.ws.Send(R"({"__topic":"/cmd"})");
  p.ws.Send("no json " + std::string(200, 'x'));
  p.ws.Send(R"({"__topic":"c","v":1})");
  EXPECT_EQ(p.ws.NextOf("text").arg, Form({{"__topic", Quoted("c")}, {"v", "1"}}));
  ASSERT_NE(hub_->Center().Channel("b"), nullptr);
  EXPECT_EQ(hub_->Center().Channel("b")->Length(), 1u);
  EXPECT_EQ(hub_->Center().Channel("a")->Length(), 0u);

  p.ws.Close();
  ASSERT_TRUE(Within(10s, [&] { return hub_->Online() == 0; }));
  EXPECT_EQ(hub_->Center().Channel("b")->Length(), 0u);
  EXPECT_EQ(hub_->Center().Channel("c")->Length(), 0u);
}

TEST_F(HubTest, TopicMessagesReachEverySubscriberInOrderWithInfoOnlyWhereAsked) {
  Peer with_info = Connect();
  Peer plain = Connect();
  Peer sender = Connect();
  EXPECT_EQ(Subscribe(with_info, "a", "1"), SubscribeReply(with_info, "a", 1));
  EXPECT_EQ(Subscribe(plain, "a,unkown"), SubscribeReply(plain, "a,unkown", 2));
  const int kCount = 300;
  // Texts that nobody looks at are written back as they were read.
  for (int i = 0; i < kCount; ++i) {
    sender.ws.Send(R"({"__topic":"a","i":)" + std::to_string(i) + R"(,"info":"x","s":"é\u00e9"})");
  }
  for (int i = 0; i < kCount; ++i) {
    std::string body =
        Form({{"__topic", Quoted("a")}, {"i", std::to_string(i)}, {"info", Quoted("x")}, {"s", Quoted("é\\u00e9")}});
    ASSERT_EQ(plain.ws.NextOf("text").arg, body) << i;
    ASSERT_EQ(with_info.ws.NextOf("text").arg, "{\r\n  \"__topic\":\"a\",\r\n  \"i\":" + std::to_string(i) +
                                                   ",\r\n  \"info\":{\r\n    \"from-addr\":\"" + sender.addr +
                                                   "\"\r\n  },\r\n  \"s\":\"é\\u00e9\"\r\n}")
        << i;
  }
  // Without a topic: relayed on "unkown".
  sender.ws.Send(R"({"x":1})");
  EXPECT_EQ(plain.ws.NextOf("text").arg, Form({{"x", "1"}}));
  // Turned off again by a later subscribe with 0.
  EXPECT_EQ(Subscribe(with_info, "b", "0"), SubscribeReply(with_info, "b", 1));
  sender.ws.Send(R"({"__topic":"a","last":true})");
  EXPECT_EQ(with_info.ws.NextOf("text").arg, Form({{"__topic", Quoted("a")}, {"last", "true"}}));
}

TEST_F(HubTest, EchoComesBackToItsSenderOnly) {
  Peer sender = Connect();
  Peer other = Connect();
  EXPECT_EQ(Subscribe(other, "__ECHO,m"), SubscribeReply(other, "__ECHO,m", 2));
  EXPECT_EQ(Subscribe(sender, "m"), SubscribeReply(sender, "m", 1));
  sender.ws.Send(R"({"__topic":"__ECHO","v":[1,2]})");
  EXPECT_EQ(sender.ws.NextOf("text").arg, "{\r\n  \"__topic\":\"__ECHO\",\r\n  \"v\":[\r\n    1,\r\n    2\r\n  ]\r\n}");
  // The sender's own subscription brings its message back too.
  sender.ws.Send(R"({"__topic":"m","n":1})");
  EXPECT_EQ(sender.ws.NextOf("text").arg, Form({{"__topic", Quoted("m")}, {"n", "1"}}));
  EXPECT_EQ(other.ws.NextOf("text").arg, Form({{"__topic", Quoted("m")}, {"n", "1"}}));
}

TEST_F(HubTest, TheTopicClientTalksToTheHub) {
  auto clt = NewWsHttpClt(Url(), "");
  std::mutex mu;
  std::vector<std::string> got;
  clt->SubScribleTopic("/cmd/wsoutput");
  clt->ConfigOnRecvTopic([&](WsHttpClt&, const std::string& topic, const AnyValue& value) {
    std::lock_guard lock(mu);
    got.push_back(topic + " " + SuperValueOf(value)->String());
  });
  std::thread loop([&] { clt->Start(); });
  Peer p = Connect();
  EXPECT_EQ(Subscribe(p, "/cmd/project/P1"), SubscribeReply(p, "/cmd/project/P1", 1));
  ASSERT_TRUE(Within(10s, [&] {
    auto ch = hub_->Center().Channel("/cmd/wsoutput");
    return clt->Link().IsConnected() && ch != nullptr && ch->Length() == 1;
  }));
  ASSERT_TRUE(clt->PublishMessage("/cmd/project/P1", R"({"id":"P1"})").ok());
  EXPECT_EQ(p.ws.NextOf("text").arg, Form({{"__topic", Quoted("/cmd/project/P1")}, {"id", Quoted("P1")}}));
  p.ws.Send(R"({"__topic":"/cmd/wsoutput","k":"v"})");
  ASSERT_TRUE(Within(10s, [&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  EXPECT_EQ(got[0], "/cmd/wsoutput " + Form({{"k", Quoted("v")}}));
  clt->Link().Terminate();
  loop.join();
}

}  // namespace
}  // namespace gnss

namespace gnss {
namespace {

TEST_F(HubTest, SubscribersThatVanishWithMessagesInFlightLeaveNothingBehind) {
  std::vector<Peer> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(Connect());
    EXPECT_EQ(Subscribe(subs.back(), "a"), SubscribeReply(subs.back(), "a", 1));
  }
  Peer sender = Connect();
  for (int i = 0; i < 300; ++i) sender.ws.Send(R"({"__topic":"a","i":)" + std::to_string(i) + "}");
  for (auto& s : subs) s.ws.Kill();
  ASSERT_TRUE(Within(10s, [&] { return hub_->Online() == 1; }));
  EXPECT_EQ(hub_->Center().Channel("a")->Length(), 0u);
}

}  // namespace
}  // namespace gnss

namespace gnss {
namespace {

TEST(HubTlsTest, AWssDialChecksTheServerCertificate) {
  testing::TempDir dir;
  std::string cert;
  std::string key;
  ASSERT_TRUE(testing::MakeTestCertificate(dir, cert, key));
  ServeMux mux;
  auto hub = NewWsHttpServiceWithMux("/ws/mq", mux);
  HttpServerOptions options;
  options.cert_file = cert;
  options.key_file = key;
  TestServer server(mux.AsHandler(), options);
  // The certificate is self-signed, so the system store does not vouch for it.
  auto [conn, err] = DialWebSocket({"wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/mq", "http://x"});
  EXPECT_TRUE(err) << "a self-signed certificate was accepted";
  EXPECT_NE(err.message().find("certificate verify failed"), std::string::npos) << err.message();
  EXPECT_EQ(hub->Online(), 0);
}

}  // namespace
}  // namespace gnss
