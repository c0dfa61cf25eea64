#include "data/plg_ex_redis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/super_value.h"
#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "support/log_capture.h"
#include "support/redis_fixture.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::AwaitTrueWithin;
using testing::RedisCommandConn;
using testing::UniqueChannel;
using namespace std::chrono_literals;

// One dispatch as a subscriber saw it: a message (payload) or an outcome
// notification (sender and tag).
struct Seen {
  bool message = false;
  std::string payload;
  std::string sender;
  int64_t tag = -1;
  friend bool operator==(const Seen&, const Seen&) = default;
};
Seen Message(std::string payload) {
  return Seen{true, std::move(payload), "", -1};
}
Seen Outcome(std::string sender, int64_t tag) {
  return Seen{false, "", std::move(sender), tag};
}
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return s.message ? os << "message(" << s.payload.size() << " bytes)"
                   : os << "outcome(" << s.sender << "," << s.tag << ")";
}

class Subscriber {
 public:
  SubscribeCallback Fn() {
    return [this](const AnyValue& sender, const std::string&, const AnyValue&, const AnyValue& data,
                  const AnyValue& tag, bool&) {
      Seen s;
      if (data.kind() == ValueKind::kBytes) {
        s.message = true;
        s.payload = data.AsBytes().data;
      } else {
        s.sender = sender.IsText() ? sender.AsText() : ValueText(sender);
        s.tag = tag.IsInteger() ? tag.AsSigned() : -1;
      }
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
      return true;
    };
  }
  std::vector<Seen> Got() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> Messages() {
    std::vector<Seen> out;
    for (Seen& s : Got()) {
      if (s.message) out.push_back(std::move(s));
    }
    return out;
  }
  bool AwaitSeen(size_t n) {
    return AwaitTrueWithin(10s, [&] { return Got().size() >= n; });
  }
  bool AwaitMessages(size_t n) {
    return AwaitTrueWithin(10s, [&] { return Messages().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::shared_ptr<PlgExRedis> NewPlugin(const std::string& addr) {
  const AnyValue args[] = {AnyValue("redis-test")};
  auto [plg, err] = CreatePlgExRedisFunc(args);
  plg->ConfigRedialInterval(100ms);
  SuperValue conf;
  conf.SetKeyValue("addr", AnyValue(addr));
  EXPECT_TRUE(plg->ReloadConf(conf).ok());
  return plg;
}

// The ids of the server's connected clients ("id=<n> " at each line's start).
std::vector<std::string> ClientIds(RedisCommandConn& cmd) {
  std::vector<std::string> ids;
  std::string list = cmd.Command({"CLIENT", "LIST"}).str;
  for (size_t at = 0; (at = list.find("id=", at)) != std::string::npos; at += 3) {
    if (at != 0 && list[at - 1] != '\n') continue;
    ids.push_back(list.substr(at + 3, list.find(' ', at) - at - 3));
  }
  return ids;
}

class PlgExRedisTest : public testing::RedisTest {};

TEST_F(PlgExRedisTest, SubscribersOfOneChannelShareOneSubscription) {
  testing::PrivateRedis server;  // its command counts are this test's alone
  ASSERT_TRUE(server.ok());
  RedisCommandConn cmd(server.addr());
  // Declared before the plugin, so its deliveries end before they go.
  Subscriber first, second, replaced;
  auto plg = NewPlugin(server.addr());
  std::string channel = UniqueChannel("atom");

  plg->SubscribeChannel(channel, AnyValue("first"), first.Fn());
  ASSERT_TRUE(first.AwaitSeen(1));
  plg->SubscribeChannel(channel, AnyValue("second"), replaced.Fn());
  plg->SubscribeChannel(channel, AnyValue("second"), second.Fn());  // replaces the callback
  ASSERT_TRUE(first.AwaitSeen(3));
  ASSERT_TRUE(second.AwaitSeen(1));
  EXPECT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(channel) == 1; }));
  EXPECT_EQ(cmd.CommandCalls("subscribe"), 1);
  EXPECT_NE(plg->redis_pub_kv.Get(channel).second, false);

  const std::vector<std::string> payloads = {
      "one", std::string("\0\x01\x02\xfe\xff", 5), "", std::string(70000, 'z'), "{\"FLineID\":\"A-B\"}", "six"};
  for (const std::string& p : payloads) EXPECT_EQ(cmd.Publish(channel, p), 1);
  ASSERT_TRUE(first.AwaitMessages(payloads.size()));
  ASSERT_TRUE(second.AwaitMessages(payloads.size()));

  std::vector<Seen> messages;
  for (const std::string& p : payloads) messages.push_back(Message(p));
  EXPECT_EQ(first.Messages(), messages);
  EXPECT_EQ(second.Messages(), messages);
  // Every outcome reaches every subscriber of the channel.
  std::vector<Seen> first_got = first.Got();
  std::vector<Seen> first_outcomes(first_got.begin(), first_got.begin() + 3);
  EXPECT_EQ(first_outcomes, (std::vector<Seen>{Outcome("first", 1), Outcome("second", 1), Outcome("second", 1)}));
  EXPECT_EQ(second.Got().front(), Outcome("second", 1));
  EXPECT_TRUE(replaced.Got().size() <= 1);  // at most the outcome queued before it was replaced
  for (const Seen& s : replaced.Got()) EXPECT_FALSE(s.message);
}

TEST_F(PlgExRedisTest, TheLastSubscriberLeavingUnsubscribes) {
  RedisCommandConn cmd(testing::RedisTestAddr());
  // Declared before the plugin, so its deliveries end before they go.
  Subscriber a, b;
  Subscriber c;
  auto plg = NewPlugin(testing::RedisTestAddr());
  std::string channel = UniqueChannel("line");
  plg->SubscribeChannel(channel, AnyValue("a"), a.Fn());
  plg->SubscribeChannel(channel, AnyValue("b"), b.Fn());
  ASSERT_TRUE(a.AwaitSeen(2));
  // The first subscription counts as made before the server confirms it.
  EXPECT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(channel) == 1; }));

  EXPECT_TRUE(plg->UnsubscribeChannel(channel, AnyValue("a")));
  EXPECT_FALSE(plg->UnsubscribeChannel(channel, AnyValue("a")));
  EXPECT_FALSE(plg->UnsubscribeChannel("no-such-channel", AnyValue("a")));
  EXPECT_EQ(cmd.Publish(channel, "b only"), 1);
  ASSERT_TRUE(b.AwaitMessages(1));

  EXPECT_TRUE(plg->UnsubscribeChannel(channel, AnyValue("b")));
  EXPECT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(channel) == 0; }));
  EXPECT_FALSE(plg->redis_pub_kv.Get(channel).second);

  // A new first subscriber subscribes it again.
  plg->SubscribeChannel(channel, AnyValue("c"), c.Fn());
  ASSERT_TRUE(c.AwaitSeen(1));
  EXPECT_EQ(c.Got()[0], Outcome("c", 1));
  EXPECT_EQ(cmd.NumSub(channel), 1);
  EXPECT_EQ(cmd.Publish(channel, "again"), 1);
  ASSERT_TRUE(c.AwaitMessages(1));
  EXPECT_TRUE(a.Messages().empty());
}

