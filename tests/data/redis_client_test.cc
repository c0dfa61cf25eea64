/*
 * Checks address parsing from a table, then runs subscribers against Redis servers while a
 * separate command connection publishes and counts subscriptions as the server sees them. Messages
 * come through a callback into a locked inbox that the test thread polls, and the outcome of a
 * subscribe comes through a done callback turned into a future. Tests that restart a server or
 * count its commands start one of their own; others use the one at RedisTestAddr with unique
 * channel names. Subscriptions change on another thread, so checks wait up to ten seconds for a
 * state before they rely on it.
 */
#include "data/redis_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/redis_fixture.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::AwaitTrueWithin;
using testing::RedisCommandConn;
using testing::UniqueChannel;
using namespace std::chrono_literals;

// When ok is false, host and port are fillers that the loop does not compare.
struct AddrCase {
  std::string text;
  bool ok;
  std::string host;
  int port;
};

// A missing host becomes localhost and a missing port 6379. Brackets keep the colons of an IPv6
// address apart from the port and are dropped from the result: "[::1]:6390" gives "::1" and 6390.
// Ports 0 and 65536 lie just outside the accepted range.
TEST(RedisAddrTest, HostAndPort) {
  const AddrCase cases[] = {
      {"127.0.0.1:6380", true, "127.0.0.1", 6380},
      {"redis.local:7000", true, "redis.local", 7000},
      {"redis.local", true, "redis.local", 6379},
      {":6381", true, "localhost", 6381},
      {"", true, "localhost", 6379},
      {"[::1]:6390", true, "::1", 6390},
      {"[::1]", true, "::1", 6379},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:x", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]6379", false, "", 0},
  };
  for (const AddrCase& c : cases) {
    // The rows share the same assertions, so a failure needs the address text to tell which row it
    // was.
    SCOPED_TRACE(c.text);
    auto [addr, err] = ParseRedisAddr(c.text);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (!c.ok) continue;
    EXPECT_EQ(addr.host, c.host);
    EXPECT_EQ(addr.port, c.port);
  }
}

