// Test helper: points a descriptor (1 or 2) at a private temp file for the
// life of the object and reads back what was written there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace gnss::testing {

class CapturedFd {
 public:
  // What the stdio buffers hold is flushed on either side of the capture:
  // written before it (gtest's banner, say) it is not the capture's, and
  // written during it, it is.
  explicit CapturedFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/gnss-capture-XXXXXX";
    int tmp = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(fd_);
    ::dup2(tmp, fd_);
    ::close(tmp);
  }
  ~CapturedFd() {
    Restore();
    ::unlink(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace gnss::testing
