// What stands between a caller and a session token: the phone numbers that
// a mini-program login verified, each bound to the client address that
// verified it, and the counts of failed logins (password failures per user
// and client address, per client address and per user over all addresses;
// refused phone numbers per client address) and of the mini-program's code
// exchanges per client address, past which a caller is refused for a while.
// Thread-safe (a lock each).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/attempt_limit.h"
#include "foundation/clock.h"
#include "foundation/password_guard.h"
#include "foundation/time_value.h"

namespace gnss {

// Failed password logins allowed a minute per user and client address (so
// that one who knows a name cannot lock its user out from elsewhere), per
// client address (an address may carry many operators behind one gateway),
// and of names without a user per gateway address (the casters' gateway is
// not counted by address); failed password logins of a user in a row, past
// which it is slowed for addresses not its own (the ceiling of
// PasswordGuard: many addresses guessing one user); refused phone
// numbers and code exchanges a minute per client address: a mini-program
// asks once per login, so a client asking more is guessing or spending the
// exchanges that carry the AppSecret.
inline constexpr int64_t kPasswordFailuresPerName = 10;
inline constexpr int64_t kPasswordFailuresPerAddress = 100;
inline constexpr int64_t kPhoneRefusalsPerAddress = 20;
inline constexpr int64_t kExchangesPerAddress = 20;
inline constexpr Duration kLoginLimitWindow = kMinute;
inline constexpr std::string_view kMsgLoginTooManyFailures = "登录失败次数过多, 请稍后再试";

// Phone numbers that a mini-program login verified, each with the client
// address that verified it and the instant. An entry is good for one token,
// to that client only: taking it removes it, so one verified login never
// yields a second token, and no other caller can use it up.
class VerifiedPhones {
 public:
  void Record(const std::string& phone, const std::string& client, const Time& at);
  // True, and the entry gone, when `client` verified the phone less than
  // `grant` before now; an entry that is too old is dropped as well, one of
  // another client is left as it is.
  bool Take(const std::string& phone, const std::string& client, const Time& now, Duration grant);

 private:
  struct Grant {
    std::string client;
    Time at;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Grant> entries_;  // guarded by mu_
};

// The name under which the failures of a user name count: the user's own
// id (sys_users.FID) when a row answers the name, in whatever spelling the
// database took it; else the name folded (FoldName), since it has no id.
std::string CountedUserName(std::string_view name, std::string_view row_id);
// The user name folded as FoldName does.
std::string FoldUserName(std::string_view name);

// The counts of failed logins and of code exchanges, on one clock, keyed by
// client address as CountedAddressOf says. Each refusal is logged once per
// user and address, or address, and window; a slowed user once per wait.
class LoginLimits {
 public:
  // `max_keys`: the keys of each table of the password counts (a test's
  // small tables).
  explicit LoginLimits(const Clock& clock = nullptr, size_t max_keys = AttemptLimit::kMaxKeys);

  // Whether the client address may try a password login now; asked before
  // the name is looked up, so that an address past its limit costs no lookup.
  bool AddressAllowed(std::string_view host);
  // Whether the user, by its counted name (CountedUserName), may try a
  // password login from the client address now. `known`: a row answers the
  // name (a name without a row counts against its address, or the gateway,
  // only). `by_address` false: a request of the casters' gateway, whose
  // address carries all its customers, is not counted by address and is
  // no user's own.
  bool PasswordAllowed(std::string_view counted, bool known, std::string_view host, bool by_address);
  void PasswordFailed(std::string_view counted, bool known, std::string_view host, bool by_address);
  // The right password: the user's failures in a row end, and an address
  // counted by address is the user's own for a while.
  void PasswordPassed(std::string_view counted, std::string_view host, bool by_address);
  // Whether the client address may ask for a phone number's token now.
  bool PhoneAllowed(std::string_view host);
  void PhoneRefused(std::string_view host);
  // Whether the client address may have one more code exchange now; a true
  // answer counts it.
  bool TakeExchange(std::string_view host);

 private:
  PasswordGuard passwords_;
  AttemptLimit phone_addresses_;
  AttemptLimit exchanges_;
};

VerifiedPhones& verifiedPhones();
// The process's counts; a fresh set on another clock (an empty one is the
// real clock), and with smaller tables, for tests.
std::shared_ptr<LoginLimits> loginLimits();
void ConfigLoginLimits(const Clock& clock, size_t max_keys = AttemptLimit::kMaxKeys);

}  // namespace gnss
