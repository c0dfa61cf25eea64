#include "web/route_form.h"

#include <set>
#include <utility>

#include "data/app_config.h"
#include "data/row_json.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/text_tools.h"
#include "web/http_start.h"
#include "web/replies.h"
#include "web/token_gate.h"

namespace gnss {

namespace {

// The first path that appears twice among the groups, or that the router or
// table (with the router it is mounted on) holds already; empty when none does.
template <class Mux>
std::string DuplicatePath(std::span<const RouteGroup> groups, const Mux& mux) {
  std::set<std::string_view> seen;
  for (RouteGroup group : groups) {
    for (const Route& route : group) {
      if (!seen.insert(route.path).second || mux.Holds(route.path)) return std::string(route.path);
    }
  }
  return "";
}

// The work, on the row's connection, and the answer of its failure once the
// connection is closed; without a panic catcher of its own (RunRouteWork and
// the wrapper of RouteHandler give it theirs).
void RunWorkAndAnswerFailure(const Route& route, const RouteEnv& env, const SysUserRec* user, HttpRec& rec) {
  RouteCall call{env, user, rec};
  RouteOutcome outcome =
      route.data_source.empty() ? route.work(call) : OnConnection(route.data_source, call, route.work);
  if (const RouteFailure* failure = outcome.failure()) AnswerRouteFailure(rec, *failure);
}

template <class Mux>
Error MountAll(Mux& mux, std::span<const RouteGroup> groups, RouteEnv env) {
  const std::string twice = DuplicatePath(groups, mux);
  if (!twice.empty()) return RouteHeldError(twice);
  // Read once here: the configuration is loaded before the routes are mounted.
  if (!env.package_prices) env.package_prices = PackagePricesSetting();
  if (!env.internal_key) env.internal_key = InternalKeyOf(std::nullopt);
  if (!env.json_bounds) env.json_bounds = RequestJsonBoundsSetting();
  auto shared = std::make_shared<const RouteEnv>(std::move(env));
  for (RouteGroup group : groups) {
    for (const Route& route : group) {
      if (Error err = RegisterRoute(mux, std::string(route.path), RouteHandler(route, shared))) return err;
    }
  }
  return Error();
}

}  // namespace

SqlTextQueue& ShardRowsOf(const RouteEnv& env) {
  return env.shard_rows != nullptr ? *env.shard_rows : logDbQueue();
}

DBQueueTask& SessionRowsOf(const RouteEnv& env) {
  return env.session_rows != nullptr ? *env.session_rows : logsDbExecQueue();
}

PackagePrices PackagePricesOf(const RouteEnv& env) {
  return env.package_prices ? *env.package_prices : PackagePricesSetting();
}

void AnswerRouteFailure(HttpRec& rec, const RouteFailure& failure) {
  if (!failure.log.empty()) AppLogger().WarnTypef(failure.log_type, LogFormat("%s", failure.where), failure.log);
  AnswerFailure(rec, failure.reply);
}

void AnswerRowList(HttpRec& rec, const RowsWithColumns& found) {
  SuperValue list = rec.Resp.ForceArrayByPath("list");
  if (Error err = JsonCopyFromRowsAndColumn2(list, found.rows, found.columns)) AppLogger().Warn(err.message());
  rec.SetValues("code", 0);
  rec.ResponseAsJSON();
}

void RunRouteWork(const Route& route, const RouteEnv& env, const SysUserRec* user, HttpRec& rec) {
  PanicHandlerWithDebugString(route.path, [&] { RunWorkAndAnswerFailure(route, env, user, rec); });
}

bool InternalKeyAccepted(HttpRec& rec, std::string_view key) {
  if (key.empty()) return true;
  const std::string presented = rec.QryAsString(kInternalKeySetting);
  // The right key always passes: the service's own clients, and every caller
  // behind a proxy on this host, share one address with whoever guesses
  // there. The key's length is what stops a guesser (the start warns of a
  // short one); the count only names the guessing address in the log.
  if (ConstantTimeEquals(presented, key)) return true;
  // A request without a key guesses nothing.
  if (presented.empty()) return false;
  const std::string host = ClientHostOf(rec);
  KeyGuard& guard = *InternalKeyGuard();
  if (guard.Allowed(host)) guard.Failed(host);
  return false;
}

const std::shared_ptr<KeyGuard>& InternalKeyGuard() {
  static NoDestructor<std::shared_ptr<KeyGuard>> guard(std::make_shared<KeyGuard>("内部key"));
  return *guard;
}

std::string InternalKeyOf(const std::optional<std::string>& injected) {
  return injected ? *injected : AppConfigString(kInternalKeySetting, "");
}

std::string ShortInternalKeyWarning(std::string_view key) {
  size_t chars = 0;
  for (char c : key) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (chars == 0 || chars >= kInternalKeyMinChars) return "";
  return Sprintf("\"%s\"只有%d个字符, 少于%d个, 容易被猜中; 请换一个更长的随机key", std::string(kInternalKeySetting),
                 static_cast<int64_t>(chars), static_cast<int64_t>(kInternalKeyMinChars));
}

HttpHandler RouteHandler(const Route& route, std::shared_ptr<const RouteEnv> env) {
  // Read once here: the configuration is loaded before the routes are mounted.
  std::string internal_key = route.gate == RouteGate::kInternalKey ? InternalKeyOf(env->internal_key) : std::string();
  return [route, env = std::move(env), internal_key = std::move(internal_key)](ResponseWriter& w, HttpRequest& r) {
    PanicHandlerWithDebugString(r.path, [&] {
      const bool cross_origin = route.headers == RouteHeaders::kCrossOrigin;
      if (IsPreflight(r)) {
        AnswerPreflight(w, cross_origin);
        return;
      }
      if (cross_origin) AllowCrossAccessSet(&w);
      std::unique_ptr<HttpRec> rec = NewHttpRec(&w, &r);
      if (env->json_bounds) rec->JsonBounds = *env->json_bounds;
      // A body that fails to arrive, or that is past the bounds of its tree,
      // is answered as the server answers it (400, 413 or 503): the request
      // is not handled.
      if (rec->DecodeRequestBodyAsJSON()) return;
      if (route.gate == RouteGate::kInternalKey && !InternalKeyAccepted(*rec, internal_key)) {
        if (!route.refusal.empty()) AnswerFailure(*rec, route.refusal);
        return;
      }
      SysUserPtr user;
      if (route.gate == RouteGate::kToken) {
        user = PassTokenGate(*rec);
        if (!user) return;  // answered by the gate
      } else if (route.gate == RouteGate::kOperator) {
        user = PassOperatorGate(*rec);
        if (!user) return;  // answered by the gate
      }
      RunWorkAndAnswerFailure(route, *env, user.get(), *rec);
    });
  };
}

Error MountRoutes(GoHttpServeMux& mux, std::span<const RouteGroup> groups, RouteEnv env) {
  return MountAll(mux, groups, std::move(env));
}

Error MountRoutes(ServeMux& mux, std::span<const RouteGroup> groups, RouteEnv env) {
  return MountAll(mux, groups, std::move(env));
}

Error MountRoutes(GoHttpServeMux& mux, std::initializer_list<RouteGroup> groups, RouteEnv env) {
  return MountRoutes(mux, std::span<const RouteGroup>(groups.begin(), groups.size()), std::move(env));
}

Error MountRoutes(ServeMux& mux, std::initializer_list<RouteGroup> groups, RouteEnv env) {
  return MountRoutes(mux, std::span<const RouteGroup>(groups.begin(), groups.size()), std::move(env));
}

RouteFailure DatabaseFailure(std::string reply, const Error& err, std::source_location made) {
  return RouteFailure(std::move(reply), "DB", DatabaseFailureLine(err), made);
}

std::optional<RouteFailure> PrepareDBConnFailure(DAOHelper& dao, std::source_location made) {
  Error err = dao.PrepareDBConn();
  if (!err) return std::nullopt;
  return DatabaseFailure(std::string(kMsgPrepareDBFailed), err, made);
}

RouteFailure QueryFailure(std::string_view sql, const Error& err, std::source_location made) {
  // The statement is cut before it is copied into the line, and leaves room
  // in the record's bound for the error after it, which says what failed.
  return RouteFailure(std::string(kMsgQueryFailed), kSqlLogType,
                      "SQL(" + ShortenForLog(sql, kLoggedStatementBytes) + ")执行异常:" + err.message(), made);
}

RouteFailure LookupFailure(const Error& err, std::source_location made) {
  return RouteFailure(std::string(kMsgLookupFailed), "DB", "查询区域配置方法调用异常：" + err.message(), made);
}

RouteOutcome OnConnection(std::string_view source, RouteCall& call, const std::function<RouteOutcome(RouteCall&)>& work,
                          std::source_location made) {
  DAOHelper dao{std::string(source)};
  if (std::optional<RouteFailure> failure = PrepareDBConnFailure(dao, made)) return *std::move(failure);
  DAOHelper* outer = std::exchange(call.dao, &dao);
  RouteOutcome outcome = work(call);
  call.dao = outer;
  return outcome;  // the statements ran without a transaction; the helper closes the connection
}

}  // namespace gnss
