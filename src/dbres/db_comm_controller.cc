#include "dbres/db_comm_controller.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "data/app_config.h"
#include "data/data_source.h"
#include "data/sql_literal.h"
#include "dbres/db_res.h"
#include "dbres/db_res_query.h"
#include "dbres/db_res_update.h"
#include "foundation/attempt_limit.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/password_guard.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "web/replies.h"
#include "web/route_form.h"
#include "web/shard_name.h"
#include "web/token_gate.h"

namespace gnss {
namespace {

// Resources served without a token.
constexpr std::array<std::string_view, 5> kOpenResources = {"Region-Conf-list", "Belong-Subnet-conf", "vrs-FAntnam",
                                                            "ntripclt-auth", "gw-session-heart"};

// The column that names a row's owner, and the argument through which a
// resource's conditions take the caller as owner.
constexpr std::string_view kOwnerColumn = "FOwnerUserID";
constexpr std::string_view kOwnerArg = "fuserid";

// The open resource that answers a row only for the right NTRIP password.
constexpr std::string_view kNtripAuthRes = "ntripclt-auth";
// The row of the account a check names, in whatever spelling the database
// takes for it.
constexpr std::string_view kNtripAccountLookup = "SELECT FID FROM frontend_users WHERE FID=?";
// Failed passwords allowed in a minute per account and client address, and
// per client address. An address gets more: it may carry many receivers,
// and each failing account adds at most its own handful. The casters'
// gateway checks all its receivers' logins from one address, so its
// requests (those carrying the internal key) are not counted by address;
// their names without an account count per caster, as an address's would.
// Over all addresses an account has the ceiling of PasswordGuard, past
// which it is slowed; no caller's address is the account's own, since every
// caller is a caster relaying whoever logs in.
constexpr int64_t kAuthFailuresPerAccount = 10;
constexpr int64_t kAuthFailuresPerAddress = 100;
constexpr Duration kAuthWindow = kMinute;

// The system users, and the column that names each one's row.
constexpr std::string_view kSysUserRes = "find-user";
constexpr std::string_view kSysUserColumn = "FID";
// The NTRIP accounts.
constexpr std::string_view kNtripAccountRes = "diff_account_manage";

// What a caller below level "9" may write of a resource, in one place for
// every verb and road: an update of its own rows (the owner column pinned to
// it) that sets nothing but the columns named here, its key naming the row
// only (KeyColumnsOnlySelect). A write that would set anything else, and
// every addition, upsert (which may add) and deletion, is refused whole with
// the resource's refusal before any statement. The rule holds for the
// resource of its id and for any other resource of the file that writes its
// table, so a second definition of the same rows is no way around it. A
// resource without a row is written as its definition says.
struct CustomerWrites {
  std::string_view resid;
  std::string_view table;    // the table its "$update" writes
  std::string_view refusal;  // "msg" of the refusal
  std::span<const std::string_view> columns;
  std::string_view password;  // the column among them that holds a password: never set empty or blank
};

// Every other column of an NTRIP account decides what is paid for or how
// much service is given (state, validity, package label, online bound,
// services, fees, type, its creator), and the prices hold only where
// Recharge and the renewal write them: the customer keeps its password.
constexpr std::string_view kNtripAccountCustomerColumns[] = {"FPass"};

constexpr CustomerWrites kCustomerWrites[] = {
    // The operators and the customers alike: a write could raise any of them
    // to level "9" or set another's password.
    {kSysUserRes, "sys_users", kMsgSysUserWriteDenied, {}, ""},
    {kNtripAccountRes, "frontend_users", kMsgNtripAccountWriteDenied, kNtripAccountCustomerColumns, "FPass"},
};

// The members the application itself puts into a request body, which a flat
// body (no "data") carries beside its record: no columns.
constexpr std::array<std::string_view, 3> kControlMembers = {"__type", "__resid", "__datasource"};

// The request members that move a resource onto another data source or
// database.
constexpr std::array<std::string_view, 3> kPlacementKeys = {"__datasource", "datasourceid", "__dbname"};

}  // namespace

struct NtripAuthLimits {
  NtripAuthLimits(const Clock& clock, size_t max_keys)
      : guard({.per_pair = kAuthFailuresPerAccount,
               .per_address = kAuthFailuresPerAddress,
               .per_caster = kAuthFailuresPerAddress,
               .window = kAuthWindow,
               .owners = 0,
               .max_keys = max_keys},
              clock) {}
  PasswordGuard guard;
};

// One NTRIP password check on its way through the engine.
struct NtripAuthCheck {
  std::shared_ptr<NtripAuthLimits> limit;
  std::string account;  // as the request names it
  std::string host;
  bool by_address = true;
  std::string counted;  // the account's own FID, else the name folded
  bool known = false;   // a row answers the account
  bool refused = false;
};

namespace {

// The time of the last accepted request of a kind, one per caller: one
// caller's requests never hold another's back.
class RateGate {
 public:
  // True (and the time taken) when the interval has passed since the
  // caller's last accepted request; refusals leave the time as it was.
  bool Pass(const std::string& caller, Duration interval) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Callers are system users, a short list; entries past their interval
    // say nothing any more and go once the list grows.
    if (last_.size() > 1024) std::erase_if(last_, [&](const auto& e) { return now - e.second >= interval; });
    auto it = last_.find(caller);
    if (it != last_.end() && now - it->second < interval) return false;
    last_[caller] = now;
    return true;
  }

