#include "ws/ws_http_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/attempt_limit.h"
#include "foundation/text_tools.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/raw_ws_client.h"
#include "support/test_sync.h"
#include "support/web_fixture.h"
#include "support/ws_peer_fixture.h"
#include "ws/ws_http_clt.h"

namespace gnss {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTrueWithin;
using testing::PeerEvent;
using testing::RawRequest;
using testing::TestServer;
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

// Every test client connects from 127.0.0.1, some tests thousands at once.
HttpServerOptions FromOneAddress() {
  HttpServerOptions options;
  options.max_conns_per_address = SIZE_MAX;
  options.max_conns_per_network = SIZE_MAX;
  return options;
}

// A hub on its own router and a loopback server.
class HubTest : public ::testing::Test {
 protected:
  HubTest() : hub_(NewWsHttpServiceWithMux("/ws/mq", mux_)), server_(mux_.AsHandler(), FromOneAddress()) {}

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/mq"; }

  // A connected outside client and its own address.
  struct Peer {
    WsPeer ws;
    std::string addr;
  };
  Peer Connect() {
    WsPeer ws = WsPeer::Client(Url());
    PeerEvent local = ws.NextOf("local");
    EXPECT_EQ(local.kind, "local") << local.arg;
    EXPECT_EQ(ws.NextOf("open").kind, "open");
    return Peer{std::move(ws), local.arg};
  }
  // An upgrade's answer ("101", or the status it was refused with) and the
  // peer it made.
  struct Upgrade {
    std::string status;
    std::optional<Peer> peer;
  };
  Upgrade Try(const std::string& url, const std::string& origin,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    WsPeer ws = WsPeer::Client(url, origin, headers);
    PeerEvent first = ws.Next();
    if (first.kind == "refused") return Upgrade{first.arg, std::nullopt};
    if (first.kind != "local") return Upgrade{"no answer: " + first.kind + " " + first.arg, std::nullopt};
    if (ws.NextOf("open").kind != "open") return Upgrade{"not opened", std::nullopt};
    Upgrade up{"101", std::nullopt};
    up.peer.emplace(Peer{std::move(ws), first.arg});
    return up;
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
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return hub_->Online() == 1; }));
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
  EXPECT_EQ(hub_->Center().Channel("a"), nullptr);

  p.ws.Close();
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return hub_->Online() == 0; }));
  EXPECT_EQ(hub_->Center().Channel("b"), nullptr);
  EXPECT_EQ(hub_->Center().Channel("c"), nullptr);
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
  testing::JoinedThread loop([&] { clt->Start(); }, [&] { clt->Link().Terminate(); });
  Peer p = Connect();
  EXPECT_EQ(Subscribe(p, "/cmd/project/P1"), SubscribeReply(p, "/cmd/project/P1", 1));
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] {
    auto ch = hub_->Center().Channel("/cmd/wsoutput");
    return clt->Link().IsConnected() && ch != nullptr && ch->Length() == 1;
  }));
  ASSERT_TRUE(clt->PublishMessage("/cmd/project/P1", R"({"id":"P1"})").ok());
  EXPECT_EQ(p.ws.NextOf("text").arg, Form({{"__topic", Quoted("/cmd/project/P1")}, {"id", Quoted("P1")}}));
  p.ws.Send(R"({"__topic":"/cmd/wsoutput","k":"v"})");
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  EXPECT_EQ(got[0], "/cmd/wsoutput " + Form({{"k", Quoted("v")}}));
  loop.Join();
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
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return hub_->Online() == 1; }));
  EXPECT_EQ(hub_->Center().Channel("a"), nullptr);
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