// What a subscriber received, in order.
class Inbox {
 public:
  // The function keeps a bare pointer to the inbox, so the inbox must outlive the subscriber. The
  // tests declare it first, which destroys it last.
  RedisSubscriber::MessageFn Fn() {
    return [this](const std::string& channel, std::string payload) {
      std::lock_guard lock(mu_);
      got_.emplace_back(channel, std::move(payload));
    };
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Stops at n or more, so a surplus message does not fail here; it shows when Got() is compared
  // with the exact list.
  bool AwaitCount(size_t n) {
    return AwaitTrueWithin(10s, [&] { return Count() >= n; });
  }
  // Returns a copy, because the receiving thread may append as soon as the lock is released.
  std::vector<std::pair<std::string, std::string>> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  // Guards got_, which the callback fills while the test thread reads it.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Subscribes and waits for the outcome.
Error SubscribeAndWait(RedisSubscriber& sub, const std::string& channel) {
  // Shared with the callback, which may still run after the wait below has given up and this
  // function has returned. The callback may run once at most, since a second set_value would
  // throw.
  auto promise = std::make_shared<std::promise<Error>>();
  auto outcome = promise->get_future();
  sub.Subscribe(channel, [promise](Error err) { promise->set_value(std::move(err)); });
  if (outcome.wait_for(10s) != std::future_status::ready) return Error("no outcome within 10 s");
  return outcome.get();
}

// A short redial interval leaves room for many attempts within the ten second waits.
RedisSubscriber::Options FastOptions(std::string addr) {
  RedisSubscriber::Options o;
  o.addr = std::move(addr);
  o.redial_interval = 100ms;
  return o;
}

class RedisSubscriberTest : public testing::RedisTest {};

TEST_F(RedisSubscriberTest, OneSubscribePerChannelAndMessagesInOrderUnchanged) {
  // A server of its own, so that its command counts are this test's alone.
  testing::PrivateRedis server;
  ASSERT_TRUE(server.ok());
  RedisCommandConn cmd(server.addr());
  ASSERT_TRUE(cmd.ok());
  Inbox inbox;
  RedisSubscriber sub(FastOptions(server.addr()), inbox.Fn());
  std::string a = UniqueChannel("client-a"), b = UniqueChannel("client-b");

  ASSERT_TRUE(SubscribeAndWait(sub, a).ok());
  ASSERT_TRUE(SubscribeAndWait(sub, a).ok());  // already subscribed: no second SUBSCRIBE
  ASSERT_TRUE(SubscribeAndWait(sub, b).ok());
  EXPECT_TRUE(sub.Connected());
  EXPECT_EQ(cmd.NumSub(a), 1);
  EXPECT_EQ(cmd.NumSub(b), 1);
  // Three Subscribe calls named two channels, so the server must have counted two commands.
  EXPECT_EQ(cmd.CommandCalls("subscribe"), 2);

  // Payloads with a NUL byte carry an explicit length, 14 and 4 bytes here, since a plain C string
  // would end at the NUL. The empty payload must arrive as a message too.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {a, "first"},
      {b, std::string("\0\x01\xff\r\n binary \x80", 14)},
      {a, ""},
      {a, std::string(100000, 'x') + std::string("\0end", 4)},
      {b, "{\"__topic\":\"baseline\",\"v\":\"中文\"}"},
      {a, "last"},
  };
  // PUBLISH answers with the number of receivers. Sending over one connection fixes the order
  // across both channels, which the inbox must match.
  for (const auto& [channel, payload] : sent) EXPECT_EQ(cmd.Publish(channel, payload), 1);
  ASSERT_TRUE(inbox.AwaitCount(sent.size()));
  EXPECT_EQ(inbox.Got(), sent);
}

TEST_F(RedisSubscriberTest, UnsubscribeEndsTheSubscriptionAndASubscribeRenewsIt) {
  RedisCommandConn cmd(testing::RedisTestAddr());
  Inbox inbox;
  RedisSubscriber sub(FastOptions(testing::RedisTestAddr()), inbox.Fn());
  std::string a = UniqueChannel("client-unsub");
  ASSERT_TRUE(SubscribeAndWait(sub, a).ok());
  EXPECT_EQ(cmd.NumSub(a), 1);

  sub.Unsubscribe(a);
  // Unsubscribe reports no outcome, so the server's own count tells when it has taken effect;
  // publishing sooner could still reach the subscriber.
  EXPECT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(a) == 0; }));
  EXPECT_EQ(cmd.Publish(a, "unheard"), 0);

  ASSERT_TRUE(SubscribeAndWait(sub, a).ok());
  EXPECT_EQ(cmd.NumSub(a), 1);
  EXPECT_EQ(cmd.Publish(a, "heard"), 1);
  ASSERT_TRUE(inbox.AwaitCount(1));
  EXPECT_EQ(inbox.Got(), (std::vector<std::pair<std::string, std::string>>{{a, "heard"}}));

  sub.Unsubscribe("never-subscribed");  // nothing to do
  // The later Subscribe must win over the Unsubscribe just before it, and a null done callback is
  // accepted. The channel ends with one subscription, not none or two.
  sub.Unsubscribe(a);
  sub.Subscribe(a, nullptr);  // leaving and coming back at once
  ASSERT_TRUE(SubscribeAndWait(sub, a).ok());
  EXPECT_EQ(cmd.NumSub(a), 1);
}

