#include "web/sys_user.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "data/dao_helper.h"
#include "data/data_source.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/sync_map.h"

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

}  // namespace

void ConfigUserCacheClock(Clock clock) {
  CacheClock().store(clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr);
}

Error qryUserByID(std::string_view id, SysUserRec& rec) {
  auto [conn, err] = GetDBConn(std::string(kUserDataSource));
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
    std::fputs(Sprintf("加载用户信息: id[%s] name[%s] time[%s]\n", rec.FID, rec.FName, Time::Now().String()).c_str(),
               stdout);
  }
  (void)conn->Close();  // a read: closing has nothing left to lose
  return Error::None();
}

SysUserPtr CheckGetUser(std::string_view id) {
  auto [slot, found] = sysUserCache().LoadOrStoreFunc(id, [id] {
    auto made = std::make_shared<UserSlot>();
    auto rec = std::make_shared<SysUserRec>();
    rec->lastReloadT = CacheNow();
    if (Error err = qryUserByID(id, *rec)) AppLogger().WarnTypef("DB", "加载用户信息出现异常:%s", err.message());
    made->rec = std::move(rec);
    return made;
  });
  if (!found) return slot->rec;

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
    fresh = std::make_shared<SysUserRec>();
    fresh->lastReloadT = now;
  }
  if (Error err = qryUserByID(id, *fresh)) {
    AppLogger().WarnTypef("DB", "更新用户信息出现异常, 使用缓存用户信息:%s", err.message());
    std::lock_guard lock(slot->mu);
    return slot->rec;
  }
  std::lock_guard lock(slot->mu);
  slot->rec = fresh;
  return fresh;
}

Error CheckUserPass(std::string_view id, std::string_view pass) {
  SysUserPtr user = CheckGetUser(id);
  if (user->FID.empty()) return Error(Sprintf("用户[%s]不存在", id));
  // An empty stored password is no password: it never matches.
  if (user->Pass.empty() || user->Pass != pass) return Error(Sprintf("用户[%s]密码不匹配", id));
  return Error::None();
}

Result<std::string> check_user_key(std::string_view key) {
  DAOHelper dao{std::string(kUserDataSource)};
  dao.MaxPackageRowCount = 3000;
  if (Error err = dao.PrepareDBConn()) {
    AppLogger().Warn("DB", "重载数据库配置时出现了异常：%s", err.message());
    return Fail<std::string>("database connect fail");
  }
  const AnyValue args[] = {AnyValue(key)};
  auto [row, err] = dao.GetFirstRow("select fuser from users_key where fkey=? AND fendtime > NOW()", args);
  (void)dao.Close();  // a read: closing has nothing left to lose
  if (err) {
    AppLogger().Warn("DB", "key表查询异常：%s", err.message());
    return Fail<std::string>("key表查询异常!");
  }
  if (row && !row->empty()) return Ok((*row)[0].AsString());
  AppLogger().Warn(kErrKeyNotFound);
  return Fail<std::string>(std::string(kErrKeyNotFound));
}

}  // namespace gnss
