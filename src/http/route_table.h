// The service's route tables: the process-wide default router of the server
// (DefaultServeMux) and the application's table GoHttpServeMux mounted on it,
// with exact paths and "/"-ended prefixes (the longest wins). A router and
// the tables mounted on it hold one set of paths, which every registration
// passes: a path held already is refused, so no route hides another.
// Registration and lookup are thread-safe; routes are only ever added. A
// lookup takes no lock: it reads a table that never changes, swapped whole
// when a route is added.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/result.h"
#include "http/http_server.h"

namespace gnss {

// The patterns registered on a router and on the tables mounted on it, each
// as the path a request names (a table's mount point before its pattern).
// Thread-safe.
class RoutePaths {
 public:
  // False when the path is held already; else it is held from now on.
  [[nodiscard]] bool Hold(std::string path);
  // Gives up a path that Hold took and whose registration then failed.
  void Release(std::string_view path);
  bool Holds(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> held_;  // guarded by mu_
};

// Exact patterns and "/"-ended prefix patterns; the longest matching prefix wins.
class PatternTable {
 public:
  PatternTable() = default;
  PatternTable(const PatternTable&) = delete;
  PatternTable& operator=(const PatternTable&) = delete;

  // False, keeping the first handler, when the pattern is already there.
  bool Add(const std::string& pattern, HttpHandler handler);
  // The handler of the exact path, else of the longest prefix; nullptr for none.
  // The pattern found is written to *pattern when given.
  const HttpHandler* Match(std::string_view path, std::string* pattern = nullptr) const;

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const HttpHandler> handler;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Snapshot {
    std::unordered_map<std::string, std::shared_ptr<const HttpHandler>, TextHash, std::equal_to<>> exact;
    std::vector<Entry> prefixes;  // longest pattern first; equal lengths in registration order
  };

  std::atomic<const Snapshot*> current_{nullptr};
  std::mutex mu_;  // serialises Add; guards snapshots_
  // Every table made, the current one last; lookups may still read a replaced
  // one, so all stay until the table itself goes (routes are few).
  std::vector<std::unique_ptr<const Snapshot>> snapshots_;
};

class GoHttpServeMux;

// The server's own router. Paths that are not clean ("//", "." and "..")
// are sent to their clean form with 301, the way the platform's router does;
// an unknown path gets "404 page not found".
class ServeMux {
 public:
  // True when the router and its tables held no such path; otherwise
  // nothing is registered.
  [[nodiscard]] bool RegisterHandler(const std::string& pattern, HttpHandler handler);
  // The same, where a path held already is a programming error (it throws).
  void Handle(const std::string& pattern, HttpHandler handler);
  // Whether the router or a table mounted on it holds the path.
  bool Holds(std::string_view pattern) const { return paths_->Holds(pattern); }
  void Serve(ResponseWriter& w, HttpRequest& r) const;
  // The router as a server handler; the router must outlive the server.
  HttpHandler AsHandler() const;

 private:
  friend std::shared_ptr<GoHttpServeMux> NewGoHttpServeMuxOn(ServeMux& router, std::string prefix);

  PatternTable table_;
  // Shared with the tables mounted here; their mount points are no paths of
  // it (the root table's own "/" is the web root).
  std::shared_ptr<RoutePaths> paths_ = std::make_shared<RoutePaths>();
};

// The process-wide default router the server is started with.
ServeMux& DefaultServeMux();

// The lexically clean form of a URL path: one "/" between names, no "." or
// ".." names, a trailing "/" kept.
std::string CleanUrlPath(std::string_view path);

class GoHttpServeMux {
 public:
  // A table of its own, on no router.
  explicit GoHttpServeMux(std::string prefix_pattern);
  // A table whose paths are held in the set of the router it is mounted on.
  GoHttpServeMux(std::string prefix_pattern, std::shared_ptr<RoutePaths> paths);

  // True when the pattern is new to the table and, mounted, to its router;
  // otherwise the first handler stays.
  [[nodiscard]] bool RegisterHandler(const std::string& pattern, HttpHandler handler);
  [[nodiscard]] bool RegisterHandleFunc(const std::string& pattern, HttpHandler fn) {
    return RegisterHandler(pattern, std::move(fn));
  }
  // Whether the table or, mounted, its router holds the pattern.
  bool Holds(std::string_view pattern) const;
  // The handler for a path (nullptr for none) and the pattern that matched.
  const HttpHandler* match(std::string_view path, std::string* pattern = nullptr) const;

  // Serves a request reaching the table through its mount point.
  void Serve(ResponseWriter& w, HttpRequest& r) const;

  const std::string& prefixPattern() const { return prefixPattern_; }
  bool isRootPattern() const { return isRootPattern_; }

 private:
  PatternTable table_;
  std::string prefixPattern_;
  bool isRootPattern_ = false;
  std::shared_ptr<RoutePaths> paths_;
};

// A new table, mounted on the router at the prefix (a root table at "/"),
// its paths held with the router's. Mounting two tables at one place is a
// programming error.
std::shared_ptr<GoHttpServeMux> NewGoHttpServeMuxOn(ServeMux& router, std::string prefix);
// The same on the default router.
std::shared_ptr<GoHttpServeMux> NewGoHttpServeMux(std::string prefix);

// Registers the pattern on the router or table: the error "route registered
// twice: <pattern>" when the path is held already, by the router or by a
// table mounted with it, and nothing is registered.
[[nodiscard]] Error RegisterRoute(ServeMux& router, const std::string& pattern, HttpHandler handler);
[[nodiscard]] Error RegisterRoute(GoHttpServeMux& table, const std::string& pattern, HttpHandler handler);
// The error of a path held already.
Error RouteHeldError(std::string_view pattern);

// The application's route table; nullptr until CheckDefaultHttpServeMux.
std::shared_ptr<GoHttpServeMux> DefaultHttpHandleMap();
// Creates DefaultHttpHandleMap, mounted at "/", unless it exists.
void CheckDefaultHttpServeMux();

// Serves the files of the directory under the pattern of the table, with
// the pattern cut from the request path; the error when the path is held.
[[nodiscard]] Error MountWebRoot(GoHttpServeMux& table, const std::string& pattern, const std::string& dir);
// The same on DefaultHttpHandleMap.
[[nodiscard]] Error StartWebRoot(const std::string& pattern, const std::string& dir);

namespace gohttp {
// Register on DefaultHttpHandleMap; "DefaultHttpHandleMap is nil" (a
// programming error) when it does not exist yet.
[[nodiscard]] bool Handle(const std::string& pattern, HttpHandler handler);
[[nodiscard]] bool HandleFunc(const std::string& pattern, HttpHandler fn);
}  // namespace gohttp

}  // namespace gnss
