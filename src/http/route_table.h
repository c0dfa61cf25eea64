// The service's route tables: the process-wide default router of the server
// (DefaultServeMux) and the application's table GoHttpServeMux mounted on it,
// with exact paths and "/"-ended prefixes (the longest wins). Registration and
// lookup are thread-safe; routes are only ever added. A lookup takes no lock:
// it reads a table that never changes, swapped whole when a route is added.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/http_server.h"

namespace gnss {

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

// The server's own router. Paths that are not clean ("//", "." and "..")
// are sent to their clean form with 301, the way the platform's router does;
// an unknown path gets "404 page not found".
class ServeMux {
 public:
  // A second registration of one pattern is a programming error (it throws).
  void Handle(const std::string& pattern, HttpHandler handler);
  void Serve(ResponseWriter& w, HttpRequest& r) const;
  // The router as a server handler; the router must outlive the server.
  HttpHandler AsHandler() const;

 private:
  PatternTable table_;
};

// The process-wide default router the server is started with.
ServeMux& DefaultServeMux();

// The lexically clean form of a URL path: one "/" between names, no "." or
// ".." names, a trailing "/" kept.
std::string CleanUrlPath(std::string_view path);

class GoHttpServeMux {
 public:
  explicit GoHttpServeMux(std::string prefix_pattern);

  // True when the pattern is new; otherwise the first handler stays.
  bool RegisterHandler(const std::string& pattern, HttpHandler handler);
  bool RegisterHandleFunc(const std::string& pattern, HttpHandler fn) {
    return RegisterHandler(pattern, std::move(fn));
  }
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
};

// A new table, mounted on the default router at the prefix (a root table at
// "/"). Mounting two tables at one place is a programming error.
std::shared_ptr<GoHttpServeMux> NewGoHttpServeMux(std::string prefix);

// The application's route table; nullptr until CheckDefaultHttpServeMux.
std::shared_ptr<GoHttpServeMux> DefaultHttpHandleMap();
// Creates DefaultHttpHandleMap, mounted at "/", unless it exists.
void CheckDefaultHttpServeMux();

// Serves the files of the directory under the pattern of DefaultHttpHandleMap,
// with the pattern cut from the request path.
void StartWebRoot(const std::string& pattern, const std::string& dir);

namespace gohttp {
// Register on DefaultHttpHandleMap; "DefaultHttpHandleMap is nil" (a
// programming error) when it does not exist yet.
bool Handle(const std::string& pattern, HttpHandler handler);
bool HandleFunc(const std::string& pattern, HttpHandler fn);
}  // namespace gohttp

}  // namespace gnss