namespace gnss {
namespace {

using testing::HeapInUse;
using testing::RawWsClient;

constexpr char kSubscribeA[] = R"({"__topic":"/cmd","cmd":"subscribe","channels":"a"})";

// A raw client subscribed to "a", its subscribe reply read.
std::unique_ptr<RawWsClient> Subscribed(int port, int receive_buffer = 0) {
  auto c = std::make_unique<RawWsClient>(port, "/ws/mq", receive_buffer);
  EXPECT_TRUE(c->ok());
  EXPECT_TRUE(c->SendText(kSubscribeA));
  EXPECT_TRUE(c->ReadText().has_value());
  return c;
}

// Waits until the hub has handled everything the client sent before: an
// echo comes back only after the frames ahead of it.
bool Handled(RawWsClient& c) {
  if (!c.SendText(R"({"__topic":"__ECHO","done":1})")) return false;
  auto echo = c.ReadText(std::chrono::seconds(60));
  return echo && echo->find("\"done\":1") != std::string::npos;
}

TEST_F(HubTest, RelaysGoOutAsOneFrameEachAndAttachOnACopy) {
  auto with_info = std::make_unique<RawWsClient>(server_.port(), "/ws/mq");
  ASSERT_TRUE(with_info->SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"a","request-attach":1})"));
  ASSERT_TRUE(with_info->ReadText().has_value());
  auto plain = Subscribed(server_.port());
  RawWsClient sender(server_.port(), "/ws/mq");
  ASSERT_TRUE(sender.ok());
  for (size_t size : {size_t{100}, size_t{100000}, size_t{1} << 20}) {
    // The attached form is the plain one with "info" added, numbers as the
    // hub writes them ("-0.0" as -0) in both.
    sender.SendText(R"({"__topic":"a","v":-0.0,"w":-0,"e":1E+2,"d":")" + std::string(size, 'd') + "\"}");
    int frames = 0;
    auto got = plain->ReadText(std::chrono::seconds(30), &frames);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(frames, 1) << size;
    std::string want =
        Form({{"__topic", Quoted("a")}, {"v", "-0"}, {"w", "0"}, {"e", "100"}, {"d", Quoted(std::string(size, 'd'))}});
    EXPECT_TRUE(*got == want) << size << ": " << got->substr(0, 100);
    auto attached = with_info->ReadText(std::chrono::seconds(30), &frames);
    ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(frames, 1) << size;
    std::string want_attached = want.substr(0, want.size() - 3) + ",\r\n  \"info\":{\r\n    \"from-addr\":\"" +
                                sender.local_addr() + "\"\r\n  }\r\n}";
    EXPECT_TRUE(*attached == want_attached) << size << ": " << attached->substr(0, 100);
  }
}

TEST_F(HubTest, AStalledSubscriberIsCutOffAtItsByteBudget) {
  auto live = Subscribed(server_.port());
  // A small receive buffer: what the reader does not take stays in the hub.
  auto stalled = Subscribed(server_.port(), 32 << 10);
  RawWsClient sender(server_.port(), "/ws/mq");
  ASSERT_TRUE(sender.ok());
  auto channel = hub_->Center().Channel("a");
  ASSERT_NE(channel, nullptr);
  testing::LogCapture capture;
  testing::CapturedFd err(2);

  // The stalled reader starts reading once the hub has given up on it, and
  // then finds the close frame behind what was already on its way.
  std::optional<int> close_code;
  std::atomic<bool> sent_all{false};
  testing::JoinedThread drain(
      [&] {
        if (AwaitTrueWithin(300s, [&] { return channel->FailCnt() >= 1 || sent_all.load(); }))
          close_code = stalled->AwaitClose(30s);
      },
      [&] { sent_all.store(true); });
  const std::string big(1 << 20, 'x');
  const std::size_t baseline = HeapInUse();
  std::size_t peak = baseline;
  const int kMessages = 96;  // six times the budget
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(sender.SendText(R"({"__topic":"a","i":)" + std::to_string(i) + R"(,"d":")" + big + "\"}"));
    auto got = live->ReadText(60s);
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_NE(got->find("\"i\":" + std::to_string(i) + ","), std::string::npos) << i;
    peak = std::max(peak, HeapInUse());
  }
  drain.Join();
  err.Restore();
  EXPECT_EQ(close_code, 1008);
  // The budget and what one message in flight takes, with room for the rest
  // of the process; without a budget the stalled reader alone held them all.
  EXPECT_LT(peak - baseline, hub_->SendBudget() + (24u << 20)) << "peak growth " << (peak - baseline);
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return hub_->Online() == 2 && channel->Length() == 1; }));
  int cut_lines = 0;
  for (const auto& line : capture.log().lines()) {
    if (line.message.find(stalled->local_addr()) != std::string::npos &&
        line.message.find("1008") != std::string::npos) {
      ++cut_lines;
    }
  }
  EXPECT_EQ(cut_lines, 1);
  EXPECT_GE(channel->FailCnt(), 1);
  EXPECT_NE(err.Text().find("]压入订阅者[" + stalled->local_addr() + "](channelid:a, data:"), std::string::npos);
}

