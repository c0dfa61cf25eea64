// The one form of an application route: a row {path, gate, work} in the
// table of its route group, the tables mounted in start-up order by one
// call with one environment. The wrapper of a row answers a CORS preflight
// (OPTIONS) with the row's headers alone; any other request it gives the
// row's headers, makes its HttpRec, decodes its JSON body, runs the gate and
// opens the connection of the row's data source, if it names one, and runs
// the work on it under the panic catcher (the dump names the path); the
// connection is closed on every way out, and a failure the work returns is
// logged and answered here, as {"code":-1,"msg":<reply>}, once it is closed.
// Tests mount the same tables with an environment of their own (a manual
// clock, a database of their own) or call one row in process.
//
//   RouteOutcome OnHttpSysUserBill(RouteCall& call) {
//     if (call.user->FID.empty()) return RouteFailure(std::string(kMsgTokenBad));
//     auto [row, err] = call.dao->GetFirstRow(kBillSql);
//     if (err) return QueryFailure(kBillSql, err);
//     call.rec.ResponseJSONValues("code", 0);
//     return Answered{};
//   }
//   const Route kBillRoutes[] = {
//       {.path = "/api/web/sys/Bill", .gate = RouteGate::kToken, .work = OnHttpSysUserBill, .data_source =
//       kHostSource}};
//   Error err = MountRoutes(*DefaultHttpHandleMap(), {kBillRoutes}, {});
//
// Mounting: at start-up, before the server serves. The wrappers run on the
// thread serving their request; the environment is shared by them, read-only.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "data/app_config.h"
#include "data/dao_helper.h"
#include "data/db_queue_task.h"
#include "foundation/attempt_limit.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "http/http_server.h"
#include "http/route_table.h"
#include "web/db_write_queues.h"
#include "web/http_rec.h"
#include "web/sys_user.h"

namespace gnss {

// Who may call a route.
enum class RouteGate {
  kNone,   // anyone: the work gets no user
  kToken,  // a session token or API key in "token" naming a user with a row
  // The operators: the token gate, then a caller of level "9"
  // (kOperatorLevel); any other caller gets {"code":-1,"msg":"无权进行此操作!",
  // "errcode":10003}.
  kOperator,
  // The processing services: anyone while the operator sets no internal
  // key, else a request carrying it ("internal-key" member or URL query
  // value); the work gets no user.
  kInternalKey,
};

// The headers a route's reply carries besides its own.
enum class RouteHeaders {
  kCrossOrigin,  // the three CORS headers (AllowCrossAccessSet)
  kNone,
};

// What the works run with, given once at mounting; an empty member means the
// process's own.
struct RouteEnv {
  Clock clock;                          // the local time of a request
  std::string session_db;               // the session tables' database on data source "data"
  SqlTextQueue* shard_rows = nullptr;   // logDbQueue(): rows of the session shard tables
  DBQueueTask* session_rows = nullptr;  // logsDbExecQueue(): the monthly session upserts
  // How long a session report waits for room in full write queues before
  // it is refused.
  Duration queue_room_wait = kSecond * 2;
  // The key of the kInternalKey routes, "" for none; unset, the setting
  // "internal-key" of the application configuration, read at mounting.
  std::optional<std::string> internal_key;
  // The operator's prices of the account packages; unset, the setting
  // "package-fees" of the application configuration, read at mounting.
  std::optional<PackagePrices> package_prices;
  // What a request's JSON texts may hold (HttpRec::JsonBounds); unset, the
  // settings "http"."max-body-values" and "max-body-depth", read at mounting.
  std::optional<RequestJsonBounds> json_bounds;
};

// The member or the process's own queue.
SqlTextQueue& ShardRowsOf(const RouteEnv& env);
DBQueueTask& SessionRowsOf(const RouteEnv& env);
// The member, or the setting of the configuration when it is unset.
PackagePrices PackagePricesOf(const RouteEnv& env);

// One call of a route's work.
struct RouteCall {
  const RouteEnv& env;
  const SysUserRec* user;  // the caller behind a token or operators' gate; null behind none
  HttpRec& rec;
  DAOHelper* dao = nullptr;  // prepared on the row's data source; null when the row names none
};

// A failure a work returns: the fixed reply text, and the warning line logged
// first (type and text) when it has one. The log line names the place where
// the failure was made.
struct RouteFailure {
  explicit RouteFailure(std::string reply_text, std::source_location made = std::source_location::current())
      : reply(std::move(reply_text)), where(made) {}
  RouteFailure(std::string reply_text, std::string_view type, std::string line,
               std::source_location made = std::source_location::current())
      : reply(std::move(reply_text)), log_type(type), log(std::move(line)), where(made) {}

  std::string reply;
  std::string log_type;
  std::string log;  // none when empty
  std::source_location where;
};

// The work answered the request itself.
struct Answered {};
// The work sends nothing: the request stays unanswered and the server sends
// its empty response (status 200).
struct NoReply {};

// How a work ends, named at its `return`: `return Answered{};`, `return
// NoReply{};` or `return QueryFailure(sql, err);`. The form logs and answers
// a failure; the other two it leaves as they are. A step's outcome that is
// dropped would leave its failure unanswered, hence [[nodiscard]].
class [[nodiscard]] RouteOutcome {
 public:
  // Implicit, so that the return names the outcome and nothing more.
  RouteOutcome(Answered) {}
  RouteOutcome(NoReply) : state_(NoReply{}) {}
  RouteOutcome(RouteFailure failure) : state_(std::move(failure)) {}

