#include "http/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "foundation/format.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"
#include "http/internal/server_shared.h"

namespace gnss {

namespace {

// The types every web front-end needs, for a machine without the table.
const std::unordered_map<std::string, std::string>& FallbackTypes() {
  static NoDestructor<const std::unordered_map<std::string, std::string>> types(
      std::unordered_map<std::string, std::string>{
          {".css", "text/css"},
          {".gif", "image/gif"},
          {".htm", "text/html"},
          {".html", "text/html"},
          {".ico", "image/vnd.microsoft.icon"},
          {".jpeg", "image/jpeg"},
          {".jpg", "image/jpeg"},
          {".js", "text/javascript"},
          {".json", "application/json"},
          {".mjs", "text/javascript"},
          {".pdf", "application/pdf"},
          {".png", "image/png"},
          {".svg", "image/svg+xml"},
          {".txt", "text/plain"},
          {".wasm", "application/wasm"},
          {".webp", "image/webp"},
          {".woff", "font/woff"},
          {".woff2", "font/woff2"},
          {".xml", "text/xml"},
      });
  return *types;
}

std::string WithCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::unordered_map<std::string, std::string> LoadMediaTypes() {
  std::unordered_map<std::string, std::string> types;
  for (const auto& [ext, type] : FallbackTypes()) types[ext] = WithCharset(type);
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    while (fields >> ext) {
      if (ext.find('.') != std::string::npos) continue;  // only the last dot names an extension
      types["." + LowerAscii(ext)] = WithCharset(type);
    }
  }
  return types;
}

// The table's type for an extension, or nullptr; no allocation for the
// extensions of a web root (a file reply looks one up each time), which fit
// in a string's own buffer.
const std::string* FindMediaType(std::string_view ext) {
  static NoDestructor<const std::unordered_map<std::string, std::string>> types(LoadMediaTypes());
  auto it = types->find(LowerAscii(ext));
  return it == types->end() ? nullptr : &it->second;
}

std::string_view Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

// A small content sniffer for files whose extension says nothing.
std::string SniffType(std::string_view head) {
  if (head.starts_with("<!DOCTYPE HTML") || head.starts_with("<!doctype html") || head.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char ch : head) {
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The entity tag of a file: "mtime-size" in hexadecimal.
std::string EntityTag(std::time_t mtime, int64_t size) {
  // A 64-bit number takes at most 17 characters in hexadecimal (sign
  // included), so each fits its own buffer.
  auto hex = [](int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
    return ec == std::errc() ? std::string(buf, end) : std::string();
  };
  return "\"" + hex(static_cast<int64_t>(mtime)) + "-" + hex(size) + "\"";
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const { return Sprintf("bytes %d-%d/%d", start, start + length - 1, size); }
};

bool ParseCount(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeParse { kOk, kInvalid, kNoOverlap };

// Whether a Range asks for bytes, the one unit served (unit names are
// case-insensitive); a Range of another unit, or none, is ignored.
bool AsksForBytes(std::string_view range) {
  std::size_t eq = range.find('=');
  return eq != std::string_view::npos && EqualIgnoreCase(range.substr(0, eq), "bytes");
}

// The ranges of a Range that AsksForBytes.
RangeParse ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  if (header.empty()) return RangeParse::kOk;
  header.remove_prefix(header.find('=') + 1);
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = Trim(header.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeParse::kInvalid;
      std::string_view first = Trim(spec.substr(0, dash));
      std::string_view last = Trim(spec.substr(dash + 1));
      ByteRange r;
      int64_t n = 0;
      if (first.empty()) {
        // "-n": the last n bytes; none of them ("-0", or an empty file) overlaps nothing.
        if (!ParseCount(last, n)) return RangeParse::kInvalid;
        if (n == 0 || size == 0) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
      } else {
        if (!ParseCount(first, n)) return RangeParse::kInvalid;
        if (n >= size) {
          no_overlap = true;
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        r.start = n;
        if (last.empty()) {
          r.length = size - r.start;
        } else {
          if (!ParseCount(last, n) || r.start > n) return RangeParse::kInvalid;
          if (n >= size) n = size - 1;
          r.length = n - r.start + 1;
        }
      }
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeParse::kNoOverlap;
  return RangeParse::kOk;
}

// Entity tags of an If-Match / If-None-Match list, "*" included.
std::vector<std::string_view> EntityTags(std::string_view list) {
  std::vector<std::string_view> tags;
  while (true) {
    size_t comma = list.find(',');
    std::string_view tag = Trim(list.substr(0, comma));
    if (!tag.empty()) tags.push_back(tag);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return tags;
}

std::string_view Opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return !a.starts_with("W/") && !b.starts_with("W/") && a == b;
}
bool WeakMatch(std::string_view a, std::string_view b) {
  return Opaque(a) == Opaque(b);
}

enum class Cond { kNone, kTrue, kFalse };

struct FileInfo {
  int64_t size = 0;
  std::time_t mtime = 0;
  std::string etag;
};

Cond CheckIfMatch(const HttpRequest& r, const FileInfo& f) {
  const std::string* im = r.headers.Find("If-Match");
  if (im == nullptr) return Cond::kNone;
  for (auto tag : EntityTags(*im)) {
    if (tag == "*" || StrongMatch(tag, f.etag)) return Cond::kTrue;
  }
  return Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const HttpRequest& r, const FileInfo& f) {
  const std::string* ius = r.headers.Find("If-Unmodified-Since");
  std::time_t t = 0;
  if (ius == nullptr || f.mtime == 0 || !ParseHttpDate(*ius, t)) return Cond::kNone;
  return f.mtime <= t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const HttpRequest& r, const FileInfo& f) {
  const std::string* inm = r.headers.Find("If-None-Match");
  if (inm == nullptr) return Cond::kNone;
  for (auto tag : EntityTags(*inm)) {
    if (tag == "*" || WeakMatch(tag, f.etag)) return Cond::kFalse;
  }
  return Cond::kTrue;
}

bool ReadMethod(const HttpRequest& r) {
  return r.method == "GET" || r.method == "HEAD";
}

Cond CheckIfModifiedSince(const HttpRequest& r, const FileInfo& f) {
  const std::string* ims = r.headers.Find("If-Modified-Since");
  std::time_t t = 0;
  if (!ReadMethod(r) || ims == nullptr || f.mtime == 0 || !ParseHttpDate(*ims, t)) return Cond::kNone;
  return f.mtime <= t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const HttpRequest& r, const FileInfo& f) {
  const std::string* ir = r.headers.Find("If-Range");
  if (!ReadMethod(r) || ir == nullptr) return Cond::kNone;
  std::string_view v = Trim(*ir);
  if (v.starts_with("\"") || v.starts_with("W/")) return StrongMatch(v, f.etag) ? Cond::kTrue : Cond::kFalse;
  std::time_t t = 0;
  if (f.mtime == 0 || !ParseHttpDate(v, t)) return Cond::kFalse;
  return f.mtime == t ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  if (w.Header().Has("Etag")) w.Header().Del("Last-Modified");
  w.WriteHeader(304);
}

void LocalRedirect(ResponseWriter& w, const HttpRequest& r, const std::string& target) {
  w.Header().Set("Location", RedirectLocation(target, r.raw_query));
  w.WriteHeader(301);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool ReadAt(int fd, int64_t offset, int64_t length, std::string& out) {
  size_t base = out.size();
  out.resize(base + static_cast<size_t>(length));
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + base + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Whether real (a resolved path) lies inside root (a resolved directory).
bool Inside(const std::string& real, const std::string& root) {
  if (root == "/") return true;
  return real == root || (real.starts_with(root) && real[root.size()] == '/');
}

bool Resolve(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  out = buf;
  return true;
}

std::string RandomBoundary() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return Sprintf("%016x%016x", gen(), gen());
}

// Opens rel (a relative name) beneath the directory root, following no
// symbolic link on the way, so the file's resolved name is the root's with
// rel appended and it lies inside the root. Never blocks on a FIFO or takes
// a terminal. -1 with errno when that fails (ELOOP for a link on the way,
// ENOSYS where the kernel lacks this call).
int OpenBeneath(int root, const std::string& rel) {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
  return fd;
}

// The web root held open by each thread. Once the recheck interval has
// passed, a request checks with one stat of the root's name that the name
// still leads to the directory held (its device and inode), so a root
// renamed or replaced (a symbolic link switched to a new release) is seen
// within that interval. Resolving the root's name for every request (a
// readlink per name in its path, or even one stat) was a large share of a
// small file's reply; the interval bounds how long the old root is served.
struct HeldRoot {
  uint64_t server = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  std::chrono::steady_clock::time_point recheck_at{};
  HeldRoot() = default;
  HeldRoot(const HeldRoot&) = delete;
  HeldRoot& operator=(const HeldRoot&) = delete;
  ~HeldRoot() { Drop(); }
  void Drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

class FileServer {
 public:
  FileServer(std::string root, std::chrono::milliseconds recheck_root)
      : recheck_root_(recheck_root), root_(std::move(root)) {}

  void Serve(ResponseWriter& w, HttpRequest& r) const {
    std::string upath = r.path;
    if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
    if (!SafePath(upath)) return HttpNotFound(w);
    int root = RootFd();
    if (root < 0) return ServeResolved(w, r, upath);
    if (upath.ends_with("/index.html")) return LocalRedirect(w, r, "./");

    // The common case, a path without symbolic links: opened straight
    // beneath the root (one openat2 and one fstat instead of a realpath per
    // path plus stat, open and fstat). Everything else (a link on the way,
    // which may lead outside the root, a refused permission whose answer
    // depends on what the path names) takes the resolving way below, which
    // decides it exactly as before.
    std::string_view names = std::string_view(upath).substr(1);
    while (!names.empty() && names.back() == '/') names.remove_suffix(1);
    const std::string rel = names.empty() ? std::string(".") : std::string(names);
    Fd fd(OpenBeneath(root, rel));
    if (fd.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return HttpNotFound(w);
      return ServeResolved(w, r, upath);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(w, errno);
    if (S_ISDIR(st.st_mode)) {
      if (!upath.ends_with("/")) return LocalRedirect(w, r, BaseName(upath) + "/");
      std::string index = rel == "." ? std::string("index.html") : rel + "/index.html";
      Fd index_fd(OpenBeneath(root, index));
      if (index_fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return HttpNotFound(w);
        return ServeResolved(w, r, upath);
      }
      if (::fstat(index_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return HttpNotFound(w);
      return ServeFile(w, r, index, index_fd.release(), st);
    }
    if (upath.ends_with("/")) return LocalRedirect(w, r, "../" + BaseName(upath));
    if (!S_ISREG(st.st_mode)) return HttpNotFound(w);
    ServeFile(w, r, rel, fd.release(), st);
  }

 private:
  // The root directory held by this thread, opened again when the root's
  // name leads elsewhere now; -1 when it leads to no directory.
  int RootFd() const {
    thread_local HeldRoot held;
    auto now = std::chrono::steady_clock::now();
    if (held.fd >= 0 && held.server == id_ && now < held.recheck_at) return held.fd;
    const char* path = root_.empty() ? "." : root_.c_str();
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    if (held.fd >= 0 && held.server == id_ && held.dev == st.st_dev && held.ino == st.st_ino) {
      held.recheck_at = now + recheck_root_;
      return held.fd;
    }
    held.Drop();
    int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // What the name led to when it was opened (it may have changed since the stat).
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return -1;
    }
    held.server = id_;
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    held.fd = fd;
    held.recheck_at = now + recheck_root_;
    return fd;
  }

  // The path resolved with every symbolic link followed, served only when
  // the result lies inside the resolved root.
  void ServeResolved(ResponseWriter& w, const HttpRequest& r, const std::string& upath) const {
    std::string root_real;
    if (!Resolve(root_.empty() ? "." : root_, root_real)) return HttpNotFound(w);
    // The request path's names joined onto the root; no name is "." or "..".
    std::string rel = upath;
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    std::string name = root_real + (root_real == "/" ? rel.substr(1) : rel);

    if (upath.ends_with("/index.html")) return LocalRedirect(w, r, "./");
    std::string real;
    if (!Resolve(name, real)) return Fail(w, errno);
    if (!Inside(real, root_real)) return HttpNotFound(w);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return Fail(w, errno);

    if (S_ISDIR(st.st_mode)) {
      if (!upath.ends_with("/")) return LocalRedirect(w, r, BaseName(upath) + "/");
      std::string index_real;
      if (!Resolve(real + "/index.html", index_real) || !Inside(index_real, root_real)) return HttpNotFound(w);
      if (::stat(index_real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return HttpNotFound(w);
      real = index_real;
    } else if (upath.ends_with("/")) {
      return LocalRedirect(w, r, "../" + BaseName(upath));
    } else if (!S_ISREG(st.st_mode)) {
      return HttpNotFound(w);
    }
    Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return Fail(w, errno);
    ServeFile(w, r, real, fd.release(), st);
  }

  // No NUL byte and no name that begins with ".", also when it was written
  // percent-encoded: besides "." and "..", a dot file or folder is what a
  // checkout or a deployment leaves in the root (".git", ".env"), never a
  // page.
  static bool SafePath(std::string_view p) {
    if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
    size_t i = 0;
    while (i <= p.size()) {
      size_t slash = p.find('/', i);
      if (slash == std::string_view::npos) slash = p.size();
      if (slash > i && p[i] == '.') return false;
      i = slash + 1;
    }
    return true;
  }

  static void Fail(ResponseWriter& w, int err) {
    if (err == EACCES || err == EPERM) return HttpError(w, "403 Forbidden", 403);
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return HttpNotFound(w);
    // Out of descriptors is a passing overload, not a fault of the file.
    if (err == EMFILE || err == ENFILE) return HttpError(w, "503 Service Unavailable", 503);
    HttpError(w, "500 Internal Server Error", 500);
  }

  // Serves the open file (taken over); name gives its media type.
  static void ServeFile(ResponseWriter& w, const HttpRequest& r, const std::string& name, int file,
                        const struct stat& st) {
    Fd fd(file);
    FileInfo f;
    f.size = st.st_size;
    f.mtime = st.st_mtim.tv_sec;
    f.etag = EntityTag(f.mtime, f.size);
    if (f.mtime != 0) w.Header().Set("Last-Modified", HttpDate(f.mtime));
    w.Header().Set("Etag", f.etag);

    Cond c = CheckIfMatch(r, f);
    if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, f);
    if (c == Cond::kFalse) return w.WriteHeader(412);
    switch (CheckIfNoneMatch(r, f)) {
      case Cond::kFalse:
        if (ReadMethod(r)) return WriteNotModified(w);
        return w.WriteHeader(412);
      case Cond::kNone:
        if (CheckIfModifiedSince(r, f) == Cond::kFalse) return WriteNotModified(w);
        break;
      case Cond::kTrue:
        break;
    }
    std::string range = r.headers.Get("Range");
    if (!range.empty() && (!AsksForBytes(range) || CheckIfRange(r, f) == Cond::kFalse)) range.clear();

    const std::string* known = FindMediaType(Extension(name));
    std::string type = known != nullptr ? *known : std::string();
    if (type.empty()) {
      std::string head;
      if (!ReadAt(fd.get(), 0, std::min<int64_t>(f.size, 512), head)) return Fail(w, EIO);
      type = SniffType(head);
    }
    if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", type);

    std::vector<ByteRange> ranges;
    RangeParse parsed = ParseRanges(range, f.size, ranges);
    if (parsed != RangeParse::kOk) {
      if (parsed == RangeParse::kNoOverlap) {
        w.Header().Set("Content-Range", Sprintf("bytes */%d", f.size));
        return HttpError(w, "invalid range: failed to overlap", 416);
      }
      return HttpError(w, "invalid range", 416);
    }
    int64_t total = 0;
    for (const auto& rg : ranges) total += rg.length;
    if (total > f.size) ranges.clear();  // more than the file: send it whole

    bool head = r.method == "HEAD";
    // The body is read from the file as the connection sends it.
    int status = 200;
    int64_t length = f.size;
    auto body = std::make_shared<FileBody>(fd.release());
    if (ranges.size() == 1) {
      status = 206;
      length = ranges[0].length;
      w.Header().Set("Content-Range", ranges[0].ContentRange(f.size));
      body->AddRange(ranges[0].start, length);
    } else if (ranges.size() > 1) {
      status = 206;
      std::string boundary = RandomBoundary();
      for (size_t i = 0; i < ranges.size(); ++i) {
        body->AddText((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].ContentRange(f.size) +
                      "\r\nContent-Type: " + type + "\r\n\r\n");
        body->AddRange(ranges[i].start, ranges[i].length);
      }
      body->AddText("\r\n--" + boundary + "--\r\n");
      length = body->size();
      w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    } else {
      body->AddRange(0, length);
    }
    w.Header().Set("Accept-Ranges", "bytes");
    w.Header().Set("Content-Length", std::to_string(length));
    w.WriteHeader(status);
    if (!head) w.WriteFile(std::move(body));
  }

  static inline std::atomic<uint64_t> next_id_{1};
  const uint64_t id_ = next_id_.fetch_add(1);
  const std::chrono::milliseconds recheck_root_;
  std::string root_;
};

}  // namespace

std::string MediaTypeByExtension(std::string_view ext) {
  const std::string* type = FindMediaType(ext);
  return type == nullptr ? std::string() : *type;
}

HttpHandler NewFileServer(std::string root, std::chrono::milliseconds recheck_root) {
  auto server = std::make_shared<const FileServer>(std::move(root), recheck_root);
  return [server](ResponseWriter& w, HttpRequest& r) { server->Serve(w, r); };
}

}  // namespace gnss
