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
      addresses_(bounds.per_address, bounds.window, clock_, bounds.max_keys, FullTable::kRefuse),
      pairs_(bounds.per_pair, bounds.window, clock_, bounds.max_keys, FullTable::kRefuse) {}

PasswordGuard::Verdict PasswordGuard::CheckAddress(std::string_view host) {
  bool report = false;
  if (addresses_.Check(CountedAddressOf(host), &report) == AttemptLimit::Verdict::kPast) {
    return {Refusal::kAddress, report};
  }
  return {};
}

PasswordGuard::Verdict PasswordGuard::CheckAddressAlone(std::string_view host) {
  bool report = false;
  switch (addresses_.Check(CountedAddressOf(host), &report)) {
    case AttemptLimit::Verdict::kPast:
      return {Refusal::kAddress, report};
    case AttemptLimit::Verdict::kFull:
      return {Refusal::kFull, false};
    case AttemptLimit::Verdict::kAllowed:
      break;
  }
  return {};
}

PasswordGuard::Verdict PasswordGuard::Check(std::string_view account, bool known, std::string_view host,
                                            bool by_address) {
  const std::string address = CountedAddressOf(host);
  const std::string name = NameKeyOf(account);
  const Time now = ClockNow(clock_);
  bool report = false;
  auto by_addr = AttemptLimit::Verdict::kAllowed;
  if (by_address) {
    by_addr = addresses_.Check(address, &report);
    if (by_addr == AttemptLimit::Verdict::kPast) return {Refusal::kAddress, report};
  }
  if (known) {
    // The account's own address: its own count alone, full tables and the
    // ceiling notwithstanding.
    std::lock_guard lock(mu_);
    if (Owner* owner = FindOwnerLocked(name, address, now)) {
      DropOldFailures(owner->failures, now, bounds_.window);
      if (static_cast<int64_t>(owner->failures.size()) < bounds_.per_pair) return {};
      report = owner->reported.IsZero() || now.Sub(owner->reported) >= bounds_.window;
      if (report) owner->reported = now;
      return {Refusal::kPair, report};
    }
  }
  if (by_addr == AttemptLimit::Verdict::kFull) return {Refusal::kFull, false};
  switch (pairs_.Check(name, address, &report)) {
    case AttemptLimit::Verdict::kPast:
      return {Refusal::kPair, report};
    case AttemptLimit::Verdict::kFull:
      return {Refusal::kFull, false};
    case AttemptLimit::Verdict::kAllowed:
      break;
  }
  if (!known) return {};
  std::lock_guard lock(mu_);
  PruneStreaksLocked(now);
  auto it = streaks_.find(name);
  if (it == streaks_.end()) {
    if (streaks_.size() < bounds_.max_keys) return {};
    if (full_reported_.IsZero() || now.Sub(full_reported_) >= bounds_.window) {
      full_reported_ = now;
      AppLogger().Warnf("账号失败计数表已满(%d个), 无法计数的尝试暂被拒绝", static_cast<int64_t>(streaks_.size()));
    }
    return {Refusal::kFull, false};
  }
  Streak& streak = it->second;
  if (now.Sub(streak.last) >= bounds_.account_window) {
    streaks_.erase(it);
    return {};
  }
  if (streak.failures < bounds_.per_account) return {};
  report = streak.reported.IsZero() || now.Sub(streak.reported) >= bounds_.account_window;
  if (report) streak.reported = now;
  return {Refusal::kAccount, report};
}

void PasswordGuard::Failed(std::string_view account, bool known, std::string_view host, bool by_address) {
  const std::string address = CountedAddressOf(host);
  const std::string name = NameKeyOf(account);
  const Time now = ClockNow(clock_);
  if (by_address) addresses_.Failed(address);
  bool counted_as_own = false;
  if (known) {
    std::lock_guard lock(mu_);
    if (Owner* owner = FindOwnerLocked(name, address, now)) {
      DropOldFailures(owner->failures, now, bounds_.window);
      owner->failures.push_back(now);
      if (static_cast<int64_t>(owner->failures.size()) > bounds_.per_pair)
        owner->failures.erase(owner->failures.begin());
      counted_as_own = true;
    }
    PruneStreaksLocked(now);
    auto it = streaks_.find(name);
    if (it != streaks_.end() && now.Sub(it->second.last) >= bounds_.account_window) it->second = Streak{};
    if (it == streaks_.end() && streaks_.size() < bounds_.max_keys) it = streaks_.emplace(name, Streak{}).first;
    // No room: Check refuses every address but the account's own.
    if (it != streaks_.end()) {
      ++it->second.failures;
      it->second.last = now;
    }
  }
  if (!counted_as_own) pairs_.Failed(name, address);
}

void PasswordGuard::AddressFailed(std::string_view host) {
  addresses_.Failed(CountedAddressOf(host));
}

void PasswordGuard::Passed(std::string_view account, std::string_view host) {
  const std::string address = CountedAddressOf(host);
  const std::string name = NameKeyOf(account);
  const Time now = ClockNow(clock_);
  std::lock_guard lock(mu_);
  streaks_.erase(name);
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
  std::erase_if(streaks_, [&](const auto& entry) { return now.Sub(entry.second.last) >= bounds_.account_window; });
}

size_t PasswordGuard::OwnerCount() const {
  std::lock_guard lock(mu_);
  return owners_.size();
}

size_t PasswordGuard::StreakCount() const {
  std::lock_guard lock(mu_);
  return streaks_.size();
}

}  // namespace gnss
