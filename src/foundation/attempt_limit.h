// Failed attempts per key (an account, a client address) over a sliding
// window: a key that failed `most` times within the window is refused until
// the oldest of those failures has left it, so no key gets more than `most`
// tries per window. Keys whose failures have all left the window are dropped
// now and then, so the table holds only recent keys. A key is counted by its
// first kKeyBytes bytes, and a pair of a name and a client address by those
// of each: account names (the FID column) and client addresses fit in them,
// and a peer's longer names cannot make the table hold more. The table holds
// at most `max_keys` keys: peers with ever new addresses cannot make it grow
// without end. What becomes of a new key that finds it full, once the keys
// gone quiet are swept, is the table's choice (FullTable), said by one log
// line a window. Thread-safe (one lock).
//
// KeyGuard puts one such limit on a key check (the internal key, the API
// keys, a route's stored key): wrong keys are counted per client address
// (CountedAddressOf), and an address past the limit may present no key,
// right or wrong, until its count has gone down. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/clock.h"
#include "foundation/time_value.h"

namespace gnss {

// What a full table does with a key it holds no count for.
enum class FullTable {
  // Lets it try uncounted: for a key check whose refusal would shut out the
  // right key with the wrong ones.
  kLetThrough,
  // Refuses it: for a password check, where a peer that keeps the table
  // full would otherwise guess without a limit.
  kRefuse,
};

class AttemptLimit {
 public:
  static constexpr size_t kKeyBytes = 64;
  // About 40 MB of keys at the most, far above what real callers leave.
  static constexpr size_t kMaxKeys = 65536;

  // Why a key may not try now.
  enum class Verdict { kAllowed, kPast, kFull };

  AttemptLimit(int64_t most, Duration window, Clock clock = nullptr, size_t max_keys = kMaxKeys,
               FullTable full = FullTable::kLetThrough);
  AttemptLimit(const AttemptLimit&) = delete;
  AttemptLimit& operator=(const AttemptLimit&) = delete;

  // Whether the key may try now. When it may not, *report is set true for
  // the first refusal of the key in each window (one log line per key and
  // window), else false.
  bool Allowed(std::string_view key, bool* report);
  // Counts a failed attempt of the key.
  void Failed(std::string_view key);
  // The same for a name tried from a client address, counted apart from
  // every other address. A table holds single keys or pairs, never both.
  bool Allowed(std::string_view name, std::string_view host, bool* report);
  void Failed(std::string_view name, std::string_view host);
  // Allowed, saying why not: kPast for a key past its limit (*report as
  // above), kFull for a new key that a kRefuse table has no room for (the
  // table logs that itself, once a window).
  Verdict Check(std::string_view key, bool* report);
  Verdict Check(std::string_view name, std::string_view host, bool* report);
  // Keys held now (for tests of the table's bound).
  size_t KeyCount() const;

 private:
  struct Entry {
    std::deque<Time> failures;  // within the window, oldest first; at most most_
    Time reported;              // the last refusal that was reported
  };
  Verdict CheckKey(const std::string& key, bool* report);
  void FailedKey(std::string key);
  void DropOld(Entry& e, const Time& now) const;
  void PruneLocked(const Time& now);
  // Whether a new key finds the table full; says so once a window.
  bool FullLocked(const Time& now);

  const int64_t most_;
  const Duration window_;
  const Clock clock_;
  const size_t max_keys_;
  const FullTable full_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;  // guarded by mu_
  Time pruned_;                                  // guarded by mu_
  Time full_reported_;                           // guarded by mu_: the last "table full" line
};

// Wrong keys one client address may present a minute. Keys are long random
// texts that a program sends: a caller that gets one wrong more often than
// this is guessing, and at this pace no key can be found.
inline constexpr int64_t kKeyFailuresPerAddress = 30;
inline constexpr Duration kKeyFailureWindow = kMinute;

class KeyGuard {
 public:
  // `name` says which key in the log line of a refused address.
  explicit KeyGuard(std::string name, Clock clock = nullptr, int64_t most = kKeyFailuresPerAddress);
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

  // Whether the client address may present a key now; the first refusal of
  // an address in each window is logged.
  bool Allowed(std::string_view host);
  // Counts a wrong key of the address.
  void Failed(std::string_view host);

 private:
  const std::string name_;
  AttemptLimit failures_;
};

// The client's address of a request's peer address ("host:port", IPv6 in
// brackets) without the port, as log lines show it.
std::string ClientHostOf(std::string_view remote_addr);

// The key under which a client address (as ClientHostOf gives it) is
// counted: an IPv6 address by its /64 ("2001:db8:1:2::/64"), the network
// of one host or one subscriber, whose addresses it may take at will; an
// IPv4-mapped IPv6 address as its IPv4 address; any other text as it is.
std::string CountedAddressOf(std::string_view host);

// A name as the database's collation compares the common spellings of one
// (ASCII letters without case, no trailing blanks): what counts the failures
// of a name that matches no row, which has no id of its own to count under.
std::string FoldName(std::string_view name);

}  // namespace gnss
