/*
 * Counts failures per key in a locked table and decides from them whether a key may try again. A
 * caller asks first (Allowed or Check) and reports a wrong attempt afterwards with Failed; asking
 * alone adds no failure and no key. The public overloads only build the table key, and CheckKey
 * and FailedKey do the work under the lock, dropping expired failures before they count. KeyGuard
 * feeds this table with addresses that CountedAddressOf has brought to one form, so that one
 * client is not counted under many spellings.
 */
#include "foundation/attempt_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "foundation/logger.h"
#include "foundation/text_tools.h"

namespace gnss {
namespace {

// The table is swept for keys gone quiet at most once a second, and only
// once it holds this many keys.
constexpr size_t kSweepAbove = 1024;

std::string KeyOf(std::string_view key) {
  return std::string(key.substr(0, AttemptLimit::kKeyBytes));
}

// The address first: no address holds the line feed that joins the two, so
// no other pair makes the same key.
std::string PairKeyOf(std::string_view name, std::string_view host) {
  // Each part is cut on its own, so a long address cannot push the name out; a pair key has at
  // most 64 + 1 + 64 = 129 bytes.
  std::string key = KeyOf(host);
  key += '\n';
  key += name.substr(0, AttemptLimit::kKeyBytes);
  return key;
}

}  // namespace

// Limits below 1 are raised to 1: a table for 0 keys would be full from the start.
AttemptLimit::AttemptLimit(int64_t most, Duration window, Clock clock, size_t max_keys, FullTable full)
    : most_(most < 1 ? 1 : most),
      window_(window),
      clock_(std::move(clock)),
      max_keys_(max_keys < 1 ? 1 : max_keys),
      full_(full) {}

// Failures stand oldest first, so the loop can stop at the first one still inside the window. One
// exactly a window old is dropped.
void AttemptLimit::DropOld(Entry& e, const Time& now) const {
  while (!e.failures.empty() && now.Sub(e.failures.front()) >= window_) e.failures.pop_front();
}

// Needs mu_ held. It may erase entries, so no iterator into keys_ may be kept across a call. A
// table with a small max_keys_ starts sweeping when it is full, not at kSweepAbove.
void AttemptLimit::PruneLocked(const Time& now) {
  if (keys_.size() < std::min(kSweepAbove, max_keys_) || (!pruned_.IsZero() && now.Sub(pruned_) < kSecond)) return;
  pruned_ = now;
  for (auto it = keys_.begin(); it != keys_.end();) {
    DropOld(it->second, now);
    // A recent report keeps an entry alive even without failures; dropping it would forget the
    // time and allow a second log line in the same window.
    bool quiet =
        it->second.failures.empty() && (it->second.reported.IsZero() || now.Sub(it->second.reported) >= window_);
    it = quiet ? keys_.erase(it) : std::next(it);
  }
}

// Needs mu_ held. Sweeps first, so a table is called full only if that left no room.
bool AttemptLimit::FullLocked(const Time& now) {
  PruneLocked(now);
  if (keys_.size() < max_keys_) return false;
  if (full_reported_.IsZero() || now.Sub(full_reported_) >= window_) {
    full_reported_ = now;
    if (full_ == FullTable::kRefuse) {
      AppLogger().Warnf("失败计数表已满(%d个), 无法计数的尝试暂被拒绝", static_cast<int64_t>(keys_.size()));
    } else {
      AppLogger().Warnf("失败计数表已满(%d个), 新的失败暂不计数", static_cast<int64_t>(keys_.size()));
    }
  }
  return true;
}

bool AttemptLimit::Allowed(std::string_view key, bool* report) {
  return CheckKey(KeyOf(key), report) == Verdict::kAllowed;
}

void AttemptLimit::Failed(std::string_view key) {
  FailedKey(KeyOf(key));
}

bool AttemptLimit::Allowed(std::string_view name, std::string_view host, bool* report) {
  return CheckKey(PairKeyOf(name, host), report) == Verdict::kAllowed;
}

AttemptLimit::Verdict AttemptLimit::Check(std::string_view key, bool* report) {
  return CheckKey(KeyOf(key), report);
}

AttemptLimit::Verdict AttemptLimit::Check(std::string_view name, std::string_view host, bool* report) {
  return CheckKey(PairKeyOf(name, host), report);
}

void AttemptLimit::Failed(std::string_view name, std::string_view host) {
  FailedKey(PairKeyOf(name, host));
}

// With most_ 3, a window of 60 s and failures at 0, 10 and 20 s, the key is refused until 60 s,
// when the first failure drops out and two remain.
AttemptLimit::Verdict AttemptLimit::CheckKey(const std::string& key, bool* report) {
  *report = false;
  Time now = ClockNow(clock_);
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    // A key this table could not count is refused rather than let guess
    // uncounted.
    return full_ == FullTable::kRefuse && FullLocked(now) ? Verdict::kFull : Verdict::kAllowed;
  }
  Entry& e = it->second;
  DropOld(e, now);
  if (static_cast<int64_t>(e.failures.size()) < most_) return Verdict::kAllowed;
  // The report time is kept per key, so further refusals within the window leave *report false.
  if (e.reported.IsZero() || now.Sub(e.reported) >= window_) {
    e.reported = now;
    *report = true;
  }
  return Verdict::kPast;
}

