/*
 * Runs a real HttpServer on a loopback port in its own thread and talks to it over plain sockets.
 * RawConnection collects received bytes in a buffer from which TakeReply cuts one complete reply
 * at a time, so bytes of a following reply wait for the next Read. RawExchange and RawRequest wrap
 * one connection each for tests that need no steps in between. The rest runs shell commands and
 * makes temporary folders and certificates.
 */
#include "support/web_fixture.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace gnss::testing {

TestServer::TestServer(HttpHandler handler, HttpServerOptions options) {
  // Port 0 lets the kernel choose a free port; this replaces any address the caller put in the
  // options.
  options.addr = "127.0.0.1:0";
  server_ = std::make_unique<HttpServer>(std::move(options), std::move(handler));
  // Listening before the thread starts means the port is known, and a listen error can be thrown,
  // by the time the constructor ends.
  Error err = server_->Listen();
  if (err) throw std::runtime_error("listen: " + err.message());
  // A Shutdown that comes before the thread serves makes Serve answer
  // "Server closed"; a server that cannot serve shows in the tests' requests.
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

TestServer::~TestServer() {
  // Serve occupies the thread until the shutdown, so joining first would wait for ever.
  server_->Shutdown();
  thread_.join();
}

std::string TestServer::Url(const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::string HttpReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Parses one complete reply at the front of buf; false while incomplete.
bool TakeReply(std::string& buf, HttpReply& out, bool head_request = false) {
  // Until the empty line has arrived nothing is parsed and buf stays as it is, so the caller can
  // append more and try again.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  HttpReply r;
  std::string head = buf.substr(0, end);
  r.head = head;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The code follows the nine characters of "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(status_line.substr(9, 3).c_str());
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = next + 2;
  }
  size_t length = 0;
  if (r.headers.count("content-length")) length = std::stoul(r.headers["content-length"]);
  // These statuses end at the empty line even when a Content-Length is present, as does a reply to
  // HEAD; waiting for a body would block until the receive timeout.
  bool bodyless = r.status == 304 || r.status == 204 || r.status / 100 == 1;
  if (bodyless || head_request) length = 0;
  // With a 34-byte head and Content-Length 2, the reply is complete at 34 + 4 + 2 = 40 bytes.
  if (buf.size() < end + 4 + length) return false;
  r.body = buf.substr(end + 4, length);
  // Only this reply is removed, which keeps the start of a pipelined next one at the front.
  buf.erase(0, end + 4 + length);
  out = std::move(r);
  return true;
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The port in from stays 0, so bind fixes the source address and leaves the port to the
    // system.
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  // A receive that waits 60 s fails with -1, which ends Read with false instead of hanging the
  // test.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// A closed or reset connection ends the loop quietly; the test notices it when it reads.
void RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send may take part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL turns a broken
    // connection into an error return where SIGPIPE would end the process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

void RawConnection::NoDelay() {
  int on = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool RawConnection::Read(HttpReply& out, bool head) {
  char chunk[65536];
  while (!TakeReply(buf_, out, head)) {
    // A missing connection is treated like a failed receive.
    ssize_t n = fd_ >= 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::ClosedByServer() {
  char chunk[256];
  // recv blocks until something happens and returns 0 only on an orderly close. A reset, a timeout
  // or further data gives false, and bytes received here are not kept for Read.
  return buf_.empty() && fd_ >= 0 && ::recv(fd_, chunk, sizeof chunk, 0) == 0;
}

std::size_t RawConnection::PendingBytes() const {
  int n = 0;
  // FIONREAD asks the kernel without taking anything out; bytes already moved to buf_ are not
  // counted.
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

bool RawConnection::ReadByServer() const {
  // All of it acknowledged, so it is at the server's end...
  int unacked = 0;
  // SIOCOUTQ counts sent bytes the other end has not acknowledged. While some remain the answer is
  // false; without a connection it is true.
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unacked) != 0 || unacked != 0) return fd_ < 0;
  // ...and gone from that end's receive queue (the kernel's table of TCP
  // sockets names the server's end by its address and then ours).
  sockaddr_in ours{}, theirs{};
  socklen_t size = sizeof ours;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ours), &size) != 0) return false;
  size = sizeof theirs;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return true;  // closed
  char ends[40];
  std::snprintf(ends, sizeof ends, "%08X:%04X %08X:%04X", theirs.sin_addr.s_addr, ntohs(theirs.sin_port),
                ours.sin_addr.s_addr, ntohs(ours.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::size_t at = line.find(ends);
    if (at == std::string::npos) continue;
    // "<ends> <state> <tx_queue>:<rx_queue> ..."
    unsigned long unread = 1;
    // The state and the send queue are skipped. After the addresses, " 01 00000000:00000005" gives
    // unread 5, so the server still has five bytes to read.
    if (std::sscanf(line.c_str() + at + std::strlen(ends), " %*x %*x:%lx", &unread) != 1) return false;
    return unread == 0;
  }
  return true;  // that end is gone
}

std::vector<HttpReply> RawExchange(int port, const std::string& bytes, size_t replies) {
  RawConnection conn(port);
  std::vector<HttpReply> out;
  conn.Send(bytes);
  // r is moved from after each reply, which is fine because TakeReply assigns it as a whole.
  HttpReply r;
  while ((replies == 0 || out.size() < replies) && conn.Read(r)) out.push_back(std::move(r));
  return out;
}

HttpReply RawRequest(int port, const std::string& method, const std::string& target, const std::string& extra_headers,
                     const std::string& body) {
  return RawRequestFrom("", port, method, target, extra_headers, body);
}

HttpReply RawRequestFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                         const std::string& extra_headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  // Without a body no Content-Length is sent, so a test can supply its own in extra_headers.
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  RawConnection conn(port, source);
  conn.Send(req);
  HttpReply reply;
  // When no reply arrives, the returned one keeps status 0.
  conn.Read(reply, method == "HEAD");
  return reply;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  // A shell ended by a signal has no exit code and reports -1, the same as a failed popen.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline namespace web_support {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "gnss-web-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

bool MakeTestCertificate(const TempDir& dir, std::string& cert_file, std::string& key_file) {
  cert_file = dir.path() + "/cert.pem";
  key_file = dir.path() + "/key.pem";
  // The command goes through the shell with the paths unquoted, which relies on a temporary
  // directory name without spaces.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key_file + " -out " + cert_file + " 2>/dev/null";
  return RunCommand(cmd).exit_code == 0;
}

}  // namespace web_support

}  // namespace gnss::testing