TEST_F(PlgExRedisTest, TheChannelStarStaysSubscribed) {
  testing::PrivateRedis server;  // "*" is one name for every test process
  ASSERT_TRUE(server.ok());
  RedisCommandConn cmd(server.addr());
  // Declared before the plugin, so its deliveries end before they go.
  Subscriber s;
  Subscriber probe;
  auto plg = NewPlugin(server.addr());
  plg->SubscribeChannel("*", AnyValue("s"), s.Fn());
  ASSERT_TRUE(s.AwaitSeen(1));
  EXPECT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub("*") == 1; }));
  EXPECT_TRUE(plg->UnsubscribeChannel("*", AnyValue("s")));
  // Nothing is sent: an UNSUBSCRIBE would show in the server's count.
  std::string other = UniqueChannel("after-star");
  plg->SubscribeChannel(other, AnyValue("probe"), probe.Fn());
  ASSERT_TRUE(probe.AwaitSeen(1));  // the subscription work runs in call order
  EXPECT_EQ(cmd.NumSub("*"), 1);
  EXPECT_EQ(cmd.CommandCalls("unsubscribe"), 0);
}

TEST_F(PlgExRedisTest, MessagesArriveAgainAfterTheServerRestarts) {
  testing::PrivateRedis server;
  ASSERT_TRUE(server.ok());
  // Declared before the plugin, so its deliveries end before they go.
  Subscriber s, late;
  auto plg = NewPlugin(server.addr());
  std::string before = UniqueChannel("before"), during = UniqueChannel("during");
  plg->SubscribeChannel(before, AnyValue("s"), s.Fn());
  ASSERT_TRUE(s.AwaitSeen(1));
  EXPECT_EQ(s.Got()[0], Outcome("s", 1));

  testing::LogCapture capture;
  ASSERT_TRUE(server.Stop());
  // A subscription made while the server is down reports its failure ...
  plg->SubscribeChannel(during, AnyValue("late"), late.Fn());
  ASSERT_TRUE(late.AwaitSeen(1));
  EXPECT_EQ(late.Got()[0], Outcome("late", 0));
  ASSERT_TRUE(server.Start());
  RedisCommandConn cmd(server.addr());
  // ... and takes effect when the server is back, beside the older one.
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(before) == 1 && cmd.NumSub(during) == 1; }));
  EXPECT_EQ(cmd.Publish(before, "after restart"), 1);
  EXPECT_EQ(cmd.Publish(during, "late but there"), 1);
  ASSERT_TRUE(s.AwaitMessages(1));
  ASSERT_TRUE(late.AwaitMessages(1));
  EXPECT_EQ(s.Messages()[0], Message("after restart"));
  EXPECT_EQ(late.Messages()[0], Message("late but there"));

  EXPECT_EQ(capture.log().Find("连接断开").type, "redis-test");
  EXPECT_EQ(capture.log().Find(Sprintf("连接redis[%s]失败", server.addr())).type, "redis-test");
  EXPECT_NE(capture.log().Find(Sprintf("[%s]订阅失败", during)).type, "");
  EXPECT_NE(capture.log().Find("已连接,重新订阅2个频道").type, "");
}

