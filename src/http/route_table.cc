/*
 * Routes each request through up to two levels: ServeMux redirects unclean paths and picks a
 * handler, which may be a mounted GoHttpServeMux that cuts its prefix and looks again in its own
 * table. Both keep handlers in a PatternTable, whose writers copy and republish a snapshot while
 * readers follow an atomic pointer. Registration first claims the full path in the shared
 * RoutePaths, then adds the pattern to the table, and gives the claim back if that fails. The
 * default table has to be created with CheckDefaultHttpServeMux before routes are put on it.
 */
#include "http/route_table.h"

#include <mutex>

#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "http/file_server.h"
#include "http/internal/server_shared.h"

namespace gnss {

// The test and the insertion share one lock, so of two threads registering the same path just one
// succeeds.
bool RoutePaths::Hold(std::string path) {
  std::lock_guard lock(mu_);
  return held_.insert(std::move(path)).second;
}

void RoutePaths::Release(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto it = held_.find(path); it != held_.end()) held_.erase(it);
}

bool RoutePaths::Holds(std::string_view path) const {
  std::lock_guard lock(mu_);
  return held_.find(path) != held_.end();
}

// Builds a changed copy and publishes it whole, so a concurrent Match sees the table either before
// or after the addition. Each call copies all routes, which suits registration, not per-request
// use.
bool PatternTable::Add(const std::string& pattern, HttpHandler handler) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  std::lock_guard lock(mu_);
  // Relaxed is enough here: current_ is written only under mu_, which is held.
  const Snapshot* old = current_.load(std::memory_order_relaxed);
  auto next = old != nullptr ? std::make_unique<Snapshot>(*old) : std::make_unique<Snapshot>();
  // On a duplicate the copy is discarded and the published table stays as it was.
  if (!next->exact.emplace(pattern, shared).second) return false;
  if (!pattern.empty() && pattern.back() == '/') {
    // Finds the place that keeps longer patterns first. With "/api/v1/" (8) and "/a/" (3) present,
    // "/api/" (5) goes between them; an equal length goes after those already there.
    auto at = next->prefixes.begin();
    while (at != next->prefixes.end() && at->pattern.size() >= pattern.size()) ++at;
    next->prefixes.insert(at, Entry{pattern, std::move(shared)});
  }
  // Release pairs with the acquire in Match, so a reader that sees the pointer also sees the
  // finished snapshot.
  current_.store(next.get(), std::memory_order_release);
  snapshots_.push_back(std::move(next));
  return true;
}

// The returned pointer stays valid as long as the table does, because old snapshots are kept and
// handlers are never removed.
const HttpHandler* PatternTable::Match(std::string_view path, std::string* pattern) const {
  const Snapshot* table = current_.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  auto it = table->exact.find(path);
  if (it != table->exact.end()) {
    if (pattern != nullptr) *pattern = it->first;
    return it->second.get();
  }
  // Longest first, so the first hit is the best one. The prefix "/api/" matches "/api/x" but not
  // "/api", which lacks the slash.
  for (const auto& e : table->prefixes) {
    if (path.starts_with(e.pattern)) {
      if (pattern != nullptr) *pattern = e.pattern;
      return e.handler.get();
    }
  }
  return nullptr;
}

// Collects names as on a stack, with ".." removing the last one: "/a//b/../c/" keeps a, drops b,
// adds c and gives "/a/c/". A ".." at the root is ignored, so "/../x" gives "/x". The result is
// never empty.
std::string CleanUrlPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view name = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out;
  for (auto name : names) {
    out += '/';
    out += name;
  }
  if (out.empty() || (path.back() == '/' && !out.empty())) out += '/';
  return out;
}

bool ServeMux::RegisterHandler(const std::string& pattern, HttpHandler handler) {
  if (!paths_->Hold(pattern)) return false;
  // A mount point is in the table without being a path of the set.
  if (table_.Add(pattern, std::move(handler))) return true;
  // Without this the path would stay claimed with no route behind it. After a failed "/api/" on
  // the router, the table mounted there could no longer register its own "/".
  paths_->Release(pattern);
  return false;
}

