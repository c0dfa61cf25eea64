// Range and the conditional headers through the file server, against a small
// web root made once per run. Input: the first line is "METHOD TARGET", each
// further line one header field "Name: value". Whatever the request, the
// reply must be one the file server gives for a sound root, its body must be
// bytes of a file under the root (never of the file beside it), and its
// Content-Length, Content-Range and multipart framing must describe that body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/file_server.h"
#include "http/http_server.h"
#include "http/internal/server_shared.h"

namespace gnss {
namespace {

using fuzz::Broken;
using fuzz::Check;

// Every file of the root gets this modification time, so that seeds can hold
// its entity tags ("6553f100-<size in hex>") and dates
// ("Tue, 14 Nov 2023 22:13:20 GMT").
constexpr std::time_t kMtime = 1700000000;

struct WebRoot {
  std::string dir;
  std::vector<std::string> contents;  // of every file a reply may show
  std::string outside;                // the file beside the root
  HttpHandler serve;
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * seed + i / 26) % 26);
  return s;
}

void Write(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "cannot write the web root", path);
  Check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "short write", path);
  ::close(fd);
  timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  Check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "cannot set the time", path);
}

WebRoot& Root() {
  static WebRoot* root = [] {
    auto* r = new WebRoot;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/gnss-fuzz-root.XXXXXX";
    Check(::mkdtemp(base.data()) != nullptr, "mkdtemp", base);
    r->dir = base + "/www";
    Check(::mkdir(r->dir.c_str(), 0755) == 0 && ::mkdir((r->dir + "/sub").c_str(), 0755) == 0, "mkdir");
    r->outside = "outside the web root: " + Pattern(90, 3);
    Write(base + "/secret.txt", r->outside);
    const std::pair<const char*, std::string> files[] = {
        {"a.txt", Pattern(100, 7)},
        {"empty.txt", ""},
        {"index.html", "<!doctype html><title>root</title>"},
        {"sub/index.html", "<html>sub</html>"},
        {"sub/b.json", "{\"k\":[1,2,3]}"},
        {"noext", Pattern(600, 11) + std::string("\x01\x02", 2)},
    };
    for (const auto& [name, content] : files) {
      Write(r->dir + "/" + name, content);
      r->contents.push_back(content);
    }
    Check(::symlink("a.txt", (r->dir + "/inside-link.txt").c_str()) == 0, "symlink");
    Check(::symlink("../secret.txt", (r->dir + "/outside-link.txt").c_str()) == 0, "symlink");
    // A zero interval: the root is looked up for every request, the slower
    // way a test of a replaced root takes as well.
    r->serve = NewFileServer(r->dir, std::chrono::milliseconds(0));
    return r;
  }();
  return *root;
}

std::string Body(const FileBody& file) {
  std::string out(static_cast<size_t>(file.size()), '\0');
  int64_t pos = 0;
  while (pos < file.size()) {
    ssize_t n = file.ReadAt(pos, out.data() + pos, std::min<size_t>(1000, out.size() - pos));
    Check(n > 0, "the file body does not read to its size");
    pos += n;
  }
  return out;
}

bool ParseInt(std::string_view s, int64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "bytes a-b/n": the part must be bytes a to b of a file of the root of size n.
void CheckPart(const std::string& content_range, std::string_view part) {
  std::string_view cr = content_range;
  Check(cr.starts_with("bytes "), "a Content-Range without bytes", content_range);
  cr.remove_prefix(6);
  size_t dash = cr.find('-');
  size_t slash = cr.find('/');
  int64_t a = 0, b = 0, n = 0;
  Check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
            ParseInt(cr.substr(0, dash), a) && ParseInt(cr.substr(dash + 1, slash - dash - 1), b) &&
            ParseInt(cr.substr(slash + 1), n),
        "a Content-Range that does not read", content_range);
  Check(0 <= a && a <= b && b < n, "a Content-Range outside its file", content_range);
  Check(static_cast<int64_t>(part.size()) == b - a + 1, "a part of another length than its range", content_range);
  for (const std::string& c : Root().contents) {
    if (static_cast<int64_t>(c.size()) == n && c.compare(a, part.size(), part) == 0) return;
  }
  Broken("a part that is no range of a file of the root", content_range);
}

