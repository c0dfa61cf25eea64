#include "foundation/log_file_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/format.h"
#include "foundation/time_value.h"

namespace gnss {

namespace {

bool StatusReadable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return Error();
  return Error(Sprintf("rename %s %s: %s", from, to, std::strerror(errno)));
}

std::string LocalNowText() {
  CivilTime c = Time::Now().Civil();
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

FileNamePattern SplitFileNamePattern(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  size_t dot = pattern.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return FileNamePattern{std::string(pattern), ""};
  }
  return FileNamePattern{std::string(pattern.substr(0, dot)), std::string(pattern.substr(dot))};
}

std::string TypeFileName(std::string_view laid_out_name, std::string_view type, std::string_view extension) {
  std::string name(laid_out_name);
  if (!type.empty()) {
    name += '-';
    name += type;
  }
  name += extension;
  return name;
}

Error CheckRotateFile(const std::string& name) {
  if (!StatusReadable(name)) return Error();
  int failed = 0;
  Error last_failure;
  for (int n = 99; n >= 1; --n) {
    std::string numbered = Sprintf("%s.%d", name, n);
    if (!StatusReadable(numbered)) continue;
    if (Error err = RenameFile(numbered, Sprintf("%s.%d", name, n + 1))) {
      ++failed;
      last_failure = err;
    }
  }
  if (failed > 0) {
    std::fputs(Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n", LocalNowText(), failed, last_failure).c_str(),
               stderr);
  }
  if (Error err = RenameFile(name, name + ".1")) return Error(Sprintf("CheckRotateFile Rename: %s\n", err));
  return Error();
}

}  // namespace gnss
