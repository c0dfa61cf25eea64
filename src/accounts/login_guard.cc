/*
 * Keeps the limits that slow down or refuse logins, and the short-lived grants of verified phones.
 * Password and phone attempts have a check to call first and a separate call to report the
 * outcome; TakeExchange checks and counts in one call. A refusal is logged only when the limiter
 * underneath asks for a report. One process-wide LoginLimits is reached through loginLimits and
 * replaced whole by ConfigLoginLimits.
 */
#include "accounts/login_guard.h"

#include <atomic>
#include <utility>

#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/text_tools.h"

namespace gnss {

// One entry per phone: a later record replaces the earlier client and time, so only the newest
// client can take the grant.
void VerifiedPhones::Record(const std::string& phone, const std::string& client, const Time& at) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(phone, Grant{client, at});
}

bool VerifiedPhones::Take(const std::string& phone, const std::string& client, const Time& now, Duration grant) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(phone);
  if (it == entries_.end()) return false;
  // The end is exclusive: recorded at 12:00 with a grant of five minutes, it fails at 12:05. A
  // time before the record, as after a clock set back, is not fresh either.
  const bool fresh = now.Before(it->second.at.Add(grant)) && !now.Before(it->second.at);
  // Another client's call leaves a fresh grant in place, so it cannot use up the rightful client's
  // one; a stale entry is erased whoever asks.
  if (fresh && it->second.client != client) return false;
  entries_.erase(it);
  return fresh;
}

std::string FoldUserName(std::string_view name) {
  return FoldName(name);
}

// A name with a row counts under the row id, so different spellings of it share one count; without
// a row the folded name stands in.
std::string CountedUserName(std::string_view name, std::string_view row_id) {
  return row_id.empty() ? FoldName(name) : std::string(row_id);
}

namespace {

void LogAddressRefused(std::string_view host) {
  AppLogger().Warnf("vrslogin: 地址[%s]登录失败次数过多, 暂停登录", std::string(host));
}

}  // namespace

// max_keys goes to the password guard alone, while all three limits share one window.
LoginLimits::LoginLimits(const Clock& clock, size_t max_keys)
    : passwords_({.per_pair = kPasswordFailuresPerName,
                  .per_address = kPasswordFailuresPerAddress,
                  .per_caster = kPasswordFailuresPerAddress,
                  .window = kLoginLimitWindow,
                  .max_keys = max_keys},
                 clock),
      phone_addresses_(kPhoneRefusalsPerAddress, kLoginLimitWindow, clock),
      // A full table refuses: each exchange carries the AppSecret.
      exchanges_(kExchangesPerAddress, kLoginLimitWindow, clock, AttemptLimit::kMaxKeys, FullTable::kRefuse) {}

bool LoginLimits::AddressAllowed(std::string_view host) {
  PasswordGuard::Verdict verdict = passwords_.CheckAddress(host);
  if (verdict.report) LogAddressRefused(host);
  return verdict.allowed();
}

bool LoginLimits::PasswordAllowed(std::string_view counted, bool known, std::string_view host, bool by_address) {
  PasswordGuard::Verdict verdict = passwords_.Check(counted, known, host, by_address);
  // The report flag decides only about the log line: a refusal without it is returned silently.
  if (!verdict.report) return verdict.allowed();
  switch (verdict.refusal) {
    case PasswordGuard::Refusal::kAddress:
      LogAddressRefused(host);
      break;
    case PasswordGuard::Refusal::kUnknownNames:
      AppLogger().Warnf("vrslogin: 网关地址[%s]登录不存在的用户失败次数过多, 暂停不存在用户的登录", std::string(host));
      break;
    case PasswordGuard::Refusal::kPair:
      AppLogger().Warnf("vrslogin: 用户[%s]从地址[%s]登录失败次数过多, 暂停登录",
                        ShortenForLog(counted, AttemptLimit::kKeyBytes), std::string(host));
      break;
    case PasswordGuard::Refusal::kAccount:
      AppLogger().Warnf("vrslogin: 用户[%s]连续登录失败已达%d次, 放慢登录: 等待%d秒后再校验(地址[%s])",
                        ShortenForLog(counted, AttemptLimit::kKeyBytes), verdict.failures,
                        static_cast<int64_t>(verdict.wait / kSecond), std::string(host));
      break;
    case PasswordGuard::Refusal::kNone:
    case PasswordGuard::Refusal::kFull:
      break;
  }
  return verdict.allowed();
}

// Needs the same counted, host and by_address as the check before it, or the failure lands on
// another count.
void LoginLimits::PasswordFailed(std::string_view counted, bool known, std::string_view host, bool by_address) {
  passwords_.Failed(counted, known, host, by_address);
}

void LoginLimits::PasswordPassed(std::string_view counted, std::string_view host, bool by_address) {
  passwords_.Passed(counted, host, by_address);
}

bool LoginLimits::PhoneAllowed(std::string_view host) {
  bool report = false;
  const bool allowed = phone_addresses_.Allowed(CountedAddressOf(host), &report);
  if (report) AppLogger().Warnf("login: 地址[%s]请求未验证手机号过多, 暂停发放token", std::string(host));
  return allowed;
}

void LoginLimits::PhoneRefused(std::string_view host) {
  phone_addresses_.Failed(CountedAddressOf(host));
}

bool LoginLimits::TakeExchange(std::string_view host) {
  const std::string address = CountedAddressOf(host);
  bool report = false;
  if (!exchanges_.Allowed(address, &report)) {
    if (report) AppLogger().Warnf("loginSpecial: 地址[%s]登录请求过多, 暂停换取会话", std::string(host));
    return false;
  }
  // Counted before the outcome is known, so successful exchanges use up the limit as well.
  exchanges_.Failed(address);
  return true;
}

VerifiedPhones& verifiedPhones() {
  static NoDestructor<VerifiedPhones> phones;
  return *phones;
}

namespace {

std::atomic<std::shared_ptr<LoginLimits>>& Limits() {
  static NoDestructor<std::atomic<std::shared_ptr<LoginLimits>>> limits(std::make_shared<LoginLimits>());
  return *limits;
}

}  // namespace

std::shared_ptr<LoginLimits> loginLimits() {
  return Limits().load();
}

// The new object starts with no counts. Callers still holding the old pointer keep it alive, and
// what they report to it has no effect on checks made through the new one.
void ConfigLoginLimits(const Clock& clock, size_t max_keys) {
  Limits().store(std::make_shared<LoginLimits>(clock, max_keys));
}

}  // namespace gnss
