/*
 * Builds each line whole in memory with control bytes escaped, then sends log lines straight to
 * descriptor 2 and printed lines through stdio's stdout with a flush.
 */
#include "foundation/plain_log.h"

#include <cstdio>

#include <errno.h>
#include <unistd.h>

#include "foundation/format.h"
#include "foundation/text_tools.h"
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
    // Zero ends the loop too: done would not advance, and the loop could spin.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PlainLog(std::string_view text) {
  std::string line = PlainLogPrefix();
  // Taken off before the escaping, which would turn it into visible text; only one goes, so a
  // second is escaped.
  if (text.ends_with('\n')) text.remove_suffix(1);
  AppendControlEscaped(line, text);
  line.push_back('\n');
  WriteFully(STDERR_FILENO, line);
}

void PrintStdoutLine(std::string_view text) {
  // The printed lines quote requests, records and station ids: one line each,
  // whatever control bytes a peer put into them.
  std::string line;
  line.reserve(text.size() + 1);
  AppendControlEscaped(line, text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintStdoutJson(std::string_view json_text) {
  std::string line;
  line.reserve(json_text.size() + 1);
  // Start of the run not yet copied: in "{\n}" the feed at index 1 copies "{" and moves this to 2.
  size_t plain = 0;
  for (size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c != '\r' && c != '\n') continue;
    AppendControlEscaped(line, json_text.substr(plain, i - plain));
    line.push_back(c);
    plain = i + 1;
  }
  // When the text ends in a break, plain equals its size and substr gives an empty view, not an
  // exception.
  AppendControlEscaped(line, json_text.substr(plain));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace gnss
