// Test access to the Redis server that scripts/test.sh starts: a small
// command connection of the tests' own (independent of the client under
// test) for PUBLISH, PUBSUB and INFO, and a private server that a test may
// stop and start again. Tests skip when GNSS_TEST_REDIS_PORT is unset
// (outside scripts/test.sh). One owner each.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gnss::testing {

bool RedisConfigured();
// "127.0.0.1:<port>" of the shared test server.
std::string RedisTestAddr();
// A channel name no other test process uses: the prefix, the pid and a number.
std::string UniqueChannel(const std::string& prefix);

// One reply of the server.
struct RedisReply {
  char type = 0;  // '+', '-', ':', '$', '*'; 0 when the connection failed
  std::string str;
  int64_t integer = 0;
  bool null = false;
  std::vector<RedisReply> elements;
};

class RedisCommandConn {
 public:
  // Connects at once; ok() tells whether that worked.
  explicit RedisCommandConn(const std::string& addr);
  ~RedisCommandConn();
  RedisCommandConn(const RedisCommandConn&) = delete;
  RedisCommandConn& operator=(const RedisCommandConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  RedisReply Command(const std::vector<std::string>& args);
  // PUBLISH: the number of receivers.
  int64_t Publish(const std::string& channel, const std::string& payload);
  // PUBSUB NUMSUB of one channel.
  int64_t NumSub(const std::string& channel);
  // The calls of a command since the server started (INFO commandstats).
  int64_t CommandCalls(const std::string& command);

 private:
  bool ReadReply(RedisReply& out);
  bool ReadLine(std::string& line);
  bool ReadBytes(size_t n, std::string& out);

  int fd_ = -1;
  std::string buffer_;
};

// A Redis server of the test's own, in a folder of the test servers' state
// folder, started by the test servers' script. Stop and Start keep the port
// and the password.
class PrivateRedis {
 public:
  PrivateRedis();  // starts it; ok() tells whether that worked
  // The same, the server requiring the password (one word) of every client.
  explicit PrivateRedis(const std::string& requirepass);
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  bool ok() const { return port_ > 0; }
  std::string addr() const;
  bool Stop();
  bool Start();

 private:
  std::string dir_;
  int port_ = 0;
};

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace gnss::testing
