#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

#include "http/http_server.h"
#include "http/internal/server_shared.h"

namespace gnss {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Decodes one query key or value; "+" stands for a blank as in HTML forms.
bool DecodeQueryPart(std::string_view part, std::string& out) {
  auto pct = boost::urls::make_pct_string_view(part);
  if (!pct) return false;
  out = pct->decode(boost::urls::encoding_opts(true));
  return true;
}

// Calls fn(key, value) for each well-formed pair of the query, in order, until
// fn returns false. Pairs with a bad escape are skipped, as the platform's
// query parser drops them.
// Calls fn(pair) for each non-empty "&"-separated pair as received, until fn
// returns false.
template <class Fn>
void EachRawQueryPair(std::string_view raw, Fn&& fn) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (!pair.empty() && !fn(pair)) return;
  }
}

template <class Fn>
void EachQueryPair(std::string_view raw, Fn&& fn) {
  EachRawQueryPair(raw, [&](std::string_view pair) {
    size_t eq = pair.find('=');
    std::string key, value;
    if (!DecodeQueryPart(pair.substr(0, eq), key)) return true;
    if (eq != std::string_view::npos && !DecodeQueryPart(pair.substr(eq + 1), value)) return true;
    return fn(key, value);
  });
}

// What a text holds on the heap: none while it fits in the text itself.
std::size_t HeapRoom(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

}  // namespace

const std::string* HttpHeaders::Find(std::string_view name) const {
  for (const auto& f : fields()) {
    if (SameName(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string HttpHeaders::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v != nullptr ? *v : std::string();
}

bool ValidHeaderName(std::string_view name) {
  // The bytes of an HTTP token, looked up rather than searched for: every
  // field of every request and reply passes here.
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    if (!kToken[ch]) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char ch : value) {
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  }
  return true;
}

HttpHeaders::Field& HttpHeaders::Append(std::string_view name, std::string_view value) {
  // A new slot is made from the texts before the others move, as the views
  // may be of their texts.
  if (used_ == fields_.size()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return fields_[used_++];
  }
  Field& f = fields_[used_++];
  f.first.assign(name);
  f.second.assign(value);
  return f;
}

std::size_t HttpHeaders::Room() const {
  std::size_t room = fields_.capacity() * sizeof(Field);
  for (const Field& f : fields_) room += HeapRoom(f.first) + HeapRoom(f.second);
  return room;
}

bool HttpHeaders::Set(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) return false;
  std::size_t at = 0;
  while (at < used_ && !SameName(fields_[at].first, name)) ++at;
  if (at == used_) {
    Append(name, value);
    return true;
  }
  fields_[at].second.assign(value);
  // Later fields of the name go; the cleared slots move behind the used ones.
  std::size_t out = at + 1;
  for (std::size_t i = at + 1; i < used_; ++i) {
    if (SameName(fields_[i].first, name)) continue;
    if (out != i) std::swap(fields_[out], fields_[i]);
    ++out;
  }
  used_ = out;
  return true;
}

bool HttpHeaders::Add(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) return false;
  Append(name, value);
  return true;
}

void HttpHeaders::Del(std::string_view name) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (SameName(fields_[i].first, name)) continue;
    if (out != i) std::swap(fields_[out], fields_[i]);
    ++out;
  }
  used_ = out;
}

void HttpRequest::Reset() {
  method.clear();
  target.clear();
  path.clear();
  raw_query.clear();
  proto.clear();
  host.clear();
  remote_addr.clear();
  tls = false;
  headers.Clear();
  body.clear();
  websocket_upgradable = false;
  websocket_upgrade.reset();
  body_reader = nullptr;
  body_memory = nullptr;
  body_done_ = false;
  body_err_ = Error();
}

std::size_t HttpRequest::Room() const {
  std::size_t room = headers.Room();
  for (const std::string* t : {&method, &target, &path, &raw_query, &proto, &host, &remote_addr, &body}) {
    room += HeapRoom(*t);
  }
  return room;
}

