// The outside WebSocket peer of the web tests: tests/support/ws_peer.py run
// by /usr/bin/python3 (Debian's python3-websockets) as a child process,
// commanded through its standard input and reporting through its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace gnss::testing {

struct PeerEvent {
  std::string kind;  // "port", "open", "path", "key", "text", "closed", "refused", "failed"; "" when none came
  std::string arg;   // decoded for "open", "path", "key", "text" and "failed"
};

class WsPeer {
 public:
  // A server on 127.0.0.1 (port 0: a free one, known once started).
  static WsPeer Server(int port = 0);
  // One client connection to the URL; an empty origin sends none; the
  // header fields go with its upgrade request.
  static WsPeer Client(const std::string& url, const std::string& origin = "http://127.0.0.1",
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

  WsPeer(WsPeer&& other) noexcept;
  WsPeer& operator=(WsPeer&&) = delete;
  ~WsPeer();

  // The next report; kind "" when none arrives within the limit or the peer ended.
  PeerEvent Next(std::chrono::seconds limit = std::chrono::seconds(30));
  // The next report of that kind, skipping others; kind "" when none came.
  PeerEvent NextOf(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(30));
  void Send(const std::string& text);
  void Silent();
  void Close();
  // Ends the peer process at once (a hub going away).
  void Kill();
  int port() const { return port_; }

 private:
  explicit WsPeer(const std::vector<std::string>& args);
  void Command(const std::string& line);
  // Once per peer: says on standard error that the peer stayed silent, and
  // has it write where its threads stand (a stall shows its cause).
  void ReportSilence(std::chrono::seconds waited);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buf_;
  int port_ = 0;
  bool silence_reported_ = false;
};

std::string ToHex(const std::string& bytes);
std::string FromHex(const std::string& hex);

}  // namespace gnss::testing
