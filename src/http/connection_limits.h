// How many connections the server holds open: at most so many from one
// client address, so many from one network (a /24 of IPv4, a /48 of IPv6),
// and so many in all (below the process's descriptor limit, so a flood
// cannot leave the database, the log files and the listener without
// descriptors). A connection holds its place from its accept to its end, an
// upgraded WebSocket connection included. Idle connections (waiting for
// their next request) are listed oldest first: at the bound a new
// connection takes the place of the oldest idle one, and past half the bound
// the server takes back those idle for long (ReclaimIdle), as nginx closes
// idle keep-alive connections when its connections run out.
// Thread-safe: one lock for the counts, taken once per accept and end; the
// idle connections listed per event loop (a shard), each list under a lock
// of its own, so a loop's connections go idle and busy again, once per
// request, without a lock the other loops take.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gnss {

// The connections the server may hold under a descriptor limit, keeping
// `reserve` descriptors (at most half the limit) for the rest of the process.
std::size_t ConnectionBoundOf(std::size_t descriptor_limit, std::size_t reserve);

// The key under which a client address (as ClientHostOf gives it) counts
// against the bound of its network: an IPv4 address by its /24
// ("192.0.2.0/24"), an IPv4-mapped IPv6 address likewise, any other IPv6
// address by its /48 ("2001:db8:1::/48"), the usual share of one site; any
// other text as it is.
std::string CountedNetworkOf(std::string_view host);

class ConnectionLimits;

// What the limits know of one connection; the fields past the shard are
// guarded by its idle list's lock, `reclaimed` written under the limits'
// lock too.
struct ConnectionSlot {
  std::string address;    // the key of its client address
  std::string network;    // the key of its network
  std::size_t shard = 0;  // whose idle list it joins
  std::function<void()> reclaim;
  ConnectionSlot* prev = nullptr;  // in the idle list, while listed
  ConnectionSlot* next = nullptr;
  bool listed = false;     // idle, in the list
  bool reclaimed = false;  // taken back while idle: counted no more
  std::chrono::steady_clock::time_point idle_since;
};

// One connection's place, given back when it ends (destroyed or released).
// Move-only; one owner at a time, whose thread alone calls its members.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() { Release(); }

  // How the server closes the connection when it takes an idle one's place
  // back; run on whichever thread takes it, at most once. Set before the
  // first Idle.
  void OnReclaim(std::function<void()> close);
  // The connection waits for its next request from `now` on: it may be
  // closed for another from then.
  void Idle(std::chrono::steady_clock::time_point now);
  // The connection has begun a request. False when its place was taken back
  // meanwhile: it must close without serving.
  [[nodiscard]] bool Busy();
  void Release();

 private:
  friend class ConnectionLimits;
  ConnectionPlace(std::shared_ptr<ConnectionLimits> limits, std::unique_ptr<ConnectionSlot> slot)
      : limits_(std::move(limits)), slot_(std::move(slot)) {}

  std::shared_ptr<ConnectionLimits> limits_;  // none once released
  std::unique_ptr<ConnectionSlot> slot_;
  bool idle_ = false;
};

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  enum class Refusal { kNone, kAddress, kNetwork, kTotal };

  // per_network is taken at most as total: one network never reaches more.
  // shards: how many idle lists (one per event loop), at least 1.
  ConnectionLimits(std::size_t per_address, std::size_t per_network, std::size_t total, std::size_t shards = 1);

  // A place for a connection from the address and network keys, or why
  // there is none; it goes idle in the list of `shard` (its loop, taken
  // modulo the shards). At the bound the oldest idle connection of any
  // shard is closed for it; the bound refuses only when none is idle. An
  // address's or a network's bound counts only while it is below the server's.
  [[nodiscard]] Refusal Take(std::string address, std::string network, ConnectionPlace& place, std::size_t shard = 0);
  // Past half the bound, closes the connections idle since `idle_before` or
  // earlier, oldest first; how many. At half or below, none.
  std::size_t ReclaimIdle(std::chrono::steady_clock::time_point idle_before);

  std::size_t per_address() const { return per_address_; }
  std::size_t per_network() const { return per_network_; }
  std::size_t total_bound() const { return total_bound_; }
  std::size_t Open() const;
  std::size_t OpenFrom(const std::string& key) const;
  std::size_t OpenIn(const std::string& network) const;
  std::size_t IdleCount() const;

 private:
  friend class ConnectionPlace;
  void Give(ConnectionSlot& slot);
  void Idle(ConnectionSlot& slot, std::chrono::steady_clock::time_point now);
  bool Busy(ConnectionSlot& slot);
  // The idle connections of one shard, the longest idle first.
  struct IdleList {
    std::mutex mu;
    ConnectionSlot* head = nullptr;  // guarded by mu
    ConnectionSlot* tail = nullptr;  // guarded by mu
    std::size_t count = 0;           // guarded by mu
  };
  // Both with the slot's list's lock held.
  void UnlinkLocked(IdleList& list, ConnectionSlot& slot);
  void CountDownLocked(const ConnectionSlot& slot);
  // With mu_ held: the connection idle the longest in all shards, its
  // list's lock held in `held`; null when none is idle.
  ConnectionSlot* OldestIdleLocked(std::unique_lock<std::mutex>& held);
  // With mu_ and the slot's list's lock held: takes an idle slot's place
  // back; what closes its connection.
  std::function<void()> ReclaimLocked(IdleList& list, ConnectionSlot& slot);

  const std::size_t per_address_;
  const std::size_t total_bound_;
  const std::size_t per_network_;
  // The lock order: mu_, then one list's lock.
  mutable std::mutex mu_;
  // Open connections per key; a key leaves with its last connection, so the
  // tables never hold more keys than there are connections.
  std::unordered_map<std::string, std::size_t> from_address_;  // guarded by mu_
  std::unordered_map<std::string, std::size_t> from_network_;  // guarded by mu_
  std::size_t open_ = 0;                                       // guarded by mu_
  std::vector<std::unique_ptr<IdleList>> idle_;
};

}  // namespace gnss
