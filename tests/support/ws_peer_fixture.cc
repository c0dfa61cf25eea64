#include "support/ws_peer_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace gnss::testing {

namespace {

std::string ScriptPath() {
  return std::string(GNSS_SOURCE_DIR) + "/tests/support/ws_peer.py";
}

}  // namespace

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

WsPeer::WsPeer(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that ended must not end the test with it
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_text = {"/usr/bin/python3", ScriptPath()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
}

WsPeer::WsPeer(WsPeer&& other) noexcept
    : pid_(other.pid_), in_fd_(other.in_fd_), out_fd_(other.out_fd_), buf_(std::move(other.buf_)), port_(other.port_) {
  other.pid_ = -1;
  other.in_fd_ = -1;
  other.out_fd_ = -1;
}

WsPeer::~WsPeer() {
  Kill();
}

WsPeer WsPeer::Server(int port) {
  WsPeer peer({"server", std::to_string(port)});
  PeerEvent e = peer.Next();
  if (e.kind != "port") throw std::runtime_error("ws_peer.py did not start");
  peer.port_ = std::stoi(e.arg);
  return peer;
}

WsPeer WsPeer::Client(const std::string& url, const std::string& origin,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> args = {"client", url, origin.empty() ? "-" : origin};
  for (const auto& [name, value] : headers) args.push_back(name + ":" + value);
  return WsPeer(args);
}

void WsPeer::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
}

PeerEvent WsPeer::Next(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      PeerEvent e;
      size_t sp = line.find(' ');
      e.kind = line.substr(0, sp);
      e.arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (e.kind == "open" || e.kind == "path" || e.kind == "key" || e.kind == "text") e.arg = FromHex(e.arg);
      return e;
    }
    if (out_fd_ < 0) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

PeerEvent WsPeer::NextOf(const std::string& kind, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    PeerEvent e = Next(left);
    if (e.kind.empty() || e.kind == kind) return e;
  }
}

void WsPeer::Command(const std::string& line) {
  std::string text = line + "\n";
  if (in_fd_ >= 0) (void)!::write(in_fd_, text.data(), text.size());
}

void WsPeer::Send(const std::string& text) {
  Command("send " + ToHex(text));
}
void WsPeer::Silent() {
  Command("silent");
}
void WsPeer::Close() {
  Command("close");
}

}  // namespace gnss::testing
