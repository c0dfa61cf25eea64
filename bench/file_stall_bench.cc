// The server's resident memory per reader that stops reading a large file:
// serves a 1 GiB sparse file from a temporary web root over plain HTTP/1.1,
// opens the readers (each with a small receive window, reading nothing after
// the first bytes of its reply) and prints the growth of this process's
// resident set divided by their number.
//   file_stall_bench [readers, default 2000]
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/file_server.h"
#include "http/http_server.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the reader has the first bytes of the reply's body.
bool Started(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n >= 1024;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gnss;
  int readers = argc > 1 ? std::atoi(argv[1]) : 2000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("file_stall_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  { std::ofstream(root / "small.txt") << "warm"; }
  { std::ofstream(root / "big.bin"); }
  std::filesystem::resize_file(root / "big.bin", 1ull << 30);

  HttpServerOptions options;
  options.addr = "127.0.0.1:0";
  options.max_conns_per_address = SIZE_MAX;  // every reader comes from one loopback address
  options.max_conns_per_network = SIZE_MAX;
  HttpServer server(options, NewFileServer(root.string()));
  if (Error err = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });  // ends with Shutdown

  // Warm: every loop has served (its thread's web root, the date text).
  for (int i = 0; i < 64; ++i) {
    int fd = Connect(server.Port());
    const std::string req = "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  long before = ResidentKiB();
  std::vector<int> fds;
  for (int i = 0; i < readers; ++i) {
    int fd = Connect(server.Port());
    if (fd < 0) break;
    const std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t started = 0;
  for (int fd : fds) {
    while (!Started(fd) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (Started(fd)) ++started;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last writes settle
  long after = ResidentKiB();
  std::printf("stalled readers: %zu of %zu\n", started, fds.size());
  std::printf("resident: %ld KiB before, %ld KiB after, %.1f KiB per reader\n", before, after,
              fds.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(fds.size()));
  for (int fd : fds) ::close(fd);
  server.Shutdown();
  serving.join();
  std::filesystem::remove_all(root);
  return 0;
}
