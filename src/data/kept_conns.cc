#include "data/kept_conns.h"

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

class KeptConns {
 public:
  // An idle connection of the source, else a new one.
  Result<std::unique_ptr<DBConn>> Take(const std::string& source, const std::string& conn_string) {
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
    return GetDBConn(source);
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
  KeptRead out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [conn, err] = Kept().Take(source, conn_string);
    if (err) {
      out.open_err = err;
      return out;
    }
    auto [row, query_err] = conn->GetFirstRow(sql, args);
    const bool gone = query_err && IsServerGoneError(query_err);
    if (gone) {
      (void)conn->Close();      // a read: closing has nothing left to lose
      Kept().DropIdle(source);  // the fresh try dials anew
    } else {
      Kept().Give(source, std::move(conn), conn_string);
    }
    out.row = std::move(row);
    out.err = query_err;
    if (!gone) break;
  }
  return out;
}

}  // namespace gnss
