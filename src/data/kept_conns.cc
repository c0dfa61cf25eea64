#include "data/kept_conns.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "data/data_source.h"
#include "foundation/no_destructor.h"

namespace gnss {
namespace {

// The idle connections of one data source, made for its connection text.
struct IdleConns {
  std::string conn_string;
  std::vector<std::unique_ptr<DBConn>> conns;
};

// A new connection of the source for a lookup that may wait `within` in
// all (none: the bounds of every connection): the connect gets its usual
// bound or half of the wait, if less, the statement the rest, in the whole
// seconds the connector counts (rounded down, at least one each). So a
// server that halts while the connection is made still answers the lookup
// within its wait.
Result<std::unique_ptr<DBConn>> OpenWithin(const std::string& source, Duration within) {
  if (within.count() <= 0) return GetDBConn(source);
  auto whole_seconds = [](Duration d) -> Duration { return std::chrono::floor<std::chrono::seconds>(d); };
  const Duration whole = std::max(whole_seconds(within), Duration(kSecond * 2));
  const Duration connect = std::min(kDbConnectBound, whole_seconds(whole / 2));
  return GetDBConnWithin(source, connect, whole - connect);
}

class KeptConns {
 public:
  // An idle connection of the source, else a new one made to answer within
  // `within` (OpenWithin).
  Result<std::unique_ptr<DBConn>> Take(const std::string& source, const std::string& conn_string, Duration within) {
    {
      std::lock_guard lock(mu_);
      IdleConns& idle = idle_[source];
      if (conn_string != idle.conn_string) {
        DropLocked(idle);
        idle.conn_string = conn_string;
      }
      if (!idle.conns.empty()) {
        std::unique_ptr<DBConn> conn = std::move(idle.conns.back());
        idle.conns.pop_back();
        return Ok(std::move(conn));
      }
    }
    return OpenWithin(source, within);
  }

  // Closes the idle connections of the source: once the server closed one,
  // it has closed the others of the same time too (a restart).
  void DropIdle(const std::string& source) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(source);
    if (it != idle_.end()) DropLocked(it->second);
  }

  void Give(const std::string& source, std::unique_ptr<DBConn> conn, const std::string& conn_string) {
    {
      std::lock_guard lock(mu_);
      IdleConns& idle = idle_[source];
      if (conn_string == idle.conn_string && idle.conns.size() < kKeptIdlePerSource) {
        idle.conns.push_back(std::move(conn));
        return;
      }
    }
    (void)conn->Close();  // reads only: closing has nothing left to lose
  }

 private:
  static void DropLocked(IdleConns& idle) {
    for (auto& conn : idle.conns) (void)conn->Close();  // reads only
    idle.conns.clear();
  }

  std::mutex mu_;
  // One entry per data source the code names (never a caller's text).
  std::map<std::string, IdleConns, std::less<>> idle_;  // guarded by mu_
};

KeptConns& Kept() {
  static NoDestructor<KeptConns> kept;
  return *kept;
}

}  // namespace

KeptRead FirstRowOnKeptConn(const std::string& source, std::string_view sql, std::span<const AnyValue> args) {
  const std::string conn_string = GetConnString(source);
  // The whole lookup, its fresh try included, waits at most the bound of
  // one statement: a server that stopped answering fails the first try at
  // the bound, and a second try would wait as long again.
  const Duration bound = DbIoTimeout();
  const auto started = std::chrono::steady_clock::now();
  KeptRead out;
  auto [conn, err] = Kept().Take(source, conn_string, bound);
  if (err) {
    out.open_err = err;
    return out;
  }
  auto [row, query_err] = conn->GetFirstRow(sql, args);
  if (!query_err || !IsServerGoneError(query_err)) {
    Kept().Give(source, std::move(conn), conn_string);
    out.row = std::move(row);
    out.err = query_err;
    return out;
  }
  (void)conn->Close();      // a read: closing has nothing left to lose
  Kept().DropIdle(source);  // the fresh try dials anew
  out.err = query_err;
  // The fresh try gets what is left of the bound, a whole second for its
  // connect and one for its statement at least; none once that is spent.
  Duration left{0};
  if (bound.count() > 0) {
    left = bound - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    if (left < kSecond * 2) return out;
  }
  auto [fresh, fresh_err] = OpenWithin(source, left);
  if (fresh_err) {
    out.open_err = fresh_err;
    return out;
  }
  auto [fresh_row, fresh_query_err] = fresh->GetFirstRow(sql, args);
  // Made for what was left of one lookup's wait: not kept for the next.
  (void)fresh->Close();  // a read: closing has nothing left to lose
  out.row = std::move(fresh_row);
  out.err = fresh_query_err;
  return out;
}

}  // namespace gnss