TEST_F(PlgExRedisTest, TheFirstSubscriptionCountsAsMadeWhileTheServerIsAbsent) {
  testing::PrivateRedis server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.Stop());
  // Declared before the plugin, so its deliveries end before they go.
  Subscriber s, second;
  auto plg = NewPlugin(server.addr());
  std::string channel = UniqueChannel("absent");
  plg->SubscribeChannel(channel, AnyValue("s"), s.Fn());
  ASSERT_TRUE(s.AwaitSeen(1));
  EXPECT_EQ(s.Got()[0], Outcome("s", 1));
  EXPECT_TRUE(plg->redis_pub_kv.Get(channel).second);
  // A second subscriber of the held channel is told it is subscribed, without
  // waiting for the server.
  plg->SubscribeChannel(channel, AnyValue("second"), second.Fn());
  ASSERT_TRUE(second.AwaitSeen(1));
  EXPECT_EQ(second.Got()[0], Outcome("second", 1));

  ASSERT_TRUE(server.Start());
  RedisCommandConn cmd(server.addr());
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(channel) == 1; }));
  EXPECT_EQ(cmd.Publish(channel, "now there"), 1);
  ASSERT_TRUE(s.AwaitMessages(1));
  ASSERT_TRUE(second.AwaitMessages(1));
  EXPECT_EQ(s.Messages()[0], Message("now there"));
}

TEST_F(PlgExRedisTest, ReloadingTheSameAddressKeepsTheClient) {
  testing::PrivateRedis server;
  ASSERT_TRUE(server.ok());
  RedisCommandConn cmd(server.addr());
  // Declared before the plugin, so its deliveries end before they go.
  Subscriber s;
  auto plg = NewPlugin(server.addr());
  std::string channel = UniqueChannel("same");
  plg->SubscribeChannel(channel, AnyValue("s"), s.Fn());
  ASSERT_TRUE(s.AwaitSeen(1));
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(channel) == 1; }));
  std::vector<std::string> clients = ClientIds(cmd);
  SuperValue conf;
  conf.SetKeyValue("addr", AnyValue(server.addr()));
  EXPECT_TRUE(plg->ReloadConf(conf).ok());
  EXPECT_EQ(cmd.Publish(channel, "still here"), 1);
  ASSERT_TRUE(s.AwaitMessages(1));
  EXPECT_EQ(ClientIds(cmd), clients);
}