std::string HttpRequest::QueryValue(std::string_view key) const {
  std::string found;
  EachQueryPair(raw_query, [&](std::string& k, std::string& v) {
    if (k != key) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

bool HttpRequest::HasQueryKey(std::string_view key) const {
  bool found = false;
  EachQueryPair(raw_query, [&](std::string& k, std::string&) {
    found = k == key;
    return !found;
  });
  return found;
}

void HttpRequest::RemoveQueryKey(std::string_view key) {
  std::string kept;
  EachRawQueryPair(raw_query, [&](std::string_view pair) {
    std::string name;
    if (DecodeQueryPart(pair.substr(0, pair.find('=')), name) && name == key) return true;
    if (!kept.empty()) kept += '&';
    kept.append(pair);
    return true;
  });
  raw_query = std::move(kept);
}

void HttpRequest::RangeQuery(const std::function<bool(const std::string&, const std::string&)>& fn) const {
  std::vector<std::string> seen;
  bool go_on = true;
  EachQueryPair(raw_query, [&](std::string& k, std::string& v) {
    for (const auto& s : seen) {
      if (s == k) return true;
    }
    seen.push_back(k);
    go_on = fn(k, v);
    return go_on;
  });
}

bool HttpRequest::AcceptWebSocket(WebSocketHandlers handlers) {
  if (!websocket_upgradable || websocket_upgrade) return false;
  websocket_upgrade = std::make_shared<WebSocketHandlers>(std::move(handlers));
  return true;
}

Error HttpRequest::ReadBody() {
  if (body_done_ || !body_reader) return body_err_;
  body_done_ = true;
  body_err_ = body_reader(body);
  return body_err_;
}

FileBody::FileBody(int fd) : fd_(fd) {}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

void FileBody::AddText(std::string text) {
  if (text.empty()) return;
  size_ += static_cast<int64_t>(text.size());
  pieces_.push_back(Piece{std::move(text), 0, 0});
}

void FileBody::AddRange(int64_t offset, int64_t length) {
  if (length <= 0) return;
  size_ += length;
  pieces_.push_back(Piece{std::string(), offset, length});
}

ssize_t FileBody::ReadAt(int64_t pos, char* out, std::size_t n) const {
  std::size_t done = 0;
  int64_t base = 0;
  for (const auto& p : pieces_) {
    int64_t len = p.text.empty() ? p.length : static_cast<int64_t>(p.text.size());
    if (pos >= base + len) {
      base += len;
      continue;
    }
    while (done < n && pos < base + len) {
      int64_t in_piece = pos - base;
      std::size_t want = static_cast<std::size_t>(std::min<int64_t>(len - in_piece, static_cast<int64_t>(n - done)));
      if (!p.text.empty()) {
        std::memcpy(out + done, p.text.data() + in_piece, want);
      } else {
        ssize_t got = ::pread(fd_, out + done, want, p.offset + in_piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;  // a file that shrank is a read failure too
        want = static_cast<std::size_t>(got);
      }
      done += want;
      pos += static_cast<int64_t>(want);
    }
    if (done == n) break;
    base += len;
  }
  return static_cast<ssize_t>(done);
}

namespace {

// sendfile has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE,
// whose default action ends the whole process. The signal is held back on
// this thread for the call, and one the call raised is taken before the
// thread's mask is put back, so the caller sees EPIPE and nothing else.
ssize_t SendFileWithoutSignal(int socket, int fd, off_t* off, std::size_t n) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t sent = ::sendfile(socket, fd, off, n);
  int saved_errno = errno;
  if (sent < 0 && saved_errno == EPIPE && !sigismember(&old, SIGPIPE)) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      timespec no_wait{};
      while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved_errno;
  return sent;
}

}  // namespace

ssize_t FileBody::SendTo(int socket, int64_t pos, std::size_t n) const {
  int64_t base = 0;
  for (const auto& p : pieces_) {
    int64_t len = p.text.empty() ? p.length : static_cast<int64_t>(p.text.size());
    if (pos >= base + len) {
      base += len;
      continue;
    }
    int64_t in_piece = pos - base;
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(len - in_piece, static_cast<int64_t>(n)));
    for (;;) {
      ssize_t sent;
      if (!p.text.empty()) {
        sent = ::send(socket, p.text.data() + in_piece, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        off_t off = static_cast<off_t>(p.offset + in_piece);
        sent = SendFileWithoutSignal(socket, fd_, &off, want);
        if (sent == 0) {
          errno = EIO;  // the file ends before the range does
          return -1;
        }
      }
      if (sent < 0 && errno == EINTR) continue;
      return sent;
    }
  }
  return 0;
}

bool FileBody::Park() {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The kernel's name of the open file: where it is now, links resolved.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
  std::string name(4096, '\0');
  ssize_t len = ::readlink(link, name.data(), name.size());
  if (len <= 0 || static_cast<std::size_t>(len) >= name.size() || name[0] != '/') return false;
  name.resize(static_cast<std::size_t>(len));
  path_ = std::move(name);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  file_size_ = st.st_size;
  mtime_sec_ = st.st_mtim.tv_sec;
  mtime_nsec_ = st.st_mtim.tv_nsec;
  ::close(fd_);
  fd_ = -1;
  return true;
}

bool FileBody::Reopen() {
  if (!parked()) return fd_ >= 0;
  // Another file now under the name (moved or linked there meanwhile) is
  // refused by its identity, so nothing but the parked file's own bytes is
  // ever sent; a FIFO put there does not block the open.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != file_size_ ||
      st.st_mtim.tv_sec != mtime_sec_ || st.st_mtim.tv_nsec != mtime_nsec_) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_.clear();
  return true;
}

void ResponseWriter::WriteFile(std::shared_ptr<FileBody> file) {
  if (status_ == 0) Commit(200);
  body_.clear();
  file_ = std::move(file);
}

void ResponseWriter::Reset() {
  status_ = 0;
  headers_.Clear();
  sent_headers_.Clear();
  sent_copied_ = false;
  body_.clear();
  file_.reset();
}

std::size_t ResponseWriter::Room() const {
  return headers_.Room() + sent_headers_.Room() + HeapRoom(body_);
}

void ResponseWriter::Commit(int status) {
  status_ = status;  // headers_ is what is sent until Header() is asked for again
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) Commit(status);
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) Commit(200);
  if (file_) return;  // the file is the body
  body_.append(data);
}

