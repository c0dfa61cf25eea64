/*
 * Runs a Python WebSocket peer as a child process and drives it through two pipes: command lines
 * go to its standard input, event lines come back from its standard output. Next cuts one event at
 * a time from a buffer filled under a deadline, and NextOf skips to a wanted kind. Payload text
 * crosses the pipes in hex, so that spaces and line breaks in it cannot be taken for separators.
 * The object owns the process and both pipe ends until Kill or a move.
 */
#include "support/ws_peer_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
    // The high half comes first: byte 4A gives "4a".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, so "6869" gives "hi"; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

WsPeer::WsPeer(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that ended must not end the test with it
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other child processes, where an inherited copy would
  // hold a pipe open and hide its end. The copies made by dup2 for the peer do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_text = {"/usr/bin/python3", ScriptPath()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which must therefore be complete before this loop and live
  // until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn rather than fork: the test process has many threads, and a
  // forked copy of it runs the atfork handlers of every library it links
  // before it reaches exec.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // posix_spawn returns the error number itself, with 0 for success.
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw std::runtime_error("posix_spawn /usr/bin/python3");
  }
  ::close(in[0]);
  ::close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
}

WsPeer::WsPeer(WsPeer&& other) noexcept
    : pid_(other.pid_),
      in_fd_(other.in_fd_),
      out_fd_(other.out_fd_),
      buf_(std::move(other.buf_)),
      port_(other.port_),
      silence_reported_(other.silence_reported_) {
  // The emptied object must not kill the process or close the pipes when it is destroyed.
  other.pid_ = -1;
  other.in_fd_ = -1;
  other.out_fd_ = -1;
}

WsPeer::~WsPeer() {
  Kill();
}

WsPeer WsPeer::Server(int port) {
  WsPeer peer({"server", std::to_string(port)});
  // The first event carries the port in use, so the constructor's work is done only once the peer
  // has reported it.
  PeerEvent e = peer.Next();
  if (e.kind != "port") throw std::runtime_error("ws_peer.py did not start");
  peer.port_ = std::stoi(e.arg);
  return peer;
}

WsPeer WsPeer::Client(const std::string& url, const std::string& origin,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  // A dash holds the place of a missing origin, because the headers after it are found by
  // position.
  std::vector<std::string> args = {"client", url, origin.empty() ? "-" : origin};
  for (const auto& [name, value] : headers) args.push_back(name + ":" + value);
  return WsPeer(args);
}

// The process is killed before waitpid, which would otherwise block, and is reaped so that no
// zombie stays. The ids are then reset, which makes a second call, such as the destructor's, do
// nothing.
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
  // One deadline covers all reads of this call, so a line arriving in pieces does not extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      PeerEvent e;
      size_t sp = line.find(' ');
      // The first space ends the kind: "text 6869" gives kind text and argument "hi" once decoded.
      // A line without a space is all kind.
      e.kind = line.substr(0, sp);
      e.arg = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (e.kind == "open" || e.kind == "path" || e.kind == "key" || e.kind == "text" || e.kind == "failed") {
        e.arg = FromHex(e.arg);
      }
      return e;
    }
    // An empty kind tells the caller that no event came, whether by a closed pipe or the time
    // limit.
    if (out_fd_ < 0) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A wait meant to see nothing is short; a long one was meant to end.
      if (limit >= std::chrono::seconds(10)) ReportSilence(limit);
      return {};
    }
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupting signal leads back to the deadline check, which decides whether
    // to go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void WsPeer::ReportSilence(std::chrono::seconds waited) {
  // One report per peer is enough, and a signal must not go to a process already reaped.
  if (pid_ <= 0 || silence_reported_) return;
  silence_reported_ = true;
  std::fprintf(stderr, "ws_peer.py (pid %d) reported nothing for %lld s; its threads' stacks follow\n",
               static_cast<int>(pid_), static_cast<long long>(waited.count()));
  ::kill(pid_, SIGUSR1);
}

PeerEvent WsPeer::NextOf(const std::string& kind, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    PeerEvent e = Next(left);
    // Events of other kinds are consumed and lost to later calls. An empty kind means no more can
    // be expected and ends the search.
    if (e.kind.empty() || e.kind == kind) return e;
  }
}

void WsPeer::Command(const std::string& line) {
  std::string text = line + "\n";
  // The newline completes the command; a failed write is ignored, since a peer that has ended
  // shows in Next.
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
