// Helpers for the web tests: a real server on a free loopback port, a raw
// HTTP/1.1 client, curl for TLS and HTTP/2, and private temporary folders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"

namespace gnss::testing {

// A server started on 127.0.0.1 and a free port, stopped on destruction.
class TestServer {
 public:
  explicit TestServer(HttpHandler handler, HttpServerOptions options = {});
  ~TestServer();
  int port() const { return server_->Port(); }
  const HttpServer& server() const { return *server_; }
  std::string Url(const std::string& path, bool tls = false) const;

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

struct HttpReply {
  int status = 0;
  std::string head;                            // the status line and header lines as received, without the empty line
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// One client connection for step-by-step exchanges.
class RawConnection {
 public:
  // From `source` (an IPv4 address of the loopback net, such as 127.0.0.2)
  // when given, else from the system's choice.
  explicit RawConnection(int port, const std::string& source = "");
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Each Send goes out at once, not held back behind an unacknowledged one.
  void NoDelay();
  // The next complete reply; false when the server closed (or 60 s passed) first.
  // A reply to HEAD carries no body whatever its Content-Length says.
  bool Read(HttpReply& out, bool head = false);
  // True when the server closes the connection before sending anything more.
  bool ClosedByServer();
  // Bytes received and not yet read (what the server has sent so far).
  std::size_t PendingBytes() const;
  // Whether the server has read all that was sent (or closed): each piece
  // sent after this held comes to it in a read of its own.
  bool ReadByServer() const;

 private:
  int fd_ = -1;
  std::string buf_;
};

// Sends the bytes as they are and reads replies until the server closes or
// `replies` complete replies have arrived (0: until close).
std::vector<HttpReply> RawExchange(int port, const std::string& bytes, size_t replies = 0);
// One request with "Connection: close"; the extra header lines end in CRLF.
HttpReply RawRequest(int port, const std::string& method, const std::string& target,
                     const std::string& extra_headers = "", const std::string& body = "");
// The same from the client address `source` (see RawConnection).
HttpReply RawRequestFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                         const std::string& extra_headers = "", const std::string& body = "");

// The header line of a JSON request body.
inline constexpr char kJsonContentType[] = "Content-Type: application/json\r\n";
// The session-token key the web tests sign their tokens with.
inline constexpr char kTenCharTokenKey[] = "ten-chars!";

struct CommandResult {
  int exit_code = -1;
  std::string out;
};
// Runs a shell command; stdout is captured, stderr goes to the test log.
CommandResult RunCommand(const std::string& command);

// The web tests' private folder keeps a string path, unlike the one of
// temp_dir.h; the inline namespace gives it a name of its own, so a program
// that links both never holds two definitions of one class.
inline namespace web_support {

// A private folder removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes a file under the folder (creating parent folders).
  void Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Makes a self-signed certificate for 127.0.0.1 with openssl in the folder;
// returns false when openssl failed.
bool MakeTestCertificate(const TempDir& dir, std::string& cert_file, std::string& key_file);

}  // namespace web_support

}  // namespace gnss::testing
