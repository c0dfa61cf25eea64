/*
 * Handles path text, finds the program's own folder, and reads and writes whole files through
 * POSIX calls. The program's path and folder are worked out once, during static initialisation,
 * and served from stored strings afterwards. The kernel's link to the executable is tried first;
 * the first argument, joined to the working directory when relative, is the fallback. File
 * failures come back as an error with the operation, path and errno text, or as a plain false.
 */
#include "foundation/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/format.h"
#include "foundation/no_destructor.h"

namespace gnss {
namespace {

Error ErrnoError(std::string_view op, std::string_view path, int code) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(code));
}

// Lexical clean-up of a "/"-separated path.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." cancels the last kept part. With nothing to cancel it is dropped under a root but
    // kept in a relative path: "/../a" gives "/a", while "a/../../b" gives "../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string ReadFirstProgramArgument() {
  // The kernel keeps the arguments; the first one ends at its NUL.
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  std::string arg;
  if (fd >= 0) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    // The length is bounded because a first argument that fills the buffer leaves no NUL in it.
    if (n > 0) arg.assign(buf, strnlen(buf, static_cast<size_t>(n)));
  }
  if (arg.empty()) arg = program_invocation_name != nullptr ? program_invocation_name : "";
  return arg;
}

std::string WorkingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles (4096, 8192 and so on) until the path
    // fits.
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// The folder of the running executable as the kernel knows it, whatever the
// first argument says (a program found on PATH is started by its bare name).
std::string ProcessExecutableFolder() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts silently and adds no NUL, so a result that fills the buffer may be incomplete
  // and counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  return ExtractFilePath(std::string_view(buf.data(), static_cast<size_t>(n)));
}

const std::string& ExecutableDirectory() {
  static NoDestructor<const std::string> dir([] {
    if (std::string folder = ProcessExecutableFolder(); !folder.empty()) return folder;
    std::string folder = ExtractFilePath(ExecutablePath());
    // A relative folder is joined to the working directory and cleaned: a bare program name gives
    // ".", so "/srv/." becomes "/srv".
    if (!folder.empty() && folder.front() == '/') return folder;
    return CleanPath(WorkingDirectory() + "/" + folder);
  }());
  return dir.get();
}

// Taken at package start, before anyone can change the working directory.
[[maybe_unused]] const bool kStartValuesTaken = (ExecutableDirectory(), true);

}  // namespace

const std::string& ExecutablePath() {
  static NoDestructor<const std::string> path(ReadFirstProgramArgument());
  return path.get();
}

std::string ExtractFilePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Only what follows the last slash is dropped, so "dir/" gives "dir" and a bare file name gives
  // ".".
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(std::string_view(p).substr(0, slash));
}

// Gives the executable's folder, not the process's working directory, so a later chdir does not
// change it.
Result<std::string> GetCurrentDirectory() {
  return Ok(ExecutableDirectory());
}

std::string GetExecuteFileDirectory() {
  return ExecutableDirectory();
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  // Reached when the path held nothing but separators; an empty path has already returned.
  if (path.empty()) return "/";
  return std::string(path);
}

std::string DeleteFileNameExt(std::string_view path) {
  // The search from the end stops at a slash, so a dot in a folder name is left alone: "a.d/f"
  // stays whole, "a.tar.gz" becomes "a.tar" and ".profile" becomes empty.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(0, i - 1));
  }
  return std::string(path);
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) {
  return DeleteFileNameExt(PathBase(path));
}

Result<bool> PathExists(std::string_view path) {
  struct stat st;
  std::string p(path);
  if (::stat(p.c_str(), &st) == 0) return Ok(true);
  // Only ENOENT means absent. Other failures, such as a folder that may not be searched, leave the
  // question open and return an error.
  if (errno == ENOENT) return Ok(false);
  return Result<bool>{false, ErrnoError("stat", path, errno)};
}

bool ForceCreatePath(std::string_view folder) {
  std::string p(folder);
  if (p.empty()) return false;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Create every missing level from the top down.
  for (size_t i = 1; i <= p.size(); ++i) {
    // A level ends before a slash or at the end of the path: "/a/b" makes "/a", then "/a/b".
    // Starting at 1 skips the root.
    if (i != p.size() && p[i] != '/') continue;
    std::string level = p.substr(0, i);
    // EEXIST also covers a level that another process has just made; the final stat checks that
    // the last one is a folder.
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error ForceCreateFilePath(std::string_view file_path) {
  std::string folder = ExtractFilePath(file_path);
  auto [exists, err] = PathExists(folder);
  if (exists) return Error();
  if (!ForceCreatePath(folder)) return ErrnoError("mkdir", folder, errno != 0 ? errno : EIO);
  return Error();
}

Result<int64_t> NewFileData(std::string_view path, std::string_view data) {
  std::string p(path);
  // The old content is gone once this succeeds, so a write that fails later leaves a partial file,
  // whose length is returned beside the error.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Result<int64_t>{0, ErrnoError("open", path, errno)};
  int64_t written = 0;
  Error err;
  while (static_cast<size_t>(written) < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - static_cast<size_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoError("write", path, errno);
      break;
    }
    if (n == 0) {
      err = Error("short write");
      break;
    }
    written += n;
  }
  // close can report a delayed write failure; an error already recorded is kept, as it came first.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  return Result<int64_t>{written, err};
}

bool FileIsExists(std::string_view path) {
  struct stat st;
  std::string p(path);
  return ::stat(p.c_str(), &st) == 0;
}

std::string HumanFilesizeU(uint64_t size) {
  constexpr uint64_t kKB = 1024;
  constexpr uint64_t kMB = kKB * 1024;
  constexpr uint64_t kGB = kMB * 1024;
  constexpr uint64_t kTB = kGB * 1024;
  const double s = static_cast<double>(size);
  // The comparisons are strict, so 1024 prints as "1024 B" and 1536 as "1.50 KB " with its
  // trailing space.
  if (s / kTB > 1) return Sprintf("%.2f TB ", s / kTB);
  if (s / kGB > 1) return Sprintf("%.2f GB ", s / kGB);
  if (s / kMB > 1) return Sprintf("%.2f MB ", s / kMB);
  if (s / kKB > 1) return Sprintf("%.2f KB ", s / kKB);
  return Sprintf("%d B", size);
}

Result<std::string> ReadFileData(std::string_view path) {
  const std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail<std::string>(Sprintf("open %s: %s", name, std::strerror(errno)));
  std::string content;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      content.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may overwrite errno.
      const int read_errno = errno;
      ::close(fd);
      return Fail<std::string>(Sprintf("read %s: %s", name, std::strerror(read_errno)));
    }
  }
  ::close(fd);
  return Ok(std::move(content));
}

}  // namespace gnss
