#include "foundation/plain_log.h"

#include <errno.h>
#include <unistd.h>

#include "foundation/format.h"
#include "foundation/time_value.h"

namespace gnss {

std::string PlainLogPrefix() {
  CivilTime c = Time::Now().Local().Civil();
  return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void PlainLog(std::string_view text) {
  std::string line = PlainLogPrefix();
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    done += static_cast<size_t>(n);
  }
}

}  // namespace gnss
