/*
 * Speaks the client side of WebSocket over a plain socket, with in_ as the buffer between the
 * stream and the frame parser. The constructor connects and upgrades, leaving any bytes after the
 * response header in in_ for the first ReadFrame. FillTo is the one place that receives; ReadFrame
 * parses on top of it, and ReadText and AwaitClose loop over ReadFrame under a single deadline.
 * HeapInUse stands apart and measures this process's memory.
 */
#include "support/raw_ws_client.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count; freed blocks it holds back are not in it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define GNSS_SANITIZER_HEAP 1
#endif

namespace gnss::testing {

namespace {

// send may take just part of the data, so the loop drops what was accepted and goes on.
// MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE that
// would end the test process.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

RawWsClient::RawWsClient(int port, const std::string& path, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // The buffer size has to be set before connect, because TCP settles its window scaling in the
  // handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &me.sin_addr, ip, sizeof ip);
  // The system picks the local port during connect, so the address can be read only afterwards.
  local_addr_ = std::string(ip) + ":" + std::to_string(ntohs(me.sin_port));
  std::string req = "GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Origin: http://127.0.0.1\r\n\r\n";
  if (!WriteAll(fd_, req)) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is buffered forces at least one receive per round; a single
    // receive may bring the rest of the header and more.
    if (!FillTo(in_.size() + 1, deadline)) return;
  }
  ok_ = in_.rfind("HTTP/1.1 101", 0) == 0;
  // Frames that arrived together with the response stay in the buffer.
  in_.erase(0, end + 4);
}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Grows in_ to at least n bytes, and returns at once, without looking at the deadline, when they
// are already there. On failure the bytes received so far remain in in_.
bool RawWsClient::FillTo(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  while (in_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The cast cuts off fractions: with 0.4 ms left the count is 0, and the added millisecond
    // makes poll wait instead of spinning.
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

bool RawWsClient::SendText(std::string_view payload) {
  std::string frame;
  // 0x81 is the FIN bit plus opcode 1, a complete text message in one frame.
  frame.push_back(static_cast<char>(0x81));
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  // The length takes the shortest of three forms, with 0x80 marking the frame as masked. 5 bytes
  // give 0x85; 300 bytes give 0xFE, 0x01, 0x2C; above 65535 the marker 127 is followed by eight
  // bytes, highest first.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      frame.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF));
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  std::size_t at = frame.size();
  frame.append(payload);
  // Masking XORs the payload with the four key bytes in turn, starting at the payload's first
  // byte; the header stays unmasked.
  for (std::size_t i = 0; i < payload.size(); ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i % 4]);
  return WriteAll(fd_, frame);
}

// Nothing is removed from in_ until the whole frame is there, so a call that times out midway
// leaves the next one to start at the same frame header. A frame already buffered is returned even
// when the limit is zero or negative.
std::optional<RawWsClient::Frame> RawWsClient::ReadFrame(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (!FillTo(2, deadline)) return std::nullopt;
  // Reads in_ by index on each call, so it stays valid when FillTo reallocates the buffer; the
  // index must already be filled.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  f.opcode = byte(0) & 0x0F;
  uint64_t len = byte(1) & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    if (!FillTo(4, deadline)) return std::nullopt;
    len = (uint64_t{byte(2)} << 8) | byte(3);
    head = 4;
  } else if (len == 127) {
    if (!FillTo(10, deadline)) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + static_cast<std::size_t>(i));
    head = 10;
  }
  if (!FillTo(head + len, deadline)) return std::nullopt;
  f.payload = in_.substr(head, len);
  in_.erase(0, head + len);
  return f;
}

std::optional<std::string> RawWsClient::ReadText(std::chrono::milliseconds limit, int* frames) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  int n = 0;
  while (true) {
    // Recomputed for each frame, so a stream of pings cannot stretch the overall limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = ReadFrame(left);
    if (!f || f->opcode == 8) return std::nullopt;
    if (f->opcode >= 8) continue;  // ping, pong
    ++n;
    text += f->payload;
    if (f->fin) break;
  }
  if (frames != nullptr) *frames = n;
  return text;
}

std::optional<int> RawWsClient::AwaitClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = ReadFrame(left);
    if (!f) return std::nullopt;
    if (f->opcode != 8) continue;
    if (f->payload.size() < 2) return 1005;
    // The code is sent high byte first: 0x03, 0xE8 gives 3 * 256 + 232 = 1000.
    return (static_cast<unsigned char>(f->payload[0]) << 8) | static_cast<unsigned char>(f->payload[1]);
  }
}

void RawWsClient::CloseFin() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Marks the socket as gone, so the destructor does not close a descriptor number that may by
  // then belong to something else.
  fd_ = -1;
}

void RawWsClient::CloseRst() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a RST.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

std::size_t HeapInUse() {
#ifdef GNSS_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  // Large blocks are mapped outside the arenas and missing from uordblks, so hblkhd adds them.
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace gnss::testing