// Small messages reach the frame cap long before the byte budget: a reader
// that stopped is cut off there too, once, while a reading subscriber of the
// same topic gets every message in order.
TEST_F(HubTest, AStalledSubscriberOfSmallMessagesIsCutOffAtTheFrameCap) {
  auto live = Subscribed(server_.port());
  auto stalled = Subscribed(server_.port(), 4 << 10);
  RawWsClient sender(server_.port(), "/ws/mq");
  ASSERT_TRUE(sender.ok());
  auto channel = hub_->Center().Channel("a");
  ASSERT_NE(channel, nullptr);
  testing::LogCapture capture;
  testing::CapturedFd err(2);
  const std::string pad(260, 'p');
  int sent = 0;
  int received = 0;
  // Bursts of messages, each read by the live subscriber before the next.
  auto burst = [&] {
    for (int k = 0; k < 100; ++k, ++sent) {
      if (!sender.SendText(R"({"__topic":"a","i":)" + std::to_string(sent) + R"(,"d":")" + pad + "\"}")) return false;
    }
    for (; received < sent; ++received) {
      auto got = live->ReadText(60s);
      if (!got || got->find("\"i\":" + std::to_string(received) + ",") == std::string::npos) return false;
    }
    return true;
  };
  // The frame cap and what the sockets between hold, with room to spare.
  constexpr int kMostMessages = 5 * WsHttpService::kMaxQueuedPerConn;
  while (channel->FailCnt() == 0 && sent < kMostMessages) ASSERT_TRUE(burst()) << received;
  ASSERT_GE(channel->FailCnt(), 1) << sent << " messages and the stalled subscriber was never refused";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(burst()) << received;
  EXPECT_EQ(stalled->AwaitClose(60s), 1008);
  ASSERT_TRUE(AwaitTrueWithin(30s, [&] { return hub_->Online() == 2 && channel->Length() == 1; }));
  ASSERT_TRUE(burst()) << received;
  err.Restore();
  EXPECT_EQ(channel->FailCnt(), 1) << "refused again after the cut";
  int cut_lines = 0;
  for (const auto& line : capture.log().lines()) {
    if (line.message.find(stalled->local_addr()) != std::string::npos &&
        line.message.find("10240 frames unsent; closed with 1008") != std::string::npos) {
      ++cut_lines;
    }
  }
  EXPECT_EQ(cut_lines, 1);
  int refusal_lines = 0;
  for (const std::string& line : SplitTrimmed(err.Text(), '\n')) {
    if (line.find("]压入订阅者[" + stalled->local_addr() + "](channelid:a, data:") == std::string::npos) continue;
    ++refusal_lines;
    // A station configuration carries its connection password: the line
    // names the message's size, none of its text.
    EXPECT_NE(line.find(" bytes>), 处理任务队列时异常:"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"i\""), std::string::npos) << line;
    EXPECT_EQ(line.find("pppp"), std::string::npos) << line;
  }
  EXPECT_EQ(refusal_lines, 1) << err.Text().substr(0, 2000);
}