void AttemptLimit::FailedKey(std::string key) {
  Time now = ClockNow(clock_);
  std::lock_guard lock(mu_);
  // The sweep comes before the lookup because it could erase the entry that the iterator points
  // to.
  PruneLocked(now);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (FullLocked(now)) return;
    it = keys_.emplace(std::move(key), Entry{}).first;
  }
  Entry& e = it->second;
  DropOld(e, now);
  // The newest failure pushes out the oldest beyond most_. With a limit of 3, failures at 0, 10,
  // 20 and 30 s leave 10, 20 and 30, which moves the end of the refusal from 60 to 70 s.
  e.failures.push_back(now);
  while (static_cast<int64_t>(e.failures.size()) > most_) e.failures.pop_front();
}

KeyGuard::KeyGuard(std::string name, Clock clock, int64_t most)
    : name_(std::move(name)), failures_(most, kKeyFailureWindow, std::move(clock)) {}

bool KeyGuard::Allowed(std::string_view host) {
  bool report = false;
  const bool allowed = failures_.Allowed(CountedAddressOf(host), &report);
  if (report) AppLogger().Warnf("地址[%s]%s错误次数过多, 暂停校验", std::string(host), name_);
  return allowed;
}

void KeyGuard::Failed(std::string_view host) {
  failures_.Failed(CountedAddressOf(host));
}

// Cuts at the last colon, so "[2001:db8::1]:443" becomes "[2001:db8::1]" and then loses its
// brackets. A text without a colon is kept whole.
std::string ClientHostOf(std::string_view remote_addr) {
  std::string_view addr = remote_addr;
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos) addr = addr.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
  return std::string(addr);
}

std::string CountedAddressOf(std::string_view host) {
  // A zone index ("fe80::1%eth0") names our interface, not the peer.
  const std::string text(host.substr(0, host.find('%')));
  in6_addr addr{};
  // Plain IPv4 addresses and other texts do not parse as IPv6 and come back unchanged.
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::string(host);
  if (IN6_IS_ADDR_V4MAPPED(&addr)) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr.s6_addr[12], v4, sizeof v4) == nullptr) return std::string(host);
    return v4;
  }
  std::fill(std::begin(addr.s6_addr) + 8, std::end(addr.s6_addr), 0);
  char v6[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, v6, sizeof v6) == nullptr) return std::string(host);
  return std::string(v6) + "/64";
}

// "Admin  " becomes "admin"; leading blanks stay, and a name of blanks only becomes empty.
std::string FoldName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return LowerAscii(name);
}

// Includes quiet keys that no sweep has removed yet.
size_t AttemptLimit::KeyCount() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace gnss
