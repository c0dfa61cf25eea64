// Pieces that the HTTP/1.1, HTTP/2 and WebSocket halves of the server share;
// not for use outside src/http. The text helpers are pure functions; the
// server context is thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/connection_limits.h"
#include "http/handler_pool.h"
#include "http/http_server.h"

namespace gnss {

// Fills target, path (decoded) and raw_query of the request; false when the
// target is no origin- or absolute-form URL or holds a bad escape.
bool SplitRequestTarget(std::string_view target, HttpRequest& req);

// A redirect target from a decoded path and a raw query: every byte outside
// the URL's path (or query) characters percent-encoded, so no control byte,
// blank, quote or angle bracket reaches the Location header.
std::string RedirectLocation(std::string_view path, std::string_view raw_query);
// The text with & < > " ' written as HTML character references.
std::string HtmlEscape(std::string_view text);

// An HTTP date ("Tue, 15 Dec 2026 19:22:17 GMT").
std::string HttpDate(std::time_t t);
// The current HTTP date, made once a second per thread.
const std::string& HttpDateNow();
// Reads the three date forms that HTTP allows; false when none fits.
bool ParseHttpDate(std::string_view text, std::time_t& out);

// The memory all request bodies held at once may take.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t max) : max_(max) {}
  // False (nothing taken) when n more bytes would pass the bound.
  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > max_ || used > max_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> used_{0};
};

// The open connections, so shutdown can end each one. Kept in shards, each
// thread adding to its own: the loops accept and end connections without
// sharing a lock (an id names its shard).
class ConnectionRegistry {
 public:
  // Keeps stop (run once at shutdown) under a new id; after shutdown runs it at once.
  uint64_t Add(std::function<void()> stop);
  void Remove(uint64_t id);
  // Runs every stop function and refuses later additions.
  void StopAll();
  // Waits until every connection has been removed; false after the limit.
  bool WaitEmpty(std::chrono::milliseconds limit);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mu;  // guards the members below
    std::unordered_map<uint64_t, std::function<void()>> stops;
    uint64_t next = 1;
    bool stopped = false;
  };
  Shard shards_[kShards];
  std::atomic<std::size_t> open_{0};  // in all shards
  std::mutex empty_mu_;               // for empty_cv_, notified when open_ falls to 0
  std::condition_variable empty_cv_;
};

// What every connection of one server shares.
struct ServerContext {
  explicit ServerContext(HttpServerOptions o, HttpHandler h)
      : options(std::move(o)),
        handler(std::move(h)),
        pool(options.max_handlers, options.max_queued_requests),
        budget(options.max_bodies_bytes) {}

  // A handler place that waits for a body sent after "100 Continue": at
  // most half of the places may, so slow uploads never take them all.
  bool TakeBodyWait() {
    std::size_t most = std::max<std::size_t>(1, options.max_handlers / 2);
    std::size_t n = body_waits.load(std::memory_order_relaxed);
    do {
      if (n >= most) return false;
    } while (!body_waits.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void GiveBodyWait() { body_waits.fetch_sub(1, std::memory_order_relaxed); }

  const HttpServerOptions options;
  const HttpHandler handler;
  HandlerPool pool;
  BodyBudget budget;
  ConnectionRegistry connections;
  std::atomic<std::size_t> body_waits{0};
};

// The bound of one request's body: the options' body_bound for its method
// and path, never above max_body_bytes.
std::size_t BodyBoundOf(const HttpServerOptions& options, std::string_view method, std::string_view path);

// Runs the handler for one request inside the panic catcher.
void RunHandler(const ServerContext& ctx, ResponseWriter& w, HttpRequest& r);

// HTTP/1.1 GET asking for "Upgrade: websocket" with a key, from the raw fields.
bool WantsWebSocket(int version, std::string_view method, std::string_view connection, std::string_view upgrade,
                    std::string_view key);

bool BodylessStatus(int status);

}  // namespace gnss