TEST_F(HubTest, ASubscribeRacingItsCloseLeavesNoSubscriber) {
  struct Case {
    const char* name;
    bool rst;
  };
  for (const Case& c : {Case{"FIN", false}, Case{"RST", true}}) {
    const int kClients = 2000;
    std::vector<std::unique_ptr<RawWsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<RawWsClient>(server_.port(), "/ws/mq"));
      ASSERT_TRUE(clients.back()->ok()) << c.name << " " << i;
    }
    for (auto& client : clients) {
      client->SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"race"})");
      if (c.rst) {
        client->CloseRst();
      } else {
        client->CloseFin();
      }
    }
    ASSERT_TRUE(AwaitTrueWithin(120s, [&] { return hub_->Online() == 0; })) << c.name;
    // The subscribes still queued on the hub's command queue run after the closes.
    RawWsClient probe(server_.port(), "/ws/mq");
    ASSERT_TRUE(Handled(probe));
    ASSERT_TRUE(probe.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"after"})"));
    ASSERT_TRUE(probe.ReadText().has_value());
    auto race = hub_->Center().Channel("race");
    EXPECT_EQ(race ? race->Length() : 0u, 0u) << c.name;
  }
}

TEST_F(HubTest, ALargeMessageDoesNotHoldUpTheOtherConnections) {
  const int kEchoers = 16;
  std::vector<std::unique_ptr<RawWsClient>> echoers;
  for (int i = 0; i < kEchoers; ++i) {
    echoers.push_back(std::make_unique<RawWsClient>(server_.port(), "/ws/mq"));
    ASSERT_TRUE(echoers.back()->ok());
  }
  // Every echoer sends an echo every 10 ms until told to stop; the slowest
  // round trip of each phase.
  auto measure = [&](const std::function<void()>& during) {
    std::atomic<bool> stop{false};
    std::vector<std::chrono::nanoseconds> slowest(kEchoers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kEchoers; ++i) {
      threads.emplace_back([&, i] {
        while (!stop.load()) {
          auto t0 = std::chrono::steady_clock::now();
          if (!echoers[i]->SendText(R"({"__topic":"__ECHO","n":1})") || !echoers[i]->ReadText(30s)) {
            slowest[i] = std::chrono::seconds(30);
            return;
          }
          slowest[i] = std::max<std::chrono::nanoseconds>(slowest[i], std::chrono::steady_clock::now() - t0);
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    during();
    stop.store(true);
    for (auto& t : threads) t.join();
    return *std::max_element(slowest.begin(), slowest.end());
  };
  auto baseline = measure([] { std::this_thread::sleep_for(1s); });
  // Many small members: parsing and writing it takes its time.
  std::string big = R"({"__topic":"big","items":[)";
  while (big.size() < (15u << 20)) big += R"("0123456789abcdef0123456789",)";
  big += "0]}";
  RawWsClient heavy(server_.port(), "/ws/mq");
  ASSERT_TRUE(heavy.ok());
  std::chrono::nanoseconds handling{0};
  auto with_big = measure([&] {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(heavy.SendText(big));
    ASSERT_TRUE(Handled(heavy));
    handling = std::chrono::steady_clock::now() - t0;
  });
  // Held up behind the message, an echo would wait as long as its handling
  // (seconds). On a loaded machine the process's threads share the cores
  // with it, so a share of that time is allowed beyond the 100 ms.
  auto allowed = baseline + std::max<std::chrono::nanoseconds>(100ms, handling / 4);
  EXPECT_LT(with_big, allowed) << "baseline " << baseline.count() / 1000 << " us, with the large message "
                               << with_big.count() / 1000 << " us, its handling " << handling.count() / 1000 << " us";
}

TEST_F(HubTest, ReadBuffersAreGivenBackAfterALargeMessage) {
  const int kConns = 10;
  std::vector<std::unique_ptr<RawWsClient>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawWsClient>(server_.port(), "/ws/mq"));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(Handled(*conns.back()));
  }
  const std::size_t baseline = HeapInUse();
  const std::string big = R"({"__topic":"nobody","d":")" + std::string(8 << 20, 'b') + "\"}";
  for (auto& c : conns) {
    ASSERT_TRUE(c->SendText(big));
    ASSERT_TRUE(Handled(*c));
  }
  // The connections stay open and idle: each would otherwise keep 8 MiB.
  std::size_t held = HeapInUse() - std::min(baseline, HeapInUse());
  EXPECT_LT(held, 24u << 20) << "held " << held;
}

}  // namespace
}  // namespace gnss

