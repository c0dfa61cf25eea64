#include "web/sys_user.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/dao_helper.h"
#include "data/data_source.h"
#include "data/kept_conns.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/plain_log.h"
#include "foundation/sync_map.h"
#include "web/replies.h"

namespace gnss {
namespace {

// One cache entry; the record it points at is replaced whole, never edited.
struct UserSlot {
  std::mutex mu;
  SysUserPtr rec;  // guarded by mu
};

GSyncMapGroup<std::shared_ptr<UserSlot>>& sysUserCache() {
  static NoDestructor<GSyncMapGroup<std::shared_ptr<UserSlot>>> cache;
  return *cache;
}

constexpr Duration kMaxAge = kSecond * 10;

bool Stale(const Time& last, const Time& now) {
  if (last.IsZero()) return true;
  return now.Sub(last) > kMaxAge;
}

// Empty unless a test set a clock.
std::atomic<std::shared_ptr<const Clock>>& CacheClock() {
  static NoDestructor<std::atomic<std::shared_ptr<const Clock>>> clock;
  return *clock;
}

Time CacheNow() {
  std::shared_ptr<const Clock> clock = CacheClock().load();
  return clock ? ClockNow(*clock) : Time::Now();
}

std::atomic<int64_t> g_lookups{0};

// Ids that have no row, each with the empty record it was answered with.
// Anyone can name ids at the logins, so they are few and kept briefly: past
// the bound the aged ones go first, then any.
class UnknownUsers {
 public:
  // The remembered record while it is younger than the cache age.
  SysUserPtr Fresh(std::string_view id, const Time& now) {
    std::lock_guard lock(mu_);
    auto it = ids_.find(std::string(id));
    if (it == ids_.end()) return nullptr;
    if (!Stale(it->second->lastReloadT, now)) return it->second;
    ids_.erase(it);
    return nullptr;
  }
  void Put(std::string_view id, SysUserPtr rec, const Time& now) {
    std::lock_guard lock(mu_);
    if (ids_.size() >= kUnknownUsersKept && ids_.find(std::string(id)) == ids_.end()) {
      std::erase_if(ids_, [&](const auto& e) { return Stale(e.second->lastReloadT, now); });
      if (ids_.size() >= kUnknownUsersKept) ids_.erase(ids_.begin());
    }
    ids_.insert_or_assign(std::string(id), std::move(rec));
  }
  void Remove(std::string_view id) {
    std::lock_guard lock(mu_);
    ids_.erase(std::string(id));
  }
  int64_t Size() {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(ids_.size());
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, SysUserPtr> ids_;  // guarded by mu_
};

UnknownUsers& unknownUsers() {
  static NoDestructor<UnknownUsers> ids;
  return *ids;
}

std::shared_ptr<SysUserRec> EmptyUser(const Time& now) {
  auto rec = std::make_shared<SysUserRec>();
  rec->lastReloadT = now;
  return rec;
}

// An id without an entry: remembered as unknown, or looked up; a row makes
// the entry (of two threads loading one user, one record wins).
SysUserPtr LoadUser(std::string_view id) {
  const Time now = CacheNow();
  if (SysUserPtr unknown = unknownUsers().Fresh(id, now)) return unknown;
  std::shared_ptr<SysUserRec> rec = EmptyUser(now);
  if (Error err = qryUserByID(id, *rec)) AppLogger().WarnTypef("DB", "加载用户信息出现异常:%s", err.message());
  if (rec->FID.empty()) {
    unknownUsers().Put(id, rec, now);
    return rec;
  }
  auto made = std::make_shared<UserSlot>();
  made->rec = rec;
  auto [slot, found] = sysUserCache().LoadOrStoreFunc(id, [&made] { return made; });
  unknownUsers().Remove(id);
  if (!found) return rec;
  std::lock_guard lock(slot->mu);
  return slot->rec;
}

// Whether the UTF-8 text has at most `most` characters, as a column of that
// many characters counts them.
bool FitsChars(std::string_view text, size_t most) {
  // A character takes at most four bytes; counted only when that could fit.
  if (text.size() > most * 4) return false;
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return chars <= most;
}

}  // namespace

bool FitsUserId(std::string_view id) {
  return FitsChars(id, kUserIdMaxChars);
}

UserCacheCounts UserCacheSizes() {
  return {sysUserCache().Count(), unknownUsers().Size(), g_lookups.load()};
}

void ConfigUserCacheClock(Clock clock) {
  CacheClock().store(clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr);
}

Error qryUserByID(std::string_view id, SysUserRec& rec) {
  g_lookups.fetch_add(1);
  auto [conn, err] = GetDBConn(std::string(kHostSource));
  if (err) return err;
  auto [row, qerr] = conn->GetFirstRow("select FID,FPass,FLevel from sys_users where FID=?", {AnyValue(id)});
  if (qerr) {
    (void)conn->Close();  // a read: closing has nothing left to lose
    return qerr;
  }
  if (row && row->size() >= 3) {
    rec.FID = (*row)[0].AsString();
    rec.Pass = (*row)[1].AsString();
    rec.OrgID = (*row)[2].AsString();
    PrintStdoutLine(Sprintf("加载用户信息: id[%s] name[%s] time[%s]", rec.FID, rec.FName, Time::Now().String()));
  }
  (void)conn->Close();  // a read: closing has nothing left to lose
  return Error::None();
}

SysUserPtr CheckGetUser(std::string_view id) {
  // No row can hold it: answered without a lookup and kept nowhere.
  if (!FitsUserId(id)) return EmptyUser(CacheNow());
  auto [slot, found] = sysUserCache().Get(id);
  if (!found) return LoadUser(id);

  SysUserPtr current;
  std::shared_ptr<SysUserRec> fresh;
  {
    std::lock_guard lock(slot->mu);
    current = slot->rec;
    Time now = CacheNow();
    if (!Stale(current->lastReloadT, now)) return current;
    // Mark the entry reloaded before the query, so other requests keep using
    // it meanwhile instead of querying too.
    auto marked = std::make_shared<SysUserRec>(*current);
    marked->lastReloadT = now;
    slot->rec = marked;
    // Loaded from nothing: a user whose row is gone becomes one never seen
    // (empty FID), so its tokens and keys stop working.
    fresh = EmptyUser(now);
  }
  if (Error err = qryUserByID(id, *fresh)) {
    AppLogger().WarnTypef("DB", "更新用户信息出现异常, 使用缓存用户信息:%s", err.message());
    std::lock_guard lock(slot->mu);
    return slot->rec;
  }
  if (fresh->FID.empty()) {
    // The row is gone: the id leaves the cache for the short list of ids
    // without a row.
    sysUserCache().Remove(id);
    unknownUsers().Put(id, fresh, fresh->lastReloadT);
    return fresh;
  }
  std::lock_guard lock(slot->mu);
  slot->rec = fresh;
  return fresh;
}

Error CheckUserPass(std::string_view id, std::string_view pass) {
  return CheckUserPass(*CheckGetUser(id), id, pass);
}

Error CheckUserPass(const SysUserRec& user, std::string_view id, std::string_view pass) {
  if (user.FID.empty()) return Error(Sprintf(kFmtNoSuchUser, id));
  // An empty stored password is no password: it never matches.
  if (user.Pass.empty() || user.Pass != pass) return Error(Sprintf("用户[%s]密码不匹配", id));
  return Error::None();
}

namespace {

// Keys that are not found are counted and written at most once a second:
// a caller trying keys would otherwise write one record per guess.
class KeyMissLog {
 public:
  void Note() {
    count_.fetch_add(1);
    auto now = std::chrono::steady_clock::now();
    int64_t n = 0;
    {
      std::unique_lock lock(mu_, std::try_to_lock);
      if (!lock.owns_lock()) return;  // another miss is writing the record
      if (logged_ && now - last_ < std::chrono::seconds(1)) return;
      logged_ = true;
      last_ = now;
      n = count_.exchange(0);
    }
    AppLogger().Warnf("%s(%d次)", std::string(kErrKeyNotFound), n);
  }