 private:
  std::mutex mu_;  // guards last_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};

RateGate& SiteMsgGate() {
  static NoDestructor<RateGate> gate;
  return *gate;
}
RateGate& BaselineOtherGate() {
  static NoDestructor<RateGate> gate;
  return *gate;
}
std::atomic<int64_t> g_rate_interval_ns{30LL * 1000 * 1000 * 1000};

struct InternalKeySetting {
  std::mutex mu;  // guards key
  std::optional<std::string> key;
};

InternalKeySetting& InternalKey() {
  static NoDestructor<InternalKeySetting> setting;
  return *setting;
}

std::atomic<std::shared_ptr<NtripAuthLimits>>& NtripAuthLimit() {
  static NoDestructor<std::atomic<std::shared_ptr<NtripAuthLimits>>> limit(
      std::make_shared<NtripAuthLimits>(Clock(), AttemptLimit::kMaxKeys));
  return *limit;
}

// The resource id of a path after the prefix: one leading "/" dropped, the
// text up to the next "/".
std::string_view ResourceIdOf(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

bool IsOpen(std::string_view resid) {
  for (std::string_view name : kOpenResources) {
    if (resid == name) return true;
  }
  return false;
}

// Sets an application text; the client's member of that name in "args" goes.
void SetParam(HttpRec& rec, DBCommRequest& req, const std::string& name, std::string text) {
  req.params[name] = std::move(text);
  if (rec.Req) {
    if (auto args = rec.Req->ValueByName("args")) args->RemoveKey(name);
  }
}

// "year-month-day hour:minute:second" with a four-digit year and two-digit
// fields: its year and month as written; anything else January of year 1.
std::pair<int, int> YearMonthOf(std::string_view text) {
  auto digits = [&](size_t at, size_t n, int* out) {
    if (at + n > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool ok = text.size() == 19 && digits(0, 4, &y) && text[4] == '-' && digits(5, 2, &mo) && text[7] == '-' &&
            digits(8, 2, &d) && text[10] == ' ' && digits(11, 2, &h) && text[13] == ':' && digits(14, 2, &mi) &&
            text[16] == ':' && digits(17, 2, &s);
  ok = ok && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59;
  if (!ok) return {1, 1};
  return {y, mo};
}

// " FOwnerUserID = '<FID>' AND ", or nothing for a level-"9" caller.
std::string OwnerFilter(const SysUserRec& caller) {
  if (caller.OrgID == "9") return "";
  return " FOwnerUserID = " + ToSQLVal(AnyValue(caller.FID)) + " AND ";
}

void LineFilter(HttpRec& rec, DBCommRequest& req) {
  if (rec.QryAsString("args.linesys").empty()) {
    rec.Req->ForceByPath("args").SetKeyValue("linesys", AnyValue("CGRE"));
  }
  std::string line = rec.QryAsString("args.flineid");
  SetParam(rec, req, "flineidpro", line.empty() ? "" : " and flineid = " + ToSQLVal(AnyValue(line)));
  std::string project = rec.QryAsString("args.fprojectid");
  SetParam(rec, req, "fprojectidpro", project.empty() ? "" : " and fprojectid = " + ToSQLVal(AnyValue(project)));
}

bool IsWriteVerb(std::string_view verb) {
  return verb == "add" || verb == "update" || verb == "exupdate" || verb == "del";
}

bool RateLimited(HttpRec& rec, RateGate& gate, const SysUserRec& caller) {
  if (gate.Pass(caller.FID, Duration(g_rate_interval_ns.load()))) return false;
  rec.ResponseJSONValues("code", -1, "msg", kMsgTooFrequent);
  return true;
}

// Takes every URL query key that the predicate names out of the request.
void RemoveURLKeys(HttpRec& rec, const std::function<bool(std::string_view key)>& named) {
  if (rec.ReqR == nullptr) return;
  std::vector<std::string> keys;
  rec.ReqR->RangeQuery([&](const std::string& key, const std::string&) {
    if (named(key)) keys.push_back(key);
    return true;
  });
  for (const std::string& key : keys) rec.ReqR->RemoveQueryKey(key);
}

// "<prefix>.<name>" with the name in any letter case.
bool IsMemberKey(std::string_view key, std::string_view prefix, std::string_view name) {
  return key.size() == prefix.size() + 1 + name.size() && key.starts_with(prefix) && key[prefix.size()] == '.' &&
         EqualIgnoreCase(key.substr(prefix.size() + 1), name);
}

// The record a write of the engine takes: the body's "data", else the body.
SuperValue WriteRecord(HttpRec& rec) {
  if (auto data = rec.Req->ValueByName("data")) return *data;
  return *rec.Req;
}

// The record a write of the engine takes, as a copy: the body's "data" (else
// the body) with the URL's "data.<name>" values set over it as the engine
// sets them.
SuperValue WrittenRecord(HttpRec& rec) {
  SuperValue record = CopySV(WriteRecord(rec));
  if (!record.IsObject()) return record;
  rec.RangeURLParam([&](const std::string& key, const std::string& value) {
    size_t dot = key.find('.');
    if (dot != std::string::npos && key.compare(0, dot, "data") == 0) {
      record.SetKeyValue(std::string_view(key).substr(dot + 1), AnyValue(value));
    }
    return true;
  });
  return record;
}

bool IsOperator(const SysUserPtr& caller) {
  return caller && caller->OrgID == "9";
}

// The rule of the resource's id, else of the table its definition writes
// (the last part of a dotted name, in any letter case, as the server takes
// it); none for another resource.
const CustomerWrites* CustomerWritesOf(const DBCommRequest& req) {
  std::string table = req.def && req.def->IsObject() ? req.def->StringByPath("$update.table", "") : std::string();
  std::string_view unqualified = table;
  if (size_t dot = unqualified.rfind('.'); dot != std::string_view::npos) unqualified.remove_prefix(dot + 1);
  for (const CustomerWrites& rule : kCustomerWrites) {
    if (rule.resid == req.resid || EqualIgnoreCase(unqualified, rule.table)) return &rule;
  }
  return nullptr;
}

// Whether the record names each of the definition's key columns at most once
// over every spelling, and then as the definition spells it. The engine
// selects the row by that member and never sets it; a member of another
// spelling would be set, since the server takes column names in any case
// ({"fid":"AA001","FID":"ZZ999"} renames AA001), or, alone, select no row.
// The owner column needs no look: PinOwner puts in its one member.
bool KeyColumnsOnlySelect(const SuperValue& record, std::string_view keyfields) {
  for (const std::string& key : SplitKeyList(keyfields)) {
    if (key.empty()) continue;
    int named = 0;
    bool as_spelled = true;
    record.Range([&](std::string_view name, SuperValue&) {
      if (!EqualIgnoreCase(name, key)) return true;
      ++named;
      as_spelled = name == key;
      return true;
    });
    if (named > 1 || !as_spelled) return false;
  }
  return true;
}

// Whether a caller below level "9" may make this write of a resource of
// kCustomerWrites; refused, the refusal is answered and nothing is written.
bool CustomerWriteAllowed(HttpRec& rec, const DBCommRequest& req, const CustomerWrites& rule) {
  auto refuse = [&](std::string_view msg) {
    rec.ResponseJSONValues("code", -1, "msg", msg);
    return false;
  };
  if (req.verb != "update" || rule.columns.empty() || !req.def) return refuse(rule.refusal);
  // The verb alone names the write: a URL "__type" (read before the body's)
  // would make this update an insert, an upsert or a deletion.
  RemoveURLKeys(rec, [](std::string_view key) { return key == "__type"; });
  SuperValue record = WrittenRecord(rec);
  if (!record.IsObject()) return refuse(rule.refusal);
  // A definition that inserts a record missing these fields makes such an
  // update an addition.
  std::string insertifempty = req.def->StringByPath("$update.insertifempty", "");
  if (!insertifempty.empty() && record.IfOneOfFieldsIsEmpty(insertifempty)) return refuse(rule.refusal);

  const std::string keyfields = req.def->StringByPath("$update.keyfields", "");
  if (!KeyColumnsOnlySelect(record, keyfields)) return refuse(rule.refusal);
  std::vector<std::string> allowed = SplitKeyList(keyfields);
  allowed.emplace_back(kOwnerColumn);
  for (std::string_view column : rule.columns) allowed.emplace_back(column);
  const bool flat = !rec.Req->ValueByName("data").has_value();
  std::string_view refusal;
  record.Range([&](std::string_view name, SuperValue& value) {
    if (flat && std::find(kControlMembers.begin(), kControlMembers.end(), name) != kControlMembers.end()) return true;
    if (StrIndexIgnoreCase(name, allowed) < 0) {
      refusal = rule.refusal;
    } else if (!rule.password.empty() && EqualIgnoreCase(name, rule.password) && Trim(value.String()).empty()) {
      // As DiffAccChPass: no receiver could log in with it.
      refusal = kMsgBlankPassword;
    }
    return refusal.empty();
  });
  if (!refusal.empty()) return refuse(refusal);
  return true;
}

// Removes every member of an object whose name is the name in any letter case.
void RemoveMembers(SuperValue& obj, std::string_view name) {
  if (!obj.IsObject()) return;
  std::vector<std::string> found;
  obj.Range([&](std::string_view key, SuperValue&) {
    if (EqualIgnoreCase(key, name)) found.emplace_back(key);
    return true;
  });
  for (const std::string& key : found) obj.RemoveKey(key);
}

// Adds a condition that every query of the definition applies, whatever
// argument object the request brings.
void PinCondition(SuperValue& def, const std::string& cond) {
  SuperValue args = def.ForceByPath("$sel.args");
  std::optional<SuperValue> fixed = args.ValueByName("__fixed");
  if (fixed && fixed->IsArray()) {
    fixed->ArrayAppendValue(AnyValue(cond));
  } else if (fixed && fixed->IsObject()) {
    fixed->SetKeyValue("__pinned", AnyValue(cond));
  } else {
    args.ForceArrayByPath("__fixed").ArrayAppendValue(AnyValue(cond));
  }
}

// "<column> = '<value>'".
std::string EqualsCondition(std::string_view column, const std::string& value) {
  return std::string(column) + " = " + ToSQLVal(AnyValue(value));
}

// Takes the request's choice of data source and database out of the body
// and the URL, duplicates included.
void DropPlacement(HttpRec& rec) {
  if (rec.Req && rec.Req->IsObject()) {
    for (std::string_view key : kPlacementKeys) {
      while (rec.Req->ValueByName(key)) rec.Req->RemoveKey(key);
    }
  }
  RemoveURLKeys(rec, [](std::string_view key) {
    return std::find(kPlacementKeys.begin(), kPlacementKeys.end(), key) != kPlacementKeys.end();
  });
}

// Whether the resource's "$sel" conditions take the caller as owner.
bool OwnerFiltered(const SuperValue& def) {
  if (!def.IsObject()) return false;
  std::optional<SuperValue> where = def.ValueByPath("$sel.args.where");
  if (!where) where = def.ValueByPath("$sel.args");
  return where && where->IsObject() && where->ValueByName(kOwnerArg).has_value();
}

// A caller below level "9" on a resource filtered by owner reads and writes
// its own rows only, whatever the request says. Reads get the owner as a
// fixed condition of the definition (it applies whatever argument object the
// request brings); writes get the owner into their record and, where the
// definition has keys, into their keys, so that an update, upsert or delete
// of another owner's key finds no row.
void PinOwner(HttpRec& rec, DBCommRequest& req, bool write) {
  SuperValue& def = *req.def;
  const std::string& fid = req.caller->FID;
  if (!write) {
    PinCondition(def, EqualsCondition(kOwnerColumn, fid));
    RemoveURLKeys(rec, [](std::string_view key) { return IsMemberKey(key, "args", kOwnerArg); });
    return;
  }
  RemoveURLKeys(rec, [](std::string_view key) { return IsMemberKey(key, "data", kOwnerColumn); });
  SuperValue record = WriteRecord(rec);
  RemoveMembers(record, kOwnerColumn);
  if (record.IsObject()) record.SetKeyValue(kOwnerColumn, AnyValue(fid));
  std::string keys = def.StringByPath("$update.keyfields", "");
  if (!keys.empty()) {
    std::string with_owner;
    for (const std::string& k : SplitKeyList(keys)) {
      if (k.empty()) continue;
      with_owner += k;
      with_owner += ';';
    }
    with_owner += kOwnerColumn;
    def.ForceByPath("$update").SetKeyValue("keyfields", AnyValue(with_owner));
  }
}

// The account an ntripclt-auth request names, as the query reads it: a URL
// "args.fid" over the body's "args" (the body itself when it has none).
std::string AuthAccountOf(HttpRec& rec) {
  std::string account = rec.ReqR != nullptr ? rec.ReqR->QueryValue("args.fid") : std::string();
  if (account.empty() && rec.Req) {
    std::optional<SuperValue> args = rec.Req->ValueByName("args");
    if (!args) args = *rec.Req;
    if (auto fid = args->ValueByName("fid")) account = fid->String();
  }
  return account;
}

// Whether a reply of the engine carries a row (under "data", or the key a
// single-row request named).
bool AnswersARow(const SuperValue& resp) {
  if (resp.AsInt64("code", -1) != 0) return false;
  bool row = false;
  resp.Range([&](std::string_view key, SuperValue& v) {
    if (key == "code" || key == "allcount" || key == "allpage" || key == "tracesql") return true;
    row = (v.IsObject() || v.IsArray()) && v.Length() > 0;
    return !row;
  });
  return row;
}

// The account id of the row an add wrote: the record's "fid" in any letter
// case, a URL "data.fid" over it as the engine takes it.
std::string AddedAccountOf(HttpRec& rec) {
  std::string account;
  if (rec.ReqR != nullptr) {
    rec.ReqR->RangeQuery([&](const std::string& key, const std::string& value) {
      if (!IsMemberKey(key, "data", "fid") || value.empty()) return true;
      account = value;
      return false;
    });
  }
  SuperValue record = WriteRecord(rec);
  if (account.empty() && record.IsObject()) {
    record.Range([&](std::string_view key, SuperValue& value) {
      if (!EqualIgnoreCase(key, "fid")) return true;
      account = value.String();
      return false;
    });
  }
  return account;
}

// The password check of NTRIP accounts answers a row only for the right
// password: each attempt that answers none counts against its account from
// its client address and over all addresses (a name without an account
// against the caster alone), and against the address unless the request
// carries the internal key; one that answers a row ends the account's
// failures in a row. An address past its limit is refused here, before any
// query; an account past its limits, or slowed, is refused once the account
// is looked up (NtripAuthLookup). Each refusal is logged once per key and
// window, a slowed account's once per wait.
bool NtripAuthGate(HttpRec& rec, DBCommRequest& req) {
  auto check = std::make_shared<NtripAuthCheck>();
  check->limit = NtripAuthLimit().load();
  check->account = AuthAccountOf(rec);
  check->host = ClientHostOf(rec);
  check->counted = FoldName(check->account);
  // The internal key, where one is set, has been asked of the request already.
  check->by_address = DBCommInternalKey().empty();
  if (check->by_address) {
    PasswordGuard::Verdict verdict = check->limit->guard.CheckAddress(check->host);
    if (verdict.report) AppLogger().Warnf("ntripclt-auth: 地址[%s]认证失败次数过多, 暂停认证", check->host);
    if (!verdict.allowed()) {
      rec.ResponseJSONValues("code", -1, "msg", kMsgAuthTooManyFailures);
      return false;
    }
  }
  req.ntrip_auth = check;
  rec.BeforeResponse = [&rec, check] {
    if (check->refused) return false;  // answered already
    if (!AnswersARow(rec.Resp)) {
      check->limit->guard.Failed(check->counted, check->known, check->host, check->by_address);
    } else if (check->known) {
      check->limit->guard.Passed(check->counted, check->host, check->by_address);
    }
    return true;
  };
  return true;
}

// On the engine's own connection before its query: the database takes other
// spellings of an account name (letter case, trailing blanks, accents) for
// the same row, so an account's failures count under the row's own FID,
// and a name without a row under its folded form. An account past its
// limits is answered now; the engine's reply is dropped.
void NtripAuthLookup(NtripAuthCheck& check, DAOHelper& dao, HttpRec& rec) {
  if (!dao.PrepareDBConn()) {
    const AnyValue args[] = {AnyValue(check.account)};
    auto [row, err] = dao.Conn()->GetFirstRow(kNtripAccountLookup, args);
    // A failed lookup leaves the folded name: the check fails with it.
    if (!err && row && !row->empty()) {
      check.counted = (*row)[0].AsString("");
      check.known = true;
    }
  }
  PasswordGuard::Verdict verdict = check.limit->guard.Check(check.counted, check.known, check.host, check.by_address);
  if (verdict.allowed()) return;
  if (verdict.report) {
    const std::string account = ShortenForLog(check.counted, AttemptLimit::kKeyBytes);
    if (verdict.refusal == PasswordGuard::Refusal::kAddress) {
      AppLogger().Warnf("ntripclt-auth: 地址[%s]认证失败次数过多, 暂停认证", check.host);
    } else if (verdict.refusal == PasswordGuard::Refusal::kUnknownNames) {
      AppLogger().Warnf("ntripclt-auth: 网关地址[%s]认证不存在的账号失败次数过多, 暂停不存在账号的认证", check.host);
    } else if (verdict.refusal == PasswordGuard::Refusal::kPair) {
      AppLogger().Warnf("ntripclt-auth: 账号[%s]从地址[%s]认证失败次数过多, 暂停认证", account, check.host);
    } else if (verdict.refusal == PasswordGuard::Refusal::kAccount) {
      AppLogger().Warnf("ntripclt-auth: 账号[%s]连续认证失败已达%d次, 放慢认证: 等待%d秒后再校验(地址[%s])", account,
                        verdict.failures, static_cast<int64_t>(verdict.wait / kSecond), check.host);
    }
  }
  check.refused = true;
  rec.ResponseJSONValues("code", -1, "msg", kMsgAuthTooManyFailures);
}

// System users' passwords are stored as their digest, whatever letter case
// the field is spelt in and wherever it comes from: the engine writes the
// body's record (its "data", else the body) with the URL's "data.<name>"
// values over it, so the URL's text is the one digested, and every spelling
// is taken out of the URL and the record before the digest goes in as
// "fpass". No password given: the stored one stays as it is. The request is
// shown on standard output without the field, in clear or as digest.
void DigestPassword(HttpRec& rec) {
  constexpr std::string_view kPassField = "fpass";
  std::string pass;
  bool found = false;
  if (rec.ReqR != nullptr) {
    rec.ReqR->RangeQuery([&](const std::string& key, const std::string& value) {
      if (!IsMemberKey(key, "data", kPassField)) return true;
      pass = value;
      found = true;
      return false;
    });
    RemoveURLKeys(rec, [&](std::string_view key) { return IsMemberKey(key, "data", kPassField); });
  }
  SuperValue record = WriteRecord(rec);
  if (!found && record.IsObject()) {
    record.Range([&](std::string_view key, SuperValue& value) {
      if (!EqualIgnoreCase(key, kPassField)) return true;
      pass = value.String();
      return false;
    });
  }
  RemoveMembers(record, kPassField);
  if (!pass.empty() && record.IsObject()) record.SetKeyValue(kPassField, AnyValue(MD5(pass)));

  // A copy of the tree, not a second read of its text: it costs no more
  // than the body's own tree did.
  SuperValue shown = CopySV(*rec.Req);
  RemoveMembers(shown, kPassField);
  if (auto d = shown.ValueByName("data")) RemoveMembers(*d, kPassField);
  PrintStdoutJson(shown.String());
}

}  // namespace

void ConfigDBCommRateInterval(Duration interval) {
  g_rate_interval_ns.store(interval.count());
}

void ConfigNtripAuthLimit(Clock clock, size_t max_keys) {
  NtripAuthLimit().store(std::make_shared<NtripAuthLimits>(clock, max_keys));
}

void ConfigDBCommInternalKey(std::optional<std::string> key) {
  InternalKeySetting& setting = InternalKey();
  std::lock_guard lock(setting.mu);
  setting.key = std::move(key);
}

std::string DBCommInternalKey() {
  InternalKeySetting& setting = InternalKey();
  {
    std::lock_guard lock(setting.mu);
    if (setting.key) return *setting.key;
  }
  return AppConfigString(kInternalKeySetting, "");
}

void DBResConfHttpController(ResponseWriter& w, HttpRequest& r, const RequestJsonBounds& bounds) {
  PanicHandlerWithDebugString(r.path, [&] {
    std::string_view path = r.path;
    if (path.starts_with(kDBCommPrefix)) path.remove_prefix(kDBCommPrefix.size());
    // The casters' password check is for the casters, not for browsers: a
    // web page may not read its replies.
    bool cross_origin = ResourceIdOf(path) != kNtripAuthRes;
    if (IsPreflight(r)) {
      AnswerPreflight(w, cross_origin);
      return;
    }
    std::unique_ptr<HttpRec> rec = NewHttpRec(&w, &r);
    rec->JsonBounds = bounds;
    if (cross_origin) AllowCrossAccessSet(&w);
    // A body that fails to arrive, or that is past the bounds of its tree,
    // is answered as the server answers it (400, 413 or 503): the request is
    // not handled.
    if (rec->CheckDecodeBody()) return;
    auto [code, err] = innerDBCommCtroller(path, *rec);
    if (code != 0) ReplyFailure(*rec, code, err.message());
  });
}

bool DBResBodyKeyed(std::string_view path) {
  const std::string_view resid = ResourceIdOf(path);
  // The casters' password check needs no token but asks for the key; a name
  // that no resource has is an unknown path.
  if (resid == kNtripAuthRes) return true;
  return !IsOpen(resid) && dbresMap().Load(resid) != nullptr;
}

Result<int> innerDBCommCtroller(std::string_view path, HttpRec& rec) {
  if (!rec.Req) rec.Req = NewSVObject();
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return {0, Error::None()};
  auto req = std::make_shared<DBCommRequest>();
  req->resid = std::string(path.substr(0, slash));
  std::string_view rest = path.substr(slash + 1);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  req->verb = std::string(rest.substr(0, rest.find('/')));
  if (req->verb.empty()) req->verb = "list";

  // A signed token of an id without a user row names no caller.
  if (rec.ReqR != nullptr) {
    auto [user, err] = CheckGetUserFromR(*rec.ReqR);
    if (!err && user && !user->FID.empty()) req->caller = user;
  }
  bool all_rows = IsOperator(req->caller);
  // A resource runs where its definition and the route put it: a data source
  // or database named by the request would take its statements onto
  // whatever the service's account reaches.
  if (!all_rows) DropPlacement(rec);
  if (rec.QryAsString("__datasource").empty()) rec.Req->SetKeyValue("__datasource", AnyValue(kHostSource));
  rec.Req->SetKeyValue("__resid", AnyValue(req->resid));
  // The definition is read once and answered to the engine, so the rules
  // put into it hold for the whole request.
  req->def = GetDBRes(req->resid);
  if (!OnBeforeDBCommRequest(rec, *req)) return {0, Error::None()};
  if (req->def && req->caller && !all_rows) {
    const bool write = IsWriteVerb(req->verb);
    if (OwnerFiltered(*req->def) || (write && CustomerWritesOf(*req) != nullptr)) {
      PinOwner(rec, *req, write);
    } else if (req->resid == kSysUserRes && !write) {
      // The system users are the operators and the customers alike, with
      // their levels: each reads its own row.
      PinCondition(*req->def, EqualsCondition(kSysUserColumn, req->caller->FID));
    }
  }
  rec.OnActionEx = [req, &rec](int64_t action, const std::vector<AnyValue>& args) {
    return onDBCommAction(req, rec, action, args);
  };

  const std::string& verb = req->verb;
  if (verb == "list") {
    if (req->caller) rec.Req->ForceByPath("args").SetKeyValue("fuserid", AnyValue(req->caller->FID));
    return OnHttpDBCommQry(rec);
  }
  if (verb == "get") {
    rec.Req->SetKeyValue("__single", AnyValue("data"));
    return OnHttpDBCommQry(rec);
  }
  int64_t kind = -1;
  if (verb == "add") kind = 2;
  if (verb == "update") kind = 1;
  if (verb == "exupdate") kind = 0;
  if (verb == "del") kind = 3;
  if (kind < 0) return OnHttpDBCommQry(rec);
  rec.Req->SetKeyValue("__type", AnyValue(kind));
  return innerInvokeDBCommUpdateRes(rec, 0);
}

bool OnBeforeDBCommRequest(HttpRec& rec, DBCommRequest& req) {
  // The casters' password check is an outside service's route: with an
  // internal key set, a request without it is refused before any work.
  if (req.resid == kNtripAuthRes && !InternalKeyAccepted(rec, DBCommInternalKey())) {
    ReplyLoginAgain(rec);
    return false;
  }
  if (!IsOpen(req.resid) && !req.caller) {
    ReplyLoginAgain(rec);
    return false;
  }
  if (IsWriteVerb(req.verb) && !IsOperator(req.caller)) {
    if (const CustomerWrites* rule = CustomerWritesOf(req)) {
      if (!CustomerWriteAllowed(rec, req, *rule)) return false;
    }
  }
  const std::string& id = req.resid;
  bool list = req.verb == "list";
  bool read = !IsWriteVerb(req.verb);
  auto need_caller = [&]() {
    if (req.caller) return true;
    ReplyTokenBad(rec);
    return false;
  };
  if (read && id == kNtripAuthRes) {
    if (!NtripAuthGate(rec, req)) return false;
  } else if (read && (id == "realtime-acc-find" || id == "realtime-acc-find-fuserid")) {
    if (!need_caller()) return false;
    SetParam(rec, req, "fuseridstr", OwnerFilter(*req.caller));
    SetParam(rec, req, "table", SessionTableName(Time::Now()));
  } else if (read && id == "history-tablelist") {
    if (!need_caller()) return false;
    SetParam(rec, req, "fuseridstr", OwnerFilter(*req.caller));
    auto [year, month] = YearMonthOf(rec.QryAsString("args.starttime"));
    SetParam(rec, req, "table", SessionTableName(year, month));
  } else if (read && id == "session-find") {
    if (!need_caller()) return false;
    SetParam(rec, req, "fuseridstr", OwnerFilter(*req.caller));
    auto [year, month] = YearMonthOf(rec.QryAsString("args.flogtime"));
    SetParam(rec, req, "table", SessionShardNameOf(SessionTableName(year, month), rec.QryAsString("args.accid")));
  } else if (id == kSysUserRes && IsWriteVerb(req.verb) && req.verb != "del") {
    // An operator's write: others were refused above (kCustomerWrites).
    DigestPassword(rec);
  } else if (list && id == "base_show_baseline") {
    LineFilter(rec, req);
  } else if (id == "site_msg") {
    // The limits hold for every verb: a verb of its own makes no request free.
    if (RateLimited(rec, SiteMsgGate(), *req.caller)) return false;
    if (list) {
      std::string fid = rec.QryAsString("args.fid");
      SetParam(rec, req, "findid", fid.empty() ? "" : " WHERE id like " + ToSQLVal(AnyValue("%" + fid + "%")));
    }
  } else if (id == "baseline_other") {
    if (RateLimited(rec, BaselineOtherGate(), *req.caller)) return false;
    if (list) LineFilter(rec, req);
  }
  return true;
}

std::pair<bool, AnyValue> onDBCommAction(const std::shared_ptr<DBCommRequest>& req, HttpRec& rec, int64_t action,
                                         const std::vector<AnyValue>& args) {
  if (action == ActionGetDBRes && req->def && !args.empty() && args[0].IsText() && args[0].AsText() == req->resid) {
    return {true, AnyValue(std::make_shared<SuperValueObject>(*req->def))};
  }
  if (action == ActionDAOCreated && !args.empty()) {
    if (DAOHelper* dao = DAOHelperOf(args[0])) {
      dao->OnGetParamFunc = [req](std::string_view name) -> std::pair<bool, AnyValue> {
        auto it = req->params.find(name);
        if (it == req->params.end()) return {false, AnyValue()};
        return {true, AnyValue(it->second)};
      };
      if (req->ntrip_auth) NtripAuthLookup(*req->ntrip_auth, *dao, rec);
    }
    return {false, AnyValue()};
  }
  if (action == ActionFailureText) {
    // The database's own text may name the server, quote the statement or
    // name other owners' rows (a duplicate key quotes the account id): it
    // is the operators'. The engine has logged it.
    if (IsOperator(req->caller)) return {false, AnyValue()};
    return {true, AnyValue(std::string(kMsgDBResFailure))};
  }
  if (action == ActionAfterUpdate && args.size() >= 3) {
    if (DAOHelper* dao = DAOHelperOf(args[0])) {
      return OnAfterUpdate(*dao, rec, *req, args[2].IsSignedInteger() ? args[2].AsSigned() : 0);
    }
  }
  return {false, AnyValue()};
}

std::pair<bool, AnyValue> OnAfterUpdate(DAOHelper& dao, HttpRec& rec, const DBCommRequest& req, int64_t kind) {
  (void)kind;
  if (req.resid != "diff_account_manage" || req.verb != "add") return {true, AnyValue(int64_t{0})};
  std::string account = AddedAccountOf(rec);
  if (account.empty() || !req.caller) {
    // The row was written but cannot be named: it stays without owner, so
    // the add is not answered as a success.
    AppLogger().WarnTypef("DB", "新增账号缺少账号名或调用者, 未设置账号归属");
    rec.ResponseJSONValues("code", -1, "msg", kMsgOwnerNotSet);
    return {true, AnyValue(int64_t{1})};
  }
  // The engine's own connection: with "trans" the added row is not yet
  // committed, and a second connection would wait on its lock.
  if (Error err = dao.PrepareDBConn()) {
    LogDatabaseFailure(err);
    ReplyPrepareDBFailed(rec);
    return {false, AnyValue(int64_t{0})};
  }
  auto [rows, err] = dao.Conn()->ExecSql("UPDATE frontend_users SET FOwnerUserID=? WHERE FID=?",
                                         {AnyValue(req.caller->FID), AnyValue(account)});
  (void)rows;
  if (err) {
    AppLogger().WarnTypef("DB", "更新账号表时出现了异常：%s", err.message());
    if (dao.Conn()->InTrans()) {
      // The failure rolls the added account back with it: say so rather
      // than let the engine report the insert.
      rec.ResponseJSONValues("code", -1, "msg", kMsgOwnerUpdateFailed);
      return {true, AnyValue(int64_t{1})};
    }
    return {false, AnyValue(int64_t{0})};
  }
  return {true, AnyValue(int64_t{0})};
}

}  // namespace gnss