namespace gnss {
namespace {

constexpr char kHubKey[] = "hub-k3y-of-the-operator";
constexpr char kOpsOrigin[] = "https://ops.example.net";

std::string Channels(const std::string& prefix, int from, int to) {
  std::string list;
  for (int i = from; i < to; ++i) list += (list.empty() ? "" : ",") + prefix + std::to_string(i);
  return list;
}

// Who may upgrade, without the key setting (every request with an Origin)
// and with it (the key's holders, whatever their Origin or none, and the
// pages of the listed origins; the listed "null" counts for nothing). Whoever is let in may subscribe the
// station configurations and publish reports; whoever is not holds nothing.
TEST_F(HubTest, UpgradesWithAKeySetPassOnlyWithTheKeyOrAListedOrigin) {
  testing::LogCapture capture;
  const std::string own_origin = WsHttpClt::DeriveOrigin(Url());
  const std::string query = Url() + "?internal-key=" + kHubKey;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers header = {{kWsInternalKeyHeader, kHubKey}};
  struct Case {
    const char* name;
    std::string url;
    std::string origin;
    Headers headers;
    const char* without_setting;
    const char* with_setting;
  };
  const Case cases[] = {
      {"no Origin", Url(), "", {}, "403", "403"},
      // A processing service is no page: it sends the key and no Origin.
      {"no Origin, key in the query", query, "", {}, "403", "101"},
      {"no Origin, key in the header", Url(), "", header, "403", "101"},
      {"no Origin, a wrong key", Url(), "", {{kWsInternalKeyHeader, "hub-k3y"}}, "403", "403"},
      {"the service's own client", Url(), own_origin, {}, "101", "403"},
      {"the service's own client, key in the query", query, own_origin, {}, "101", "101"},
      {"the service's own client, key in the header", Url(), own_origin, header, "101", "101"},
      {"a foreign page", Url(), "https://evil.example", {}, "101", "403"},
      {"a foreign page, key in the query", query, "https://evil.example", {}, "101", "101"},
      {"a foreign page, key in the header", Url(), "https://evil.example", header, "101", "101"},
      {"a foreign page, a prefix of the key",
       Url(),
       "https://evil.example",
       {{kWsInternalKeyHeader, "hub-k3y"}},
       "101",
       "403"},
      {"a foreign page, the key and more",
       Url() + "?internal-key=" + kHubKey + "x",
       "https://evil.example",
       {},
       "101",
       "403"},
      {"a foreign page, an empty key", Url() + "?internal-key=", "https://evil.example", {}, "101", "403"},
      {"Origin null", Url(), "null", {}, "101", "403"},
      {"Origin null, key in the query", query, "null", {}, "101", "101"},
      {"Origin null, key in the header", Url(), "null", header, "101", "101"},
      {"a listed origin", Url(), kOpsOrigin, {}, "101", "101"},
      {"a listed origin in other case", Url(), "https://OPS.example.net", {}, "101", "403"},
      {"a listed origin with a path", Url(), std::string(kOpsOrigin) + "/", {}, "101", "403"},
  };
  // A subscriber of the reports, which holds the key.
  Upgrade watching = Try(Url(), own_origin, header);
  ASSERT_EQ(watching.status, "101");
  Peer& watcher = *watching.peer;
  EXPECT_EQ(Subscribe(watcher, "/cmd/wsoutput"), SubscribeReply(watcher, "/cmd/wsoutput", 1));
  for (bool keyed : {false, true}) {
    if (keyed) hub_->ConfigAccess(kHubKey, {kOpsOrigin, "null"});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (keyed ? ", with the key set" : ", without the key setting"));
      Upgrade up = Try(c.url, c.origin, c.headers);
      ASSERT_EQ(up.status, keyed ? c.with_setting : c.without_setting);
      if (!up.peer) {
        EXPECT_EQ(hub_->Online(), 1);
        EXPECT_EQ(hub_->Subscriptions(), 1);
        continue;
      }
      Peer& p = *up.peer;
      EXPECT_EQ(Subscribe(p, "/cmd/project/P01"), SubscribeReply(p, "/cmd/project/P01", 1));
      p.ws.Send(R"({"__topic":"/cmd/wsoutput","row":")" + std::string(c.name) + "\"}");
      EXPECT_EQ(watcher.ws.NextOf("text").arg, Form({{"__topic", Quoted("/cmd/wsoutput")}, {"row", Quoted(c.name)}}));
      p.ws.Close();
      ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return hub_->Online() == 1 && hub_->Subscriptions() == 1; }));
    }
  }
  EXPECT_EQ(hub_->Center().Channel("/cmd/project/P01"), nullptr);
  for (const auto& line : capture.log().lines())
    EXPECT_EQ(line.message.find(kHubKey), std::string::npos) << line.message;
}