void ServeMux::Handle(const std::string& pattern, HttpHandler handler) {
  if (pattern.empty()) Panic("http: invalid pattern");
  if (!RegisterHandler(pattern, std::move(handler))) Panic("http: multiple registrations for " + pattern);
}

namespace {

// Whether CleanUrlPath leaves the path as it is, seen without building the
// clean form: every request's path is checked, and nearly all are clean.
bool IsCleanUrlPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view name = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) break;
    // After a trailing slash i equals the size and the loop ends, so "/a/" and "/" count as clean.
    i = slash + 1;
  }
  return true;
}

}  // namespace

void ServeMux::Serve(ResponseWriter& w, HttpRequest& r) const {
  // An empty string means the path is clean already, which is unambiguous because CleanUrlPath
  // never returns one.
  std::string clean = IsCleanUrlPath(r.path) ? std::string() : CleanUrlPath(r.path);
  // CONNECT is not redirected; its path is matched as received.
  if (!clean.empty() && clean != r.path && r.method != "CONNECT") {
    std::string location = RedirectLocation(clean, r.raw_query);
    w.Header().Set("Location", location);
    if (r.method == "GET" || r.method == "HEAD") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      // HEAD gets the same status and headers as GET, without the body.
      if (r.method == "GET") w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    } else {
      w.WriteHeader(301);
    }
    return;
  }
  const HttpHandler* h = table_.Match(r.path);
  if (h == nullptr) return HttpNotFound(w);
  (*h)(w, r);
}

HttpHandler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, HttpRequest& r) { Serve(w, r); };
}

ServeMux& DefaultServeMux() {
  static NoDestructor<ServeMux> mux;
  return *mux;
}

GoHttpServeMux::GoHttpServeMux(std::string prefix_pattern)
    : GoHttpServeMux(std::move(prefix_pattern), std::make_shared<RoutePaths>()) {}

// isRootPattern_ reads the member, not the moved-from parameter; this relies on prefixPattern_
// being declared before it.
GoHttpServeMux::GoHttpServeMux(std::string prefix_pattern, std::shared_ptr<RoutePaths> paths)
    : prefixPattern_(std::move(prefix_pattern)), isRootPattern_(prefixPattern_.empty()), paths_(std::move(paths)) {}

// The set holds the full path, the table only the part after the mount point: prefix "/api" with
// pattern "/users" claims "/api/users" and stores "/users".
bool GoHttpServeMux::RegisterHandler(const std::string& pattern, HttpHandler handler) {
  const std::string path = prefixPattern_ + pattern;
  if (!paths_->Hold(path)) return false;
  // The set holds every pattern of the table, so the table has none of it.
  if (table_.Add(pattern, std::move(handler))) return true;
  paths_->Release(path);
  return false;
}

bool GoHttpServeMux::Holds(std::string_view pattern) const {
  return paths_->Holds(prefixPattern_ + std::string(pattern));
}

const HttpHandler* GoHttpServeMux::match(std::string_view path, std::string* pattern) const {
  return table_.Match(path, pattern);
}

void GoHttpServeMux::Serve(ResponseWriter& w, HttpRequest& r) const {
  if (!isRootPattern_) {
    // Changes the request itself, so handlers see the path relative to the table: "/api/users"
    // becomes "/users".
    if (std::string_view(r.path).starts_with(prefixPattern_)) r.path.erase(0, prefixPattern_.size());
  }
  // A fault in a handler ends only this request; what it wrote goes out.
  PanicHandlerWithDebugString(r.path, [&] {
    const HttpHandler* h = match(r.path);
    if (h == nullptr) return HttpNotFound(w);
    (*h)(w, r);
  });
}

