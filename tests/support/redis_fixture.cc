/*
 * Talks to Redis in its wire protocol over a blocking socket and runs private servers through the
 * servers script. Command writes one request and reads one reply before it returns, with ReadReply
 * taking lines and counted bytes out of buffer_; Publish, NumSub and CommandCalls are built on it.
 * PrivateRedis keeps a server's files in a temporary folder, which must exist before Start and is
 * removed after Stop.
 */
#include "support/redis_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/mysql_fixture.h"

namespace gnss::testing {
namespace {

std::atomic<int> g_channel_seq{0};

}  // namespace

bool RedisConfigured() {
  return !TestEnv("GNSS_TEST_REDIS_PORT").empty();
}

std::string RedisTestAddr() {
  std::string host = TestEnv("GNSS_TEST_REDIS_HOST");
  // An empty host variable falls back to loopback as well, which TestEnv's own default would not
  // do.
  return (host.empty() ? "127.0.0.1" : host) + ":" + TestEnv("GNSS_TEST_REDIS_PORT");
}

std::string UniqueChannel(const std::string& prefix) {
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(g_channel_seq.fetch_add(1));
}

// A failure at any step leaves fd_ unset, and Command then returns an empty reply. The host must
// be a numeric IPv4 address, since inet_pton resolves no names.
RedisCommandConn::RedisCommandConn(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RedisCommandConn::~RedisCommandConn() {
  if (fd_ >= 0) ::close(fd_);
}

RedisReply RedisCommandConn::Command(const std::vector<std::string>& args) {
  RedisReply reply;
  if (fd_ < 0) return reply;
  // A request is an array of strings with their byte lengths, so arguments may hold spaces or line
  // breaks. {"GET", "k"} becomes *2, $3, GET, $1, k, each followed by CR LF.
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return reply;
    sent += static_cast<size_t>(n);
  }
  // A reply that breaks off may be half filled, so it is replaced by an empty one.
  if (!ReadReply(reply)) reply = RedisReply{};
  return reply;
}

// Takes one line without its CR LF. Bytes received beyond it stay in buffer_ for the next read,
// which is why ReadBytes looks there first.
bool RedisCommandConn::ReadLine(std::string& line) {
  while (true) {
    size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool RedisCommandConn::ReadBytes(size_t n, std::string& out) {
  // The two extra bytes are the CR LF that closes the string; they are consumed but not returned.
  // Even an empty string, n = 0, has them.
  while (buffer_.size() < n + 2) {
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  out = buffer_.substr(0, n);
  buffer_.erase(0, n + 2);
  return true;
}

// The first character names the reply's type and decides how the rest is read. Error replies ('-')
// also return true with their message in str, so callers tell them apart by type; false means the
// stream ended or held something unknown.
bool RedisCommandConn::ReadReply(RedisReply& out) {
  std::string line;
  if (!ReadLine(line) || line.empty()) return false;
  out.type = line[0];
  std::string rest = line.substr(1);
  switch (out.type) {
    case '+':
    case '-':
      out.str = rest;
      return true;
    case ':':
      out.integer = std::stoll(rest);
      return true;
    case '$': {
      long long n = std::stoll(rest);
      // A length of -1 is the protocol's null, distinct from the empty string of length 0.
      if (n < 0) {
        out.null = true;
        return true;
      }
      return ReadBytes(static_cast<size_t>(n), out.str);
    }
    case '*': {
      long long n = std::stoll(rest);
      if (n < 0) {
        out.null = true;
        return true;
      }
      out.elements.resize(static_cast<size_t>(n));
      // Elements are read in order by recursion, so nested arrays work; an element that fails
      // makes the whole reply fail.
      for (RedisReply& e : out.elements) {
        if (!ReadReply(e)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

int64_t RedisCommandConn::Publish(const std::string& channel, const std::string& payload) {
  return Command({"PUBLISH", channel, payload}).integer;
}

int64_t RedisCommandConn::NumSub(const std::string& channel) {
  RedisReply r = Command({"PUBSUB", "NUMSUB", channel});
  // For one channel the server answers with a pair, the channel's name and its subscriber count.
  if (r.type != '*' || r.elements.size() != 2) return -1;
  return r.elements[1].integer;
}

int64_t RedisCommandConn::CommandCalls(const std::string& command) {
  RedisReply r = Command({"INFO", "commandstats"});
  // With "get" this finds "cmdstat_get:calls=12,usec=..." and atoll stops at the comma, giving 12.
  // A command that has not run has no entry and counts as 0, as does a failed request.
  std::string key = "cmdstat_" + command + ":calls=";
  size_t at = r.str.find(key);
  if (at == std::string::npos) return 0;
  return std::atoll(r.str.c_str() + at + key.size());
}

PrivateRedis::PrivateRedis() : PrivateRedis(std::string()) {}

PrivateRedis::PrivateRedis(const std::string& requirepass) {
  std::string base = TestEnv("GNSS_TEST_SERVERS_DIR");
  if (base.empty()) base = std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/redis-private-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  // Set before anything else can fail, so the destructor stops the server and removes the folder
  // even after a failed start.
  dir_ = pattern;
  if (!requirepass.empty()) {
    std::ofstream pass(dir_ + "/requirepass");
    pass << requirepass;
    // Flushed here because the script starts while the stream is still open or has just closed,
    // and a failed write should stop the setup.
    if (!pass.flush()) return;
  }
  if (!Start()) return;
  std::ifstream env(dir_ + "/env");
  std::string line;
  while (std::getline(env, line)) {
    // 21 is the length of "GNSS_TEST_REDIS_PORT=", so parsing begins at the first digit.
    if (line.rfind("GNSS_TEST_REDIS_PORT=", 0) == 0) port_ = std::atoi(line.c_str() + 21);
  }
}

PrivateRedis::~PrivateRedis() {
  if (dir_.empty()) return;
  Stop();
  std::error_code ec;
  // The error_code form does not throw on a file system error, which matters inside a destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string PrivateRedis::addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

bool PrivateRedis::Start() {
  std::string cmd = "bash '" + TestEnv("GNSS_TEST_SERVERS_SCRIPT") + "' redis-start '" + dir_ + "'";
  // Once the port is known, a later Start asks for the same one, so addr() stays valid across a
  // stop and start.
  if (port_ > 0) cmd += " " + std::to_string(port_);
  cmd += " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

bool PrivateRedis::Stop() {
  std::string cmd = "bash '" + TestEnv("GNSS_TEST_SERVERS_SCRIPT") + "' redis-stop '" + dir_ + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

void RedisTest::SetUp() {
  if (!RedisConfigured()) {
    GTEST_SKIP() << "no Redis test server: GNSS_TEST_REDIS_PORT is unset (scripts/test.sh starts one)";
  }
}

}  // namespace gnss::testing