// The topic client of the service, given the key, is let in and subscribes;
// without it, its dial is refused and retried. No line shows the key.
TEST_F(HubTest, TheTopicClientPresentsTheKeyInItsUpgrade) {
  testing::LogCapture capture;
  hub_->ConfigAccess(kHubKey, {});
  WsClientIntervals quick;
  quick.redial = 200ms;
  auto keyed = NewWsHttpClt(Url(), "", {{kWsInternalKeyHeader, kHubKey}});
  auto keyless = NewWsHttpClt(Url(), "");
  keyless->Link().ConfigIntervals(quick);
  keyed->SubScribleTopic("/cmd/wsoutput");
  keyless->SubScribleTopic("/cmd/wsoutput");
  std::thread keyed_loop([&] { keyed->Start(); });
  std::thread keyless_loop([&] { keyless->Start(); });
  const std::string refused = "[" + std::to_string(keyless->ObjectDNA()) + "]连接服务器[" + Url() + "]失败:";
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] {
    auto ch = hub_->Center().Channel("/cmd/wsoutput");
    return keyed->Link().IsConnected() && ch != nullptr && ch->Length() == 1;
  }));
  EXPECT_TRUE(AwaitTrueWithin(30s, [&] { return !capture.log().Find(refused).message.empty(); }));
  EXPECT_FALSE(keyless->Link().IsConnected());
  EXPECT_EQ(hub_->Online(), 1);
  keyed->Link().Terminate();
  keyless->Link().Terminate();
  keyed_loop.join();
  keyless_loop.join();
  for (const auto& line : capture.log().lines())
    EXPECT_EQ(line.message.find(kHubKey), std::string::npos) << line.message;
}

// The status of a hub upgrade sent from the client address `source` (a
// loopback address), with the URL query and extra header lines given, and
// the Origin when not empty.
int UpgradeFrom(int port, const std::string& source, const std::string& query, const std::string& origin,
                const std::string& extra = "") {
  testing::RawConnection conn(port, source);
  conn.Send("GET /ws/mq" + query +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            (origin.empty() ? "" : "Origin: " + origin + "\r\n") + extra + "\r\n");
  testing::HttpReply reply;
  return conn.Read(reply) ? reply.status : 0;
}