// The "password" of the configuration opens a server that asks for one; a
// wrong or missing one subscribes nothing there, and no log line shows a
// password. An empty one is none: a server without a password takes it.
TEST_F(PlgExRedisTest, ThePasswordOfTheConfigurationOpensTheServer) {
  const std::string password = "pw-" + UniqueChannel("plg-secret");
  const std::string wrong = password + "-wrong";
  testing::PrivateRedis server(password);
  ASSERT_TRUE(server.ok());
  testing::LogCapture capture;
  struct Case {
    std::string name;
    std::string addr;
    std::optional<std::string> password;  // none: no member
    bool receives;
  };
  const Case cases[] = {
      {"the password", server.addr(), password, true},
      {"a wrong one", server.addr(), wrong, false},
      {"an empty one", server.addr(), "", false},
      {"none", server.addr(), std::nullopt, false},
      {"an empty one, no password wanted", testing::RedisTestAddr(), "", true},
  };
  std::vector<std::shared_ptr<PlgExRedis>> plugins;
  std::vector<std::string> channels;
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (const Case& c : cases) {
    const AnyValue args[] = {AnyValue("redis-pw")};
    auto plg = CreatePlgExRedisFunc(args).value;
    plg->ConfigRedialInterval(100ms);
    SuperValue conf;
    conf.SetKeyValue("addr", AnyValue(c.addr));
    if (c.password) conf.SetKeyValue("password", AnyValue(*c.password));
    ASSERT_TRUE(plg->ReloadConf(conf).ok());
    channels.push_back(UniqueChannel("plg-auth"));
    subscribers.push_back(std::make_unique<Subscriber>());
    plg->SubscribeChannel(channels.back(), AnyValue("s"), subscribers.back()->Fn());
    plugins.push_back(std::move(plg));
  }
  RedisCommandConn cmd(server.addr());
  ASSERT_EQ(cmd.Command({"AUTH", password}).type, '+');
  RedisCommandConn open(testing::RedisTestAddr());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    RedisCommandConn& at = cases[i].addr == server.addr() ? cmd : open;
    if (cases[i].receives) {
      ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return at.NumSub(channels[i]) == 1; }));
      EXPECT_EQ(at.Publish(channels[i], "for " + cases[i].name), 1);
      ASSERT_TRUE(subscribers[i]->AwaitMessages(1));
      EXPECT_EQ(subscribers[i]->Messages()[0], Message("for " + cases[i].name));
    }
  }
  // The wrong password is refused at the dial, the missing ones at their
  // SUBSCRIBE; both are logged.
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] {
    int refused = 0, unauthenticated = 0;
    for (const auto& line : capture.log().LinesOfType("redis-pw")) {
      if (line.message.find("认证被拒绝") != std::string::npos) ++refused;
      if (line.message.find("NOAUTH") != std::string::npos) ++unauthenticated;
    }
    return refused >= 1 && unauthenticated >= 2;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].receives) continue;
    EXPECT_EQ(cmd.NumSub(channels[i]), 0);
    EXPECT_EQ(cmd.Publish(channels[i], "unheard"), 0);
    EXPECT_TRUE(subscribers[i]->Messages().empty());
  }
  for (const auto& line : capture.log().lines()) {
    EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
  }
}

TEST(PlgExRedisConfTest, AddressPlaceholdersAreExpanded) {
  struct Case {
    std::string addr, expected;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"$$startup.cmd-addr$$127.0.0.1:6379", "127.0.0.1:6379"},
      {"$approot$/redis.sock", GetExecuteFileDirectory() + "/redis.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto plg = CreatePlgExRedisFunc({}).value;
    SuperValue conf;
    conf.SetKeyValue("addr", AnyValue(c.addr));
    ASSERT_TRUE(plg->ReloadConf(conf).ok());
    EXPECT_EQ(plg->redis_addr(), c.expected);
    EXPECT_NE(plg->ex(), nullptr);
  }
  // A number is taken as its text.
  auto plg = CreatePlgExRedisFunc({}).value;
  SuperValue conf;
  conf.SetKeyValue("addr", AnyValue(6379));
  ASSERT_TRUE(plg->ReloadConf(conf).ok());
  EXPECT_EQ(plg->redis_addr(), "6379");
}

TEST(PlgExRedisConfTest, WithoutAnAddressEverySubscriptionFails) {
  testing::LogCapture capture;
  // Declared before the plugin, so its deliveries end before they go.
  Subscriber s;
  const AnyValue args[] = {AnyValue("no-addr")};
  auto plg = CreatePlgExRedisFunc(args).value;
  SuperValue conf;
  conf.SetKeyValue("other", AnyValue("x"));
  ASSERT_TRUE(plg->ReloadConf(conf).ok());
  auto centre = plg->ex();
  std::string channel = UniqueChannel("nowhere");
  plg->SubscribeChannel(channel, AnyValue("s"), s.Fn());
  ASSERT_TRUE(s.AwaitSeen(1));
  EXPECT_EQ(s.Got()[0], Outcome("s", 0));
  EXPECT_FALSE(plg->HasSubscriptionConn());
  ASSERT_TRUE(
      AwaitTrueWithin(10s, [&] { return capture.log().Find(Sprintf("[%s]订阅失败", channel)).type == "no-addr"; }));
  EXPECT_EQ(capture.log().Find("尚未分配redisclt").type, "no-addr");

  // Reloading keeps the centre.
  ASSERT_TRUE(plg->ReloadConf(conf).ok());
  EXPECT_EQ(plg->ex(), centre);
}

}  // namespace
}  // namespace gnss