 private:
  std::atomic<int64_t> count_{0};  // misses since the last record
  std::mutex mu_;
  bool logged_ = false;                         // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

KeyMissLog& KeyMisses() {
  static NoDestructor<KeyMissLog> log;
  return *log;
}

}  // namespace

ApiKeyOwner FindApiKeyOwner(std::string_view key) {
  ApiKeyOwner out;
  // A text longer than users_key.fkey holds is no key: it costs no lookup,
  // whatever its size (a "token" may be a whole body's worth).
  if (!FitsChars(key, kApiKeyMaxChars)) {
    KeyMisses().Note();
    out.found = ApiKeyOwner::kUnknown;
    return out;
  }
  const AnyValue args[] = {AnyValue(key), AnyValue(key)};
  // Every text that is no session token is looked up here: on kept
  // connections, so that guesses make the process dial nothing. The
  // collation finds the row on the index, and would take the key in another
  // letter case or with trailing blanks too; the bytes decide.
  KeptRead found = FirstRowOnKeptConn(
      std::string(kHostSource),
      "select fuser from users_key where fkey=? AND CAST(fkey AS BINARY)=CAST(? AS BINARY) AND fendtime > NOW()", args);
  if (found.open_err) {
    LogDatabaseFailure(found.open_err);
    out.found = ApiKeyOwner::kNoConnection;
    out.err = found.open_err;
    return out;
  }
  if (found.err) {
    AppLogger().WarnTypef("DB", "key表查询异常：%s", found.err.message());
    out.found = ApiKeyOwner::kQueryFailed;
    out.err = found.err;
    return out;
  }
  if (found.row && !found.row->empty() && !(*found.row)[0].value.IsNone()) {
    out.found = ApiKeyOwner::kOwner;
    out.user = (*found.row)[0].AsString();
    return out;
  }
  KeyMisses().Note();
  out.found = ApiKeyOwner::kUnknown;
  return out;
}

Result<std::string> check_user_key(std::string_view key, bool* unknown) {
  ApiKeyOwner owner = FindApiKeyOwner(key);
  if (unknown != nullptr) *unknown = owner.found == ApiKeyOwner::kUnknown;
  switch (owner.found) {
    case ApiKeyOwner::kOwner:
      return Ok(std::move(owner.user));
    case ApiKeyOwner::kNoConnection:
      return Fail<std::string>("database connect fail");
    case ApiKeyOwner::kQueryFailed:
      return Fail<std::string>(std::string(kMsgKeyQueryFailed));
    case ApiKeyOwner::kUnknown:
      break;
  }
  return Fail<std::string>(std::string(kErrKeyNotFound));
}

KeyGuard& ApiKeyGuard() {
  static NoDestructor<KeyGuard> guard("API key");
  return *guard;
}

}  // namespace gnss