// Wrong keys count against their client address, and past the limit they
// are refused without being counted; the right key (in the query or the
// header) still gets in from that address, whose keyless requests are still
// judged by their Origin. A request without a key guesses nothing. Wrong
// keys past the limit are logged once for the address, not one by one.
TEST_F(HubTest, AnAddressPastItsWrongKeysStillGetsInWithTheRightKey) {
  hub_->ConfigAccess(kHubKey, {kOpsOrigin});
  const std::string foreign = "https://evil.example";
  const std::string key = kHubKey;
  const std::string key_header = std::string(kWsInternalKeyHeader) + ": " + key + "\r\n";
  const int port = server_.port();
  for (int i = 0; i < kKeyFailuresPerAddress + 5; ++i) ASSERT_EQ(UpgradeFrom(port, "127.0.0.31", "", foreign), 403);
  EXPECT_EQ(UpgradeFrom(port, "127.0.0.31", "?internal-key=" + key, foreign), 101);
  testing::LogCapture capture;
  for (int i = 0; i < kKeyFailuresPerAddress + 1; ++i) {
    ASSERT_EQ(UpgradeFrom(port, "127.0.0.32", "?internal-key=guess-" + std::to_string(i), foreign), 403) << i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(UpgradeFrom(port, "127.0.0.32", "?internal-key=more-guesses", ""), 403);
  EXPECT_EQ(UpgradeFrom(port, "127.0.0.32", "?internal-key=" + key, foreign), 101);
  EXPECT_EQ(UpgradeFrom(port, "127.0.0.32", "", foreign, key_header), 101);
  EXPECT_EQ(UpgradeFrom(port, "127.0.0.32", "", "", key_header), 101);
  EXPECT_EQ(UpgradeFrom(port, "127.0.0.32", "", ""), 403);
  EXPECT_EQ(UpgradeFrom(port, "127.0.0.32", "", foreign), 403);
  EXPECT_EQ(UpgradeFrom(port, "127.0.0.32", "", kOpsOrigin), 101);
  int refusal_lines = 0;
  for (const auto& line : capture.log().lines()) {
    if (line.message.find("地址[127.0.0.32]") != std::string::npos) ++refusal_lines;
  }
  EXPECT_EQ(refusal_lines, 1);
}

// One peer's subscribe of many channels: those within its bound (1024 by
// default) are subscribed, the rest refused in the reply, and the command
// makes one log line, not one per channel.
TEST_F(HubTest, ASubscribePastTheConnectionBoundIsRefusedInItsReply) {
  Peer p = Connect();
  const int64_t records = hub_->Center().ChannelCount();
  const std::string list = Channels("c", 0, 1500);
  testing::LogCapture capture;
  EXPECT_EQ(Subscribe(p, list), Form({{"code", "-1"},
                                      {"msg", Quoted("订阅通道数超过上限(1024)")},
                                      {"channels", Quoted(list)},
                                      {"n", "1024"},
                                      {"client-addr", Quoted(p.addr)}}));
  std::vector<testing::CapturedLog::Line> lines;
  for (const auto& line : capture.log().lines()) {
    if (line.message.find(p.addr) != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[订阅]1024个通道, " + p.addr + ", 订阅通道数超过上限(1024), 拒绝476个通道");
  EXPECT_EQ(lines[0].level, kLogLevelWarn);
  EXPECT_EQ(hub_->Subscriptions(), 1024);
  EXPECT_EQ(hub_->Center().ChannelCount(), records + 1024);
  EXPECT_NE(hub_->Center().Channel("c1023"), nullptr);
  EXPECT_EQ(hub_->Center().Channel("c1024"), nullptr);

  // Full: one more is refused, until one is given back.
  EXPECT_EQ(Subscribe(p, "more"), Form({{"code", "-1"},
                                        {"msg", Quoted("订阅通道数超过上限(1024)")},
                                        {"channels", Quoted("more")},
                                        {"n", "0"},
                                        {"client-addr", Quoted(p.addr)}}));
  p.ws.Send(R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"c0,c1"})");
  EXPECT_EQ(p.ws.NextOf("text").arg, Form({{"code", "0"}, {"channels", Quoted("c0,c1")}, {"n", "2"}}));
  EXPECT_EQ(Subscribe(p, "more,c1023"), SubscribeReply(p, "more,c1023", 1));
  EXPECT_NE(capture.log().Find("[取消订阅]2个通道, " + p.addr).message, "");
  EXPECT_NE(capture.log().Find("[订阅]1个通道, " + p.addr).message, "");
  EXPECT_EQ(hub_->Subscriptions(), 1023);
}

// The bound of the whole hub, small here: a subscribe past it gets what
// fits; what the others give back can be taken again.
TEST_F(HubTest, SubscribesPastTheHubBoundAreRefusedUntilChannelsAreGivenBack) {
  hub_->ConfigChannelBounds(3, 5);
  Peer a = Connect();
  Peer b = Connect();
  auto refused = [](const Peer& p, const std::string& channels, int n, const std::string& msg) {
    return Form({{"code", "-1"},
                 {"msg", Quoted(msg)},
                 {"channels", Quoted(channels)},
                 {"n", std::to_string(n)},
                 {"client-addr", Quoted(p.addr)}});
  };
  EXPECT_EQ(Subscribe(a, "s,a1,a2,a3"), refused(a, "s,a1,a2,a3", 3, "订阅通道数超过上限(3)"));
  EXPECT_EQ(Subscribe(b, "s,b1,b2"), refused(b, "s,b1,b2", 2, "订阅通道总数超过上限(5)"));
  EXPECT_EQ(hub_->Subscriptions(), 5);
  // What fitted is subscribed as ever.
  a.ws.Send(R"({"__topic":"s","v":1})");
  EXPECT_EQ(b.ws.NextOf("text").arg, Form({{"__topic", Quoted("s")}, {"v", "1"}}));
  EXPECT_EQ(a.ws.NextOf("text").arg, Form({{"__topic", Quoted("s")}, {"v", "1"}}));

  a.ws.Send(R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"a1"})");
  EXPECT_EQ(a.ws.NextOf("text").arg, Form({{"code", "0"}, {"channels", Quoted("a1")}, {"n", "1"}}));
  EXPECT_EQ(Subscribe(b, "b2"), SubscribeReply(b, "b2", 1));
  EXPECT_EQ(Subscribe(a, "a1"), refused(a, "a1", 0, "订阅通道总数超过上限(5)"));
  a.ws.Close();
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return hub_->Subscriptions() == 3; }));
  Peer c = Connect();
  EXPECT_EQ(Subscribe(c, "c1,c2,c3"), refused(c, "c1,c2,c3", 2, "订阅通道总数超过上限(5)"));
}