std::string* ResponseWriter::BodyToAppend() {
  if (status_ == 0) Commit(200);
  return file_ ? nullptr : &body_;
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void HttpNotFound(ResponseWriter& w) {
  HttpError(w, "404 page not found", 404);
}

std::string_view HttpStatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string RedirectLocation(std::string_view path, std::string_view raw_query) {
  static const char kHex[] = "0123456789ABCDEF";
  auto keep = [](unsigned char ch, bool query) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
    // Unreserved and sub-delimiters, ":" "@" and "/"; a query keeps "?" and its own escapes.
    if (std::strchr("-._~!$&'()*+,;=:@/", ch) != nullptr && ch != 0) return true;
    return query && (ch == '?' || ch == '%');
  };
  std::string out;
  auto append = [&](std::string_view part, bool query) {
    for (unsigned char ch : part) {
      if (keep(ch, query)) {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
  };
  append(path, false);
  if (!raw_query.empty()) {
    out += '?';
    append(raw_query, true);
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

bool SplitRequestTarget(std::string_view target, HttpRequest& req) {
  // The view may be of req.target itself (HTTP/2 gathers :path there), so
  // req.target is assigned last, after every read of the view. The texts
  // are assigned into the request's own, which keep their room from a
  // request before.
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (raw_path.empty() || raw_path.front() != '/') {
    // Absolute form ("http://host/path") as proxies send it.
    size_t scheme = raw_path.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t slash = raw_path.find('/', scheme + 3);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  auto pct = boost::urls::make_pct_string_view(raw_path);
  if (!pct) return false;
  pct->decode({}, boost::urls::string_token::assign_to(req.path));
  req.raw_query.assign(raw_query);
  if (target.data() != req.target.data() || target.size() != req.target.size()) req.target.assign(target);
  return true;
}

}  // namespace gnss

namespace gnss {

std::string HttpDate(std::time_t t) {
  // The civil date from the day count (H. Hinnant's days-to-civil), not
  // gmtime_r and strftime: gmtime_r takes glibc's time-zone lock on every
  // call, and a file reply formats its Last-Modified date each time.
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t secs = static_cast<int64_t>(t);
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t weekday = days % 7;
  if (weekday < 0) weekday += 7;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], from March
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  out.reserve(29);
  auto two = [&out](int64_t v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  out.append(kDays + weekday * 3, 3);
  out += ", ";
  two(day);
  out += ' ';
  out.append(kMonths + (month - 1) * 3, 3);
  out += ' ';
  if (year >= 1000 && year < 10000) {
    two(year / 100);
    two(year % 100);
  } else {
    out += std::to_string(year);
  }
  out += ' ';
  two(rest / 3600);
  out += ':';
  two(rest / 60 % 60);
  out += ':';
  two(rest % 60);
  out += " GMT";
  return out;
}

const std::string& HttpDateNow() {
  thread_local std::time_t made = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made) {
    made = now;
    text = HttpDate(now);
  }
  return text;
}

bool ParseHttpDate(std::string_view text, std::time_t& out) {
  std::string s(text);
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') {
      out = timegm(&tm);
      return true;
    }
  }
  return false;
}

}  // namespace gnss