TEST_F(RedisSubscriberTest, RedialsAndSubscribesAgainAfterTheServerRestarts) {
  testing::PrivateRedis server;
  ASSERT_TRUE(server.ok());
  Inbox inbox;
  RedisSubscriber sub(FastOptions(server.addr()), inbox.Fn());
  std::string a = UniqueChannel("restart-a"), b = UniqueChannel("restart-b");
  ASSERT_TRUE(SubscribeAndWait(sub, a).ok());
  {
    RedisCommandConn cmd(server.addr());
    EXPECT_EQ(cmd.Publish(a, "before"), 1);
    ASSERT_TRUE(inbox.AwaitCount(1));
  }

  ASSERT_TRUE(server.Stop());
  // Waits until the loss is noticed, so that the next subscribe meets a subscriber that knows it
  // is disconnected.
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return !sub.Connected(); }));
  // A subscription made while the server is down fails now and takes effect
  // when it is back.
  Error down = SubscribeAndWait(sub, b);
  EXPECT_FALSE(down.ok());
  // The server address in the message tells a failed connection from the helper's own timeout
  // error.
  EXPECT_NE(down.message().find(server.addr()), std::string::npos) << down.message();

  ASSERT_TRUE(server.Start());
  RedisCommandConn cmd(server.addr());
  // No Subscribe is repeated here: the subscriber itself restores a, held before the stop, and b,
  // whose first attempt failed.
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(a) == 1 && cmd.NumSub(b) == 1; }));
  EXPECT_GE(sub.Connects(), 2);
  EXPECT_EQ(cmd.Publish(a, "after-a"), 1);
  EXPECT_EQ(cmd.Publish(b, "after-b"), 1);
  ASSERT_TRUE(inbox.AwaitCount(3));
  EXPECT_EQ(inbox.Got(),
            (std::vector<std::pair<std::string, std::string>>{{a, "before"}, {a, "after-a"}, {b, "after-b"}}));
}

TEST_F(RedisSubscriberTest, AServerThatIsNotThereYetIsDialledUntilItComes) {
  testing::PrivateRedis server;
  ASSERT_TRUE(server.ok());
  // Starting and then stopping the server yields an address where nothing listens yet, and which
  // Start() can bring to life later.
  ASSERT_TRUE(server.Stop());
  Inbox inbox;
  RedisSubscriber sub(FastOptions(server.addr()), inbox.Fn());
  std::string a = UniqueChannel("late");
  EXPECT_FALSE(SubscribeAndWait(sub, a).ok());
  // Failed dials do not count as connects.
  EXPECT_EQ(sub.Connects(), 0);

  ASSERT_TRUE(server.Start());
  RedisCommandConn cmd(server.addr());
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(a) == 1; }));
  EXPECT_EQ(cmd.Publish(a, "late message"), 1);
  ASSERT_TRUE(inbox.AwaitCount(1));
  EXPECT_EQ(inbox.Got()[0].second, "late message");
}

TEST_F(RedisSubscriberTest, AChangedAddressMovesTheChannels) {
  testing::PrivateRedis other;
  ASSERT_TRUE(other.ok());
  Inbox inbox;
  RedisSubscriber sub(FastOptions(testing::RedisTestAddr()), inbox.Fn());
  std::string a = UniqueChannel("moved");
  ASSERT_TRUE(SubscribeAndWait(sub, a).ok());

  // The channel is not subscribed again by hand; the subscriber must carry it to the new address.
  sub.SetAddr(other.addr(), "");
  RedisCommandConn cmd(other.addr());
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return cmd.NumSub(a) == 1; }));
  RedisCommandConn shared(testing::RedisTestAddr());
  // The old server must lose the subscription as well, or messages published there would still be
  // delivered.
  EXPECT_TRUE(AwaitTrueWithin(10s, [&] { return shared.NumSub(a) == 0; }));
  EXPECT_EQ(cmd.Publish(a, "on the new server"), 1);
  ASSERT_TRUE(inbox.AwaitCount(1));
}

