#include "foundation/plain_log.h"

#include <cstdio>

#include <errno.h>
#include <unistd.h>

#include "foundation/format.h"
#include "foundation/time_value.h"

namespace gnss {

std::string PlainLogPrefix() {
  CivilTime c = Time::Now().Local().Civil();
  return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void WriteFully(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PlainLog(std::string_view text) {
  std::string line = PlainLogPrefix();
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteFully(STDERR_FILENO, line);
}

void PrintStdoutLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace gnss