// The channels a peer held are given back when it leaves: no channel record
// stays in the centre once nobody is on it.
TEST_F(HubTest, ChannelsOfAClosedConnectionLeaveNoChannelRecords) {
  const int64_t records = hub_->Center().ChannelCount();
  Peer stays = Connect();
  EXPECT_EQ(Subscribe(stays, "shared"), SubscribeReply(stays, "shared", 1));
  for (bool abrupt : {false, true}) {
    Peer leaves = Connect();
    const std::string list = Channels("k", 0, 1000) + ",shared";
    EXPECT_EQ(Subscribe(leaves, list), SubscribeReply(leaves, list, 1001));
    EXPECT_EQ(hub_->Center().ChannelCount(), records + 1001);
    if (abrupt) {
      leaves.ws.Kill();
    } else {
      leaves.ws.Close();
    }
    ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return hub_->Online() == 1; })) << abrupt;
    EXPECT_EQ(hub_->Center().ChannelCount(), records + 1) << abrupt;
    EXPECT_EQ(hub_->Subscriptions(), 1) << abrupt;
    EXPECT_EQ(hub_->Center().Channel("k0"), nullptr) << abrupt;
    ASSERT_NE(hub_->Center().Channel("shared"), nullptr) << abrupt;
    EXPECT_EQ(hub_->Center().Channel("shared")->Length(), 1u) << abrupt;
  }
  stays.ws.Send(R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"shared"})");
  EXPECT_EQ(stays.ws.NextOf("text").arg, Form({{"code", "0"}, {"channels", Quoted("shared")}, {"n", "1"}}));
  EXPECT_EQ(hub_->Center().ChannelCount(), records);
}

// A frame that is no JSON makes one warning record, whatever line breaks and
// terminal escapes it holds.
TEST_F(HubTest, AFrameThatIsNoJsonIsLoggedAsOneEscapedWarning) {
  Peer p = Connect();
  testing::LogCapture capture;
  p.ws.Send("no json\r\n2026/01/01 00:00:00 [EROR] forged\x1b[2J");
  p.ws.Send(R"({"__topic":"__ECHO","done":1})");
  ASSERT_NE(p.ws.NextOf("text").arg.find("\"done\":1"), std::string::npos);
  std::vector<testing::CapturedLog::Line> lines;
  for (const auto& line : capture.log().lines()) {
    if (line.message.find("非法的数据:") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kLogLevelWarn);
  EXPECT_TRUE(lines[0].message.starts_with(
      "非法的数据:no json\\r\\n2026/01/01 00:00:00 [EROR] forged\\x1b[2J, from:" + p.addr + ", err:"))
      << lines[0].message;
  EXPECT_EQ(lines[0].message.find_first_of("\r\n\x1b"), std::string::npos) << lines[0].message;
}

}  // namespace
}  // namespace gnss
