// The counts between a password check (the operators' logins, the casters'
// NTRIP password check) and a guesser. A name that no row answers has no
// account to guess: its failures count on the client address, or, for a
// request of the casters' gateway (which is not counted by address), on
// that caster's count of unknown names; no table keyed by a name holds it.
// An account's failures count from one address (the pair) and in a row over
// all addresses (the streak): past its ceiling the account is slowed, each
// further failure doubling the wait before its next check is made. An
// address that passed a check of an account lately, not through the
// gateway, is the account's own: it keeps its own count for the account
// whatever the streak says, so no stranger locks an owner out. No full table
// shuts an account out: a full pair table lets a new pair through
// uncounted (the streak still counts it), a full streak table forgets the
// streak with the fewest failures, and full tables of addresses and casters
// refuse only unknown names. Client addresses count as CountedAddressOf
// says. The clock is an argument. Thread-safe (a lock per table).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/attempt_limit.h"
#include "foundation/clock.h"
#include "foundation/time_value.h"

namespace gnss {

// Failed attempts in a row on one account over all addresses before it is
// slowed (NIST SP 800-63B 5.2.2 allows no more than 100), and how long after
// its last failure such a streak is kept. Past the ceiling each failure
// doubles the wait before the account's next check, from a minute up to an
// hour: about 24 tries a day. A streak forgotten after a quiet day would
// give a guesser a fresh 100 every day, so it is kept 30 days; the streak
// table's bound holds its memory.
inline constexpr int64_t kFailuresPerAccount = 100;
inline constexpr Duration kAccountFailureWindow = kHour * 24 * 30;
inline constexpr Duration kFirstSlowWait = kMinute;
inline constexpr Duration kLongestSlowWait = kHour;
// How long an address that passed a check stays the account's own.
inline constexpr Duration kOwnAddressMemory = kHour * 24 * 30;

class PasswordGuard {
 public:
  struct Bounds {
    // Failures a window of one account from one address, from one address
    // over all names, and of names no row answers through one caster (a
    // request not counted by address).
    int64_t per_pair = 10;
    int64_t per_address = 100;
    int64_t per_caster = 100;
    Duration window = kMinute;
    // Failures in a row of one account over all addresses before it is
    // slowed; a pass ends the streak, and so does a quiet account_window
    // after its last failure.
    int64_t per_account = kFailuresPerAccount;
    Duration account_window = kAccountFailureWindow;
    // The wait after the ceiling's failure, doubled by each further one up
    // to the longest.
    Duration first_wait = kFirstSlowWait;
    Duration longest_wait = kLongestSlowWait;
    // How long an address that passed stays the account's own, and how many
    // such addresses are kept, per account and in all (the oldest go); none
    // at all for a check that only the casters call.
    Duration owner_memory = kOwnAddressMemory;
    size_t owners_per_account = 16;
    size_t owners = 65536;
    // Keys of each count table at the most.
    size_t max_keys = AttemptLimit::kMaxKeys;
  };

  enum class Refusal {
    kNone,
    kAddress,       // the address is past its count
    kUnknownNames,  // a name no row answers, and the caster is past its count of such names
    kPair,          // the account is past its count from the address
    kAccount,       // the account is slowed and its wait is not over, and the address is not its own
    kFull,          // a name no row answers, and a table has no room to count it (logged by the table)
  };
  struct Verdict {
    Refusal refusal = Refusal::kNone;
    // The first refusal of its key in the key's window, or in the
    // account's wait: the caller logs it.
    bool report = false;
    // For kAccount: the account's failures in a row, and the length of the
    // wait it is in.
    int64_t failures = 0;
    Duration wait{0};
    bool allowed() const { return refusal == Refusal::kNone; }
  };

  explicit PasswordGuard(const Bounds& bounds, Clock clock = nullptr);
  PasswordGuard(const PasswordGuard&) = delete;
  PasswordGuard& operator=(const PasswordGuard&) = delete;

  // Whether the address is past its own count: asked before the account is
  // looked up, so that such an address costs no lookup.
  Verdict CheckAddress(std::string_view host);
  // Whether the address may try a password of the account now. `account`
  // is the account's counted name; `known`: a row answers it (a name that
  // is no account is counted by its address or caster alone). `by_address`:
  // false for a request of the casters' gateway, whose address carries all
  // its clients, so it is not counted by address and is no account's own.
  // An allowed check of a slowed account is the one its wait let through:
  // the others wait until it has failed or passed.
  Verdict Check(std::string_view account, bool known, std::string_view host, bool by_address);
  void Failed(std::string_view account, bool known, std::string_view host, bool by_address);
  // The right password: the account's streak ends, and the address (if
  // counted by address) becomes or stays the account's own.
  void Passed(std::string_view account, std::string_view host, bool by_address);

  // Entries held now (for tests of the bounds).
  size_t OwnerCount() const;
  size_t StreakCount() const;
  size_t PairCount() const;

 private:
  struct Owner {
    std::string account;
    std::string address;  // as counted
    Time passed;
    std::vector<Time> failures;  // within the window, oldest first
    Time reported;
  };
  using OwnerList = std::list<Owner>;
  // The streak table's order of forgetting: the fewest failures first, the
  // oldest among them first.
  using StreakOrder = std::pair<int64_t, uint64_t>;
  struct Streak {
    int64_t failures = 0;
    Time last;
    Time wait_ends;  // past the ceiling: no check before it
    // The failures in a row when a refusal was last reported (or the wait
    // let a check through): a failure makes a new wait, to be reported.
    int64_t reported_failures = 0;
    StreakOrder order;
  };
  using StreakMap = std::unordered_map<std::string, Streak>;

  // The address's entry for the account while it is the account's own.
  Owner* FindOwnerLocked(const std::string& account, const std::string& address, const Time& now);
  void DropOwnerLocked(OwnerList::iterator it);
  Verdict CheckStreakLocked(const std::string& account, const Time& now);
  void CountStreakLocked(const std::string& account, const Time& now);
  void EraseStreakLocked(StreakMap::iterator it);
  void PruneStreaksLocked(const Time& now);
  // The wait after the failure that makes `failures` in a row.
  Duration WaitAfter(int64_t failures) const;

  const Bounds bounds_;
  const Clock clock_;
  AttemptLimit addresses_;
  AttemptLimit casters_;  // unknown names per caster address
  AttemptLimit pairs_;    // pairs of an account and an address not its own
  mutable std::mutex mu_;
  OwnerList owners_;  // guarded by mu_: the oldest pass first
  // guarded by mu_: each account's entries of owners_
  std::unordered_map<std::string, std::vector<OwnerList::iterator>> owners_of_;
  StreakMap streaks_;  // guarded by mu_: each account's failures in a row
  // guarded by mu_: the key of each entry of streaks_, in its order of forgetting
  std::map<StreakOrder, const std::string*> streak_order_;
  uint64_t streak_stamps_ = 0;  // guarded by mu_
  Time streaks_pruned_;         // guarded by mu_
  Time full_reported_;          // guarded by mu_
};

}  // namespace gnss
