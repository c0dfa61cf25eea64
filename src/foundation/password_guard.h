// The counts between a password check (the operators' logins, the casters'
// NTRIP password check) and a guesser: failures of one account from one
// client address, failures from one address over all accounts, and the
// failures of one account in a row over all addresses, its ceiling. Client
// addresses count as CountedAddressOf says. A full count table refuses what
// it cannot count. An address that passed a check of an account lately is
// the account's own: it keeps its own count for the account, whatever the
// ceiling and the tables say, so no stranger locks an owner out. The clock
// is an argument. Thread-safe (a lock per table).
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/attempt_limit.h"
#include "foundation/clock.h"
#include "foundation/time_value.h"

namespace gnss {

// Failed attempts in a row on one account over all addresses (NIST SP
// 800-63B 5.2.2 allows no more than 100), and how long after its last
// failure such a count is kept: the window keeps the counts' memory
// bounded, and a day lets no more than about 100 guesses a day through.
inline constexpr int64_t kFailuresPerAccount = 100;
inline constexpr Duration kAccountFailureWindow = kHour * 24;
// How long an address that passed a check stays the account's own.
inline constexpr Duration kOwnAddressMemory = kHour * 24 * 30;

class PasswordGuard {
 public:
  struct Bounds {
    // Failures a window of one account from one address, and from one
    // address over all accounts.
    int64_t per_pair = 10;
    int64_t per_address = 100;
    Duration window = kMinute;
    // Failures in a row of one account over all addresses; a pass ends the
    // row, and so does a quiet account_window after its last failure.
    int64_t per_account = kFailuresPerAccount;
    Duration account_window = kAccountFailureWindow;
    // How long an address that passed stays the account's own, and how many
    // such addresses are kept, per account and in all (the oldest go).
    Duration owner_memory = kOwnAddressMemory;
    size_t owners_per_account = 16;
    size_t owners = 65536;
    // Keys of each count table at the most.
    size_t max_keys = AttemptLimit::kMaxKeys;
  };

  enum class Refusal {
    kNone,
    kAddress,  // the address is past its count
    kPair,     // the account is past its count from the address
    kAccount,  // the account is past its ceiling, and the address is not its own
    kFull,     // a table has no room to count the attempt (logged by the table)
  };
  struct Verdict {
    Refusal refusal = Refusal::kNone;
    // The first refusal of its key in the key's window: the caller logs it.
    bool report = false;
    bool allowed() const { return refusal == Refusal::kNone; }
  };

  explicit PasswordGuard(const Bounds& bounds, Clock clock = nullptr);
  PasswordGuard(const PasswordGuard&) = delete;
  PasswordGuard& operator=(const PasswordGuard&) = delete;

  // Whether the address is past its own count: asked before the account is
  // looked up, so that such an address costs no lookup.
  Verdict CheckAddress(std::string_view host);
  // Whether an attempt that only its address counts (AddressFailed) may be
  // made now: the address is past its count, or new to a full table.
  Verdict CheckAddressAlone(std::string_view host);
  // Whether the address may try a password of the account now. `account`
  // is the account's counted name; `known`: a row answers it (a name that
  // is no account has no ceiling and no own addresses). `by_address`: false
  // for a request of the casters' gateway, whose address carries all its
  // clients, so it is not counted by address.
  Verdict Check(std::string_view account, bool known, std::string_view host, bool by_address);
  void Failed(std::string_view account, bool known, std::string_view host, bool by_address);
  // A failure counted on the address only (a name that can be no account).
  void AddressFailed(std::string_view host);
  // The right password: the account's row of failures ends, and the address
  // becomes (or stays) the account's own.
  void Passed(std::string_view account, std::string_view host);

  // Entries held now (for tests of the bounds).
  size_t OwnerCount() const;
  size_t StreakCount() const;

 private:
  struct Owner {
    std::string account;
    std::string address;  // as counted
    Time passed;
    std::vector<Time> failures;  // within the window, oldest first
    Time reported;
  };
  using OwnerList = std::list<Owner>;
  struct Streak {
    int64_t failures = 0;
    Time last;
    Time reported;
  };

  // The address's entry for the account while it is the account's own.
  Owner* FindOwnerLocked(const std::string& account, const std::string& address, const Time& now);
  void DropOwnerLocked(OwnerList::iterator it);
  void PruneStreaksLocked(const Time& now);

  const Bounds bounds_;
  const Clock clock_;
  AttemptLimit addresses_;
  AttemptLimit pairs_;  // pairs of an account and an address not its own
  mutable std::mutex mu_;
  OwnerList owners_;  // guarded by mu_: the oldest pass first
  // guarded by mu_: each account's entries of owners_
  std::unordered_map<std::string, std::vector<OwnerList::iterator>> owners_of_;
  std::unordered_map<std::string, Streak> streaks_;  // guarded by mu_: each account's failures in a row
  Time streaks_pruned_;                              // guarded by mu_
  Time full_reported_;                               // guarded by mu_
};

}  // namespace gnss
