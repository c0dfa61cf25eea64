// How many connections the server holds open: at most so many from one
// client address, at most so many in all (below the process's descriptor
// limit, so a flood cannot leave the database, the log files and the
// listener without descriptors). A connection holds its place from its
// accept to its end, an upgraded WebSocket connection included.
// Thread-safe (one lock, taken once per accept and once per end).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gnss {

// The connections the server may hold under a descriptor limit, keeping
// `reserve` descriptors (at most half the limit) for the rest of the process.
std::size_t ConnectionBoundOf(std::size_t descriptor_limit, std::size_t reserve);

class ConnectionLimits;

// One connection's place, given back when it ends (destroyed or released).
// Move-only; one owner at a time.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  ConnectionPlace(std::shared_ptr<ConnectionLimits> limits, std::string key)
      : limits_(std::move(limits)), key_(std::move(key)) {}
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() { Release(); }

  void Release();

 private:
  std::shared_ptr<ConnectionLimits> limits_;  // none once released
  std::string key_;
};

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  enum class Refusal { kNone, kAddress, kTotal };

  ConnectionLimits(std::size_t per_address, std::size_t total);

  // A place for a connection from the address key, or why there is none.
  [[nodiscard]] Refusal Take(const std::string& key, ConnectionPlace& place);

  std::size_t per_address() const { return per_address_; }
  std::size_t total_bound() const { return total_bound_; }
  std::size_t Open() const;
  std::size_t OpenFrom(const std::string& key) const;

 private:
  friend class ConnectionPlace;
  void Give(const std::string& key);

  const std::size_t per_address_;
  const std::size_t total_bound_;
  mutable std::mutex mu_;
  // Open connections per key; a key leaves with its last connection, so the
  // table never holds more keys than there are connections.
  std::unordered_map<std::string, std::size_t> per_key_;  // guarded by mu_
  std::size_t open_ = 0;                                  // guarded by mu_
};

}  // namespace gnss