std::shared_ptr<GoHttpServeMux> NewGoHttpServeMuxOn(ServeMux& router, std::string prefix) {
  // "/api/" and "/api" both give the prefix "/api", mounted at "/api/"; "/" gives an empty prefix,
  // the root table, mounted at "/".
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  auto mux = std::make_shared<GoHttpServeMux>(std::move(prefix), router.paths_);
  const std::string mount = mux->prefixPattern() + "/";
  // Goes to the router's table without claiming the path, so the mounted table can still register
  // its own "/". The lambda's shared_ptr keeps the table alive as long as the router.
  if (!router.table_.Add(mount, [mux](ResponseWriter& w, HttpRequest& r) { mux->Serve(w, r); })) {
    Panic("http: multiple registrations for " + mount);
  }
  return mux;
}

std::shared_ptr<GoHttpServeMux> NewGoHttpServeMux(std::string prefix) {
  return NewGoHttpServeMuxOn(DefaultServeMux(), std::move(prefix));
}

Error RouteHeldError(std::string_view pattern) {
  return Error("route registered twice: " + std::string(pattern));
}

Error RegisterRoute(ServeMux& router, const std::string& pattern, HttpHandler handler) {
  return router.RegisterHandler(pattern, std::move(handler)) ? Error() : RouteHeldError(pattern);
}

Error RegisterRoute(GoHttpServeMux& table, const std::string& pattern, HttpHandler handler) {
  return table.RegisterHandler(pattern, std::move(handler)) ? Error() : RouteHeldError(pattern);
}

namespace {
// Never destroyed: server threads may still look routes up while the process ends.
struct DefaultMapSlot {
  std::mutex mu;
  std::shared_ptr<GoHttpServeMux> map;  // guarded by mu
};

DefaultMapSlot& DefaultMap() {
  static NoDestructor<DefaultMapSlot> slot;
  return *slot;
}

std::shared_ptr<GoHttpServeMux> RequireDefaultMap() {
  auto map = DefaultHttpHandleMap();
  if (!map) Panic("DefaultHttpHandleMap is nil");
  return map;
}
}  // namespace

// Returns a counted copy, so the lock is not needed while the table is used.
std::shared_ptr<GoHttpServeMux> DefaultHttpHandleMap() {
  DefaultMapSlot& slot = DefaultMap();
  std::lock_guard lock(slot.mu);
  return slot.map;
}

void CheckDefaultHttpServeMux() {
  DefaultMapSlot& slot = DefaultMap();
  std::lock_guard lock(slot.mu);
  // Created under the lock, so concurrent callers get one table. If the default router already has
  // "/", the mount panics and the slot stays empty.
  if (!slot.map) slot.map = NewGoHttpServeMux("/");
}

// The pattern is relative to the table, whose Serve has already cut the mount prefix. It should
// end in "/", as other patterns match only one exact path. With "/static/", a request for
// "/static/css/a.css" reaches the file server as "css/a.css".
Error MountWebRoot(GoHttpServeMux& table, const std::string& pattern, const std::string& dir) {
  HttpHandler files = NewFileServer(dir);
  return RegisterRoute(table, pattern, [pattern, files](ResponseWriter& w, HttpRequest& r) {
    if (!r.path.starts_with(pattern)) return HttpNotFound(w);
    r.path.erase(0, pattern.size());
    files(w, r);
  });
}

// A path already held comes back as an Error, but a missing default table panics.
Error StartWebRoot(const std::string& pattern, const std::string& dir) {
  return MountWebRoot(*RequireDefaultMap(), pattern, dir);
}

namespace gohttp {
bool Handle(const std::string& pattern, HttpHandler handler) {
  return RequireDefaultMap()->RegisterHandler(pattern, std::move(handler));
}
bool HandleFunc(const std::string& pattern, HttpHandler fn) {
  return Handle(pattern, std::move(fn));
}
}  // namespace gohttp

}  // namespace gnss