void CheckMultipart(const HttpHeaders& h, std::string_view body) {
  const std::string type = h.Get("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  Check(std::string_view(type).starts_with(kPrefix), "a multi-range reply of another type", type);
  const std::string delim = "--" + type.substr(kPrefix.size());
  const std::string close = "\r\n" + delim + "--\r\n";
  Check(body.starts_with(delim + "\r\n") && body.ends_with(close), "multipart framing", type);
  body.remove_suffix(close.size());
  size_t parts = 0;
  while (!body.empty()) {
    body.remove_prefix((parts == 0 ? 0 : 2) + delim.size() + 2);
    size_t head_end = body.find("\r\n\r\n");
    Check(head_end != std::string_view::npos, "a part without its header end");
    std::string_view head = body.substr(0, head_end);
    body.remove_prefix(head_end + 4);
    size_t cr = head.find("Content-Range: ");
    Check(cr != std::string_view::npos, "a part without Content-Range");
    std::string_view range = head.substr(cr + 15);
    range = range.substr(0, range.find("\r\n"));
    size_t next = body.find("\r\n" + delim + "\r\n");
    std::string_view part = body.substr(0, next);
    CheckPart(std::string(range), part);
    body = next == std::string_view::npos ? std::string_view() : body.substr(next);
    ++parts;
  }
  Check(parts >= 2, "a multipart reply of fewer than two parts");
}

}  // namespace
}  // namespace gnss

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gnss;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  WebRoot& root = Root();

  size_t eol = input.find('\n');
  std::string_view line = input.substr(0, eol);
  input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  HttpRequest req;
  req.method = std::string(line.substr(0, space));
  req.proto = "HTTP/1.1";
  if (!SplitRequestTarget(line.substr(space + 1), req)) return 0;
  while (!input.empty()) {
    eol = input.find('\n');
    line = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    (void)req.headers.Add(line.substr(0, colon), std::string(value));  // a field that is no field is left out
  }

  ResponseWriter w;
  root.serve(w, req);
  const int status = w.status();
  const HttpHeaders& h = w.SentHeader();
  const bool conditional = req.headers.Has("If-Match") || req.headers.Has("If-None-Match") ||
                           req.headers.Has("If-Modified-Since") || req.headers.Has("If-Unmodified-Since");
  const bool ranged = req.headers.Has("Range");
  const std::string detail = std::to_string(status) + " for " + req.method + " " + req.target;
  switch (status) {
    case 200:
    case 206: {
      const bool head = req.method == "HEAD";
      Check(head || w.file() != nullptr, "a file reply without its file", detail);
      Check(status == 200 || ranged, "206 without a Range", detail);
      const std::string body = w.file() ? Body(*w.file()) : std::string();
      Check(!head || w.file() == nullptr, "a body for HEAD", detail);
      int64_t length = -1;
      Check(ParseInt(h.Get("Content-Length"), length), "a file reply without Content-Length", detail);
      if (!head) Check(length == static_cast<int64_t>(body.size()), "Content-Length is not the body's", detail);
      if (status == 206 && h.Has("Content-Range")) {
        if (!head) CheckPart(h.Get("Content-Range"), body);
      } else if (status == 206) {
        if (!head) CheckMultipart(h, body);
      } else if (!head) {
        bool known = false;
        for (const std::string& c : root.contents) known = known || c == body;
        Check(known, "a 200 body that is no file of the root", detail);
      }
      Check(body.find(root.outside) == std::string::npos, "the file outside the root was served", detail);
      break;
    }
    case 304:
      Check(conditional, "304 without a condition", detail);
      Check(w.file() == nullptr && w.body().empty(), "a 304 with a body", detail);
      Check(!h.Has("Content-Type") && !h.Has("Content-Length"), "a 304 with content fields", detail);
      break;
    case 412:
      Check(conditional, "412 without a condition", detail);
      break;
    case 416:
      Check(ranged, "416 without a Range", detail);
      break;
    case 301:
      Check(h.Has("Location"), "a redirect without Location", detail);
      break;
    case 404:  // every file of the root is readable: never 403
      break;
    default:
      fuzz::Broken("a status the file server has no reason for", detail);
  }
  return 0;
}
