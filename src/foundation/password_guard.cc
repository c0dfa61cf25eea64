#include "foundation/password_guard.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "foundation/logger.h"

namespace gnss {
namespace {

// The streaks are swept for accounts gone quiet at most once a second, and
// only once there are this many.
constexpr size_t kStreaksSweptAbove = 1024;

// A name counts by its first bytes, as AttemptLimit counts it: a peer's
// longer names make no entry bigger.
std::string NameKeyOf(std::string_view name) {
  return std::string(name.substr(0, AttemptLimit::kKeyBytes));
}

void DropOldFailures(std::vector<Time>& failures, const Time& now, Duration window) {
  auto young = std::find_if(failures.begin(), failures.end(), [&](const Time& t) { return now.Sub(t) < window; });
  failures.erase(failures.begin(), young);
}

}  // namespace

PasswordGuard::PasswordGuard(const Bounds& bounds, Clock clock)
    : bounds_(bounds),
      clock_(std::move(clock)),
      // The addresses' and the casters' tables refuse a new key when full,
      // but only to names that no row answers (Check): an account is still
      // held by its pair and its streak.
      addresses_(bounds.per_address, bounds.window, clock_, bounds.max_keys, FullTable::kRefuse),
      casters_(bounds.per_caster, bounds.window, clock_, bounds.max_keys, FullTable::kRefuse),
      // Only accounts' pairs: a pair that finds no room is still held by the
      // account's streak.
      pairs_(bounds.per_pair, bounds.window, clock_, bounds.max_keys, FullTable::kLetThrough) {}

PasswordGuard::Verdict PasswordGuard::CheckAddress(std::string_view host) {
  bool report = false;
  if (addresses_.Check(CountedAddressOf(host), &report) == AttemptLimit::Verdict::kPast) {
    return {Refusal::kAddress, report};
  }
  return {};
}

PasswordGuard::Verdict PasswordGuard::Check(std::string_view account, bool known, std::string_view host,
                                            bool by_address) {
  const std::string address = CountedAddressOf(host);
  bool report = false;
  if (by_address) {
    switch (addresses_.Check(address, &report)) {
      case AttemptLimit::Verdict::kPast:
        return {Refusal::kAddress, report};
      case AttemptLimit::Verdict::kFull:
        if (!known) return {Refusal::kFull, false};
        break;  // uncounted by address, still by pair and streak
      case AttemptLimit::Verdict::kAllowed:
        break;
    }
  }
  if (!known) {
    if (by_address) return {};
    switch (casters_.Check(address, &report)) {
      case AttemptLimit::Verdict::kPast:
        return {Refusal::kUnknownNames, report};
      case AttemptLimit::Verdict::kFull:
        return {Refusal::kFull, false};
      case AttemptLimit::Verdict::kAllowed:
        break;
    }
    return {};
  }
  const std::string name = NameKeyOf(account);
  const Time now = ClockNow(clock_);
  if (by_address) {
    // The account's own address: its own count alone, the streak
    // notwithstanding.
    std::lock_guard lock(mu_);
    if (Owner* owner = FindOwnerLocked(name, address, now)) {
      DropOldFailures(owner->failures, now, bounds_.window);
      if (static_cast<int64_t>(owner->failures.size()) < bounds_.per_pair) return {};
      report = owner->reported.IsZero() || now.Sub(owner->reported) >= bounds_.window;
      if (report) owner->reported = now;
      return {Refusal::kPair, report};
    }
  }
  if (pairs_.Check(name, address, &report) == AttemptLimit::Verdict::kPast) return {Refusal::kPair, report};
  std::lock_guard lock(mu_);
  return CheckStreakLocked(name, now);
}

PasswordGuard::Verdict PasswordGuard::CheckStreakLocked(const std::string& account, const Time& now) {
  auto it = streaks_.find(account);
  if (it == streaks_.end()) return {};
  Streak& streak = it->second;
  if (now.Sub(streak.last) >= bounds_.account_window) {
    EraseStreakLocked(it);
    return {};
  }
  if (streak.failures < bounds_.per_account) return {};
  const Duration wait = WaitAfter(streak.failures);
  if (now.Before(streak.wait_ends)) {
    Verdict verdict{Refusal::kAccount};
    verdict.failures = streak.failures;
    verdict.wait = wait;
    verdict.report = streak.reported_failures != streak.failures;
    streak.reported_failures = streak.failures;
    return verdict;
  }
  // The wait is over and this check is made: the others wait for its answer
  // (a failure makes the next wait, a pass ends the streak), so checks at
  // once get no more tries than one. Refusals meanwhile are of no new wait.
  streak.wait_ends = now.Add(wait);
  streak.reported_failures = streak.failures;
  return {};
}

void PasswordGuard::Failed(std::string_view account, bool known, std::string_view host, bool by_address) {
  const std::string address = CountedAddressOf(host);
  if (by_address) addresses_.Failed(address);
  if (!known) {
    if (!by_address) casters_.Failed(address);
    return;
  }
  const std::string name = NameKeyOf(account);
  const Time now = ClockNow(clock_);
  bool counted_as_own = false;
  {
    std::lock_guard lock(mu_);
    if (by_address) {
      if (Owner* owner = FindOwnerLocked(name, address, now)) {
        DropOldFailures(owner->failures, now, bounds_.window);
        owner->failures.push_back(now);
        if (static_cast<int64_t>(owner->failures.size()) > bounds_.per_pair)
          owner->failures.erase(owner->failures.begin());
        counted_as_own = true;
      }
    }
    CountStreakLocked(name, now);
  }
  if (!counted_as_own) pairs_.Failed(name, address);
}

void PasswordGuard::CountStreakLocked(const std::string& account, const Time& now) {
  auto it = streaks_.find(account);
  if (it != streaks_.end() && now.Sub(it->second.last) >= bounds_.account_window) {
    EraseStreakLocked(it);
    it = streaks_.end();
  }
  if (it == streaks_.end()) {
    PruneStreaksLocked(now);
    if (streaks_.size() >= std::max<size_t>(bounds_.max_keys, 1)) {
      // Room for the account: the streak least on its way to the ceiling
      // goes, so a peer that fills the table with accounts it fails once
      // each forgets only those, never a streak that has gone further.
      auto first = streak_order_.begin();
      if (full_reported_.IsZero() || now.Sub(full_reported_) >= bounds_.window) {
        full_reported_ = now;
        AppLogger().Warnf("账号失败计数表已满(%d个), 连续失败最少的账号(%d次)让出位置",
                          static_cast<int64_t>(streaks_.size()), first->first.first);
      }
      EraseStreakLocked(streaks_.find(*first->second));
    }
    it = streaks_.emplace(account, Streak{}).first;
  } else {
    streak_order_.erase(it->second.order);
  }
  Streak& streak = it->second;
  ++streak.failures;
  streak.last = now;
  streak.order = {streak.failures, ++streak_stamps_};
  streak_order_.emplace(streak.order, &it->first);
  if (streak.failures >= bounds_.per_account) streak.wait_ends = now.Add(WaitAfter(streak.failures));
}

Duration PasswordGuard::WaitAfter(int64_t failures) const {
  Duration wait = bounds_.first_wait;
  for (int64_t past = failures - bounds_.per_account; past > 0 && wait > Duration(0) && wait < bounds_.longest_wait;
       --past) {
    wait *= 2;
  }
  return std::min(wait, bounds_.longest_wait);
}

void PasswordGuard::EraseStreakLocked(StreakMap::iterator it) {
  streak_order_.erase(it->second.order);
  streaks_.erase(it);
}

void PasswordGuard::Passed(std::string_view account, std::string_view host, bool by_address) {
  const std::string address = CountedAddressOf(host);
  const std::string name = NameKeyOf(account);
  const Time now = ClockNow(clock_);
  std::lock_guard lock(mu_);
  if (auto it = streaks_.find(name); it != streaks_.end()) EraseStreakLocked(it);
  // A caster's address passes the checks of every receiver it relays: it
  // says nothing of who tries next.
  if (!by_address) return;
  while (!owners_.empty() && now.Sub(owners_.front().passed) >= bounds_.owner_memory) DropOwnerLocked(owners_.begin());
  if (auto mine = owners_of_.find(name); mine != owners_of_.end()) {
    for (OwnerList::iterator it : mine->second) {
      if (it->address != address) continue;
      it->passed = now;
      owners_.splice(owners_.end(), owners_, it);
      return;
    }
    if (mine->second.size() >= bounds_.owners_per_account) {
      DropOwnerLocked(
          *std::min_element(mine->second.begin(), mine->second.end(),
                            [](OwnerList::iterator a, OwnerList::iterator b) { return a->passed.Before(b->passed); }));
    }
  }
  if (bounds_.owners == 0 || bounds_.owners_per_account == 0) return;
  if (owners_.size() >= bounds_.owners) DropOwnerLocked(owners_.begin());
  owners_.push_back(Owner{name, address, now, {}, {}});
  owners_of_[name].push_back(std::prev(owners_.end()));
}

PasswordGuard::Owner* PasswordGuard::FindOwnerLocked(const std::string& account, const std::string& address,
                                                     const Time& now) {
  auto mine = owners_of_.find(account);
  if (mine == owners_of_.end()) return nullptr;
  for (OwnerList::iterator it : mine->second) {
    if (it->address != address) continue;
    if (now.Sub(it->passed) >= bounds_.owner_memory) {
      DropOwnerLocked(it);
      return nullptr;
    }
    return &*it;
  }
  return nullptr;
}

void PasswordGuard::DropOwnerLocked(OwnerList::iterator it) {
  if (auto mine = owners_of_.find(it->account); mine != owners_of_.end()) {
    std::erase(mine->second, it);
    if (mine->second.empty()) owners_of_.erase(mine);
  }
  owners_.erase(it);
}

void PasswordGuard::PruneStreaksLocked(const Time& now) {
  if (streaks_.size() < std::min(kStreaksSweptAbove, bounds_.max_keys) ||
      (!streaks_pruned_.IsZero() && now.Sub(streaks_pruned_) < kSecond)) {
    return;
  }
  streaks_pruned_ = now;
  for (auto it = streaks_.begin(); it != streaks_.end();) {
    auto next = std::next(it);
    if (now.Sub(it->second.last) >= bounds_.account_window) EraseStreakLocked(it);
    it = next;
  }
}

size_t PasswordGuard::OwnerCount() const {
  std::lock_guard lock(mu_);
  return owners_.size();
}

size_t PasswordGuard::StreakCount() const {
  std::lock_guard lock(mu_);
  return streaks_.size();
}

size_t PasswordGuard::PairCount() const {
  return pairs_.KeyCount();
}

}  // namespace gnss