// Every dial, the first and each one after a lost connection, authenticates
// before it subscribes. A refused password is a failed dial: logged, without
// the password, and dialled again; without a password the server lets the
// subscription in no more than with a wrong one.
TEST_F(RedisSubscriberTest, EveryDialAuthenticatesWithThePassword) {
  const std::string password = "pw-" + UniqueChannel("secret");
  // The wrong password contains the right one, so a search for the right one finds either in a
  // message or log line.
  const std::string wrong = password + "-wrong";
  testing::PrivateRedis server(password);
  ASSERT_TRUE(server.ok());
  testing::LogCapture capture;
  auto options = [&](const std::string& pass) {
    RedisSubscriber::Options o = FastOptions(server.addr());
    o.password = pass;
    o.log_type = "redis-auth";
    return o;
  };
  Inbox with_inbox, wrong_inbox, without_inbox;
  RedisSubscriber with(options(password), with_inbox.Fn());
  RedisSubscriber refused(options(wrong), wrong_inbox.Fn());
  RedisSubscriber without(options(""), without_inbox.Fn());
  const std::string a = UniqueChannel("auth");
  ASSERT_TRUE(SubscribeAndWait(with, a).ok());
  Error no = SubscribeAndWait(refused, a);
  EXPECT_FALSE(no.ok());
  EXPECT_EQ(no.message().find(password), std::string::npos) << no.message();
  without.Subscribe(a, nullptr);

  RedisCommandConn cmd(server.addr());
  // The command connection must authenticate too; '+' marks a simple success reply in the Redis
  // protocol.
  ASSERT_EQ(cmd.Command({"AUTH", password}).type, '+');
  // Three subscribers asked for this channel, but only the one with the right password is counted.
  EXPECT_EQ(cmd.NumSub(a), 1);
  EXPECT_EQ(cmd.Publish(a, "first"), 1);
  ASSERT_TRUE(with_inbox.AwaitCount(1));

  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return !with.Connected(); }));
  ASSERT_TRUE(server.Start());
  RedisCommandConn again(server.addr());
  ASSERT_EQ(again.Command({"AUTH", password}).type, '+');
  ASSERT_TRUE(AwaitTrueWithin(10s, [&] { return again.NumSub(a) == 1; }));
  EXPECT_EQ(again.Publish(a, "after the restart"), 1);
  ASSERT_TRUE(with_inbox.AwaitCount(2));
  EXPECT_GE(with.Connects(), 2);
  // A connection whose password is refused is not counted as a connect, even across the restart.
  EXPECT_EQ(refused.Connects(), 0);
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(wrong_inbox.Count(), 0u);
  EXPECT_EQ(without_inbox.Count(), 0u);

  // The refusal is logged at every redial, and no line shows a password.
  EXPECT_TRUE(AwaitTrueWithin(10s, [&] {
    int refusals = 0;
    for (const auto& line : capture.log().LinesOfType("redis-auth")) {
      if (line.message.find("认证被拒绝") != std::string::npos) ++refusals;
    }
    return refusals >= 3;
  }));
  for (const auto& line : capture.log().lines()) {
    EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
  }
}

// The last owner may let the subscriber go inside its own done callback (a
// plug-in held by the callback, released by everyone else meanwhile): the
// receiving thread must not wait for itself, which ended the process.
TEST_F(RedisSubscriberTest, TheLastOwnerMayLetGoInsideADoneCallback) {
  Inbox inbox;
  // The callback and the test share one holder, so either can destroy the subscriber through it
  // while the other still has a reference.
  auto holder = std::make_shared<std::unique_ptr<RedisSubscriber>>(
      std::make_unique<RedisSubscriber>(FastOptions(testing::RedisTestAddr()), inbox.Fn()));
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  (*holder)->Subscribe(UniqueChannel("own-thread"), [holder, released](Error) mutable {
    // The next line still uses a capture, so the running callback has to survive the subscriber's
    // destruction.
    holder->reset();  // the subscriber ends here, on its own thread
    // Set after the reset, so a ready future proves that the destructor returned.
    released->set_value();
  });
  holder.reset();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace gnss