  bool answered() const { return std::holds_alternative<Answered>(state_); }
  bool no_reply() const { return std::holds_alternative<NoReply>(state_); }
  // The failure to answer; null for the other two.
  const RouteFailure* failure() const { return std::get_if<RouteFailure>(&state_); }

 private:
  std::variant<Answered, NoReply, RouteFailure> state_;
};
using RouteWork = RouteOutcome (*)(RouteCall& call);

struct Route {
  std::string_view path;  // an exact path
  RouteGate gate = RouteGate::kNone;
  RouteWork work = nullptr;
  RouteHeaders headers = RouteHeaders::kCrossOrigin;
  // kInternalKey: the "msg" of the route's parameter error, answered as
  // {"code":-1,"msg":...} to a request without the key; empty, such a
  // request gets the empty response (status 200).
  std::string_view refusal = {};
  // The data source whose connection the work runs on (RouteCall::dao); a
  // connection that cannot be prepared is answered as PrepareDBConnFailure
  // and the work does not run. Empty: no connection.
  std::string_view data_source = {};
};

// Whether a request may pass the internal-key gate: always when the key is
// empty; else when its "internal-key" (body member, then URL query value)
// is the key, compared in constant time, from any address. A wrong key is
// refused and counted against its client address on InternalKeyGuard; past
// the limit it is no longer counted (the guard logs the address once a
// window).
bool InternalKeyAccepted(HttpRec& rec, std::string_view key);
// The wrong internal keys per client address, of every place that takes the
// key (the routes, the topic hub).
const std::shared_ptr<KeyGuard>& InternalKeyGuard();
// The key of an internal route: the injected one when set, else the setting
// "internal-key" of the application configuration ("" for none).
std::string InternalKeyOf(const std::optional<std::string>& injected);
// The characters below which an internal key is within a guesser's reach:
// the right key passes from every address, so only its length stops one.
inline constexpr size_t kInternalKeyMinChars = 32;
// The start's warning for a key that is set and shorter than that (one line
// naming its length in characters, never the key); empty otherwise.
std::string ShortInternalKeyWarning(std::string_view key);

// The rows of one route group, in their registration order.
using RouteGroup = std::span<const Route>;

// Logs the failure's line, then answers {"code":-1,"msg":<reply>} unless the
// request was answered already.
void AnswerRouteFailure(HttpRec& rec, const RouteFailure& failure);
// Answers the rows as {"list":[{<column>:<cell>,...},...],"code":0}, after
// the members the work set before; a failure to copy them is logged.
void AnswerRowList(HttpRec& rec, const RowsWithColumns& found);

// Runs the work with the user, on the row's connection, under the panic
// catcher (the dump names the path) and answers the failure it returns; no
// gate, no headers. The request's body must be decoded already.
void RunRouteWork(const Route& route, const RouteEnv& env, const SysUserRec* user, HttpRec& rec);

// The route-table handler of a row: a preflight answered with the row's
// headers (status 200, no body); else headers, HttpRec, body, gate, work.
HttpHandler RouteHandler(const Route& route, std::shared_ptr<const RouteEnv> env);

// Registers every row of the groups, in order, with the environment. A path
// that appears twice among the groups, or that the table or router holds
// already (with every path registered on the router the table is mounted
// on, RegisterRoute), is refused: nothing is registered and the error names
// the path.
[[nodiscard]] Error MountRoutes(GoHttpServeMux& mux, std::initializer_list<RouteGroup> groups, RouteEnv env = {});
[[nodiscard]] Error MountRoutes(ServeMux& mux, std::initializer_list<RouteGroup> groups, RouteEnv env = {});
[[nodiscard]] Error MountRoutes(GoHttpServeMux& mux, std::span<const RouteGroup> groups, RouteEnv env = {});
[[nodiscard]] Error MountRoutes(ServeMux& mux, std::span<const RouteGroup> groups, RouteEnv env = {});

// The failures of the works, each logged once with the place where it was
// made.
//
// A database operation that failed: logged as "DB" ("重载数据库配置时出现了异常：
// <error>") and answered with the reply.
RouteFailure DatabaseFailure(std::string reply, const Error& err,
                             std::source_location made = std::source_location::current());
// The failure of a connection that cannot be prepared: the database failure
// answered with kMsgPrepareDBFailed. None once the connection is prepared.
std::optional<RouteFailure> PrepareDBConnFailure(DAOHelper& dao,
                                                 std::source_location made = std::source_location::current());
// A query that failed: logged as "SQL" ("SQL(<sql>)执行异常:<error>", the
// statement's front alone when it is long, so that the error still fits in
// the record's bound) and answered with kMsgQueryFailed.
RouteFailure QueryFailure(std::string_view sql, const Error& err,
                          std::source_location made = std::source_location::current());
// A configuration record that could not be read: logged as "DB"
// ("查询区域配置方法调用异常：<error>") and answered with kMsgLookupFailed.
RouteFailure LookupFailure(const Error& err, std::source_location made = std::source_location::current());

// Runs the work on a prepared connection of the data source (RouteCall::dao
// for its length), closed on every way out; the failure when the connection
// cannot be prepared. For a work that checks its request before it takes a
// connection: a refused request holds none. The work may carry what the
// checks found (a lambda with captures).
RouteOutcome OnConnection(std::string_view source, RouteCall& call, const std::function<RouteOutcome(RouteCall&)>& work,
                          std::source_location made = std::source_location::current());

}  // namespace gnss
