// A bare RFC 6455 client of the tests, on blocking sockets: it upgrades,
// writes masked frames, reads frames one by one (so a test sees how a
// message was framed and with which close code a connection ended), can stop
// reading altogether, and ends with FIN or RST as a test asks. One owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gnss::testing {

class RawWsClient {
 public:
  struct Frame {
    int opcode = 0;
    bool fin = false;
    std::string payload;
  };

  // Connects to 127.0.0.1:port and upgrades on the path (with an Origin).
  // receive_buffer > 0 sets the socket's receive buffer before it connects.
  RawWsClient(int port, const std::string& path, int receive_buffer = 0);
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // The upgrade was answered with 101.
  bool ok() const { return ok_; }
  // "ip:port" of this end, as the server sees its peer.
  const std::string& local_addr() const { return local_addr_; }

  // One masked text frame; false when the write failed.
  bool SendText(std::string_view payload);
  // The next frame; none after the limit or at the end of the stream.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next text message, its fragments joined; frames counts the frames it
  // came in. Control frames before it are skipped (a close ends the wait).
  std::optional<std::string> ReadText(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                      int* frames = nullptr);
  // Reads until a close frame arrives: its code, 1005 when it has none;
  // none when the stream ends first or the limit passes.
  std::optional<int> AwaitClose(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Ends the connection with a FIN (no close frame), or with a RST.
  void CloseFin();
  void CloseRst();

 private:
  bool FillTo(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool ok_ = false;
  std::string local_addr_;
  std::string in_;  // read, not yet taken
};

// Live heap bytes of this process (the sanitizer's count under a sanitizer).
std::size_t HeapInUse();

}  // namespace gnss::testing
