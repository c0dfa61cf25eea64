// DAOHelper against the plain MariaDB connector, on a MariaDB server named by
// GNSS_TEST_MYSQL_* (the variables scripts/test-servers.sh writes):
//
//   bash scripts/test-servers.sh start /tmp/gnss-bench
//   set -a; . /tmp/gnss-bench/env; set +a
//   build/release/bench/dao_bench
//   bash scripts/test-servers.sh stop /tmp/gnss-bench
//
// Listing: 3,000 rows of 15 columns to the reply form's JSON text by ListEx,
// and the same query fetched by a mysql_stmt loop. Writing: 10,000 rows
// inserted in one transaction by BatchUpdate, and by a mysql_stmt loop.
#include <benchmark/benchmark.h>

#include <mysql.h>
#include <unistd.h>
#include "rate_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "data/dao_helper.h"
#include "data/data_source.h"
#include "foundation/format.h"

namespace gnss {
namespace {

// The fill's sequence bound, the row count each listing pass must reach and the factor of the
// reported rate, so the three always agree.
constexpr int kListRows = 3000;
constexpr int kInsertRows = 10000;
// Must equal the columns of kTable and the placeholders of the prepared INSERT. The bind arrays
// take this size, and the connector reads one MYSQL_BIND per column or parameter: a column added
// to the table alone would send it past the end of the array.
constexpr int kColumns = 15;
constexpr const char* kDataSource = "bench";

// An unset variable yields def, but one set to nothing yields "", not the default.
std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : def;
}

// Column order matters: the prepared INSERT names no columns, so its values land by position. The
// primary key on fid is why the insert benchmarks must empty their table before each pass.
const char* kTable =
    "(fid VARCHAR(24) PRIMARY KEY, fname VARCHAR(40), fmountpoint VARCHAR(40), fstate TINYINT, fonline BIT(1), "
    "flat DOUBLE, flng DOUBLE, fheight DOUBLE, fport INT, fcount BIGINT, fnote VARCHAR(60), fcreated DATETIME, "
    "fupdated DATETIME, fuser VARCHAR(20), fremark VARCHAR(60))";

// The database of this run, made once and dropped at exit.
struct BenchDb {
  std::string name;
  // Empty means the setup went through. A failed step leaves its message here and returns, and
  // Ready then skips each benchmark with that text.
  std::string error;
  MYSQL* raw = nullptr;  // the reference connection

  // The steps depend on each other: the database is created over an admin connection, then its
  // tables, then list15 is filled, and only then are the data source and the reference connection
  // pointed at it by name.
  BenchDb() {
    if (Env("GNSS_TEST_MYSQL_PORT").empty()) {
      error = "GNSS_TEST_MYSQL_PORT is unset: start a server with scripts/test-servers.sh and load its env file";
      return;
    }
    // The process id keeps two simultaneous runs on one server out of each other's tables.
    name = Sprintf("dao_bench_%d", static_cast<int64_t>(getpid()));
    std::string base =
        Sprintf("%s:%s@tcp(%s:%s)/", Env("GNSS_TEST_MYSQL_USER", "root"), Env("GNSS_TEST_MYSQL_PASSWORD"),
                Env("GNSS_TEST_MYSQL_HOST", "127.0.0.1"), Env("GNSS_TEST_MYSQL_PORT"));
    // Connects to a database that already exists, since this run's own is still to be created. The
    // tables below are therefore qualified with the new name.
    auto [admin, err] = DBConn::Open("mysql", base + Env("GNSS_TEST_MYSQL_DATABASE", "gnss_test"));
    if (err) {
      error = err.message();
      return;
    }
    for (const std::string& sql :
         {Sprintf("CREATE DATABASE %s CHARACTER SET utf8mb4", name), Sprintf("CREATE TABLE %s.list15 %s", name, kTable),
          Sprintf("CREATE TABLE %s.ins15 %s", name, kTable)}) {
      if (auto r = admin->ExecSql(sql); r.err) {
        error = r.err.message();
        return;
      }
    }
    // seq_1_to_3000 is a virtual table of MariaDB's Sequence engine with one column, seq; %%
    // leaves a single % for SQL's modulo. Row 42 gets a fid of 12 fixed and 12 padded digits,
    // exactly the 24 the column holds, fstate 0, fonline 0, flat 31.2346 and fcount 42000. fnote
    // is NULL in every row, so the listings meet nulls too.
    std::string fill = Sprintf(
        "INSERT INTO %s.list15 SELECT CONCAT('5f0c1a2b3c4d', LPAD(seq, 12, '0')), "
        "CONCAT('站点 ', seq), CONCAT('RTCM32_', seq), seq %% 3, seq %% 2, 31.2304 + seq / 1e4, "
        "121.4737, 12.5, 2101, seq * 1000, NULL, '2024-03-05 07:08:09', NOW(), 'admin', "
        "'a remark of some length' FROM seq_1_to_%d",
        name, kListRows);
    if (auto r = admin->ExecSql(fill); r.err) {
      error = r.err.message();
      return;
    }
    (void)admin->Close();  // the table is filled; closing has nothing left to lose
    ConfigDatasourceAll(kDataSource, base + name + "?parseTime=true&loc=Local", "mysql", "", "", "");

    raw = mysql_init(nullptr);
    if (mysql_real_connect(raw, Env("GNSS_TEST_MYSQL_HOST", "127.0.0.1").c_str(),
                           Env("GNSS_TEST_MYSQL_USER", "root").c_str(), Env("GNSS_TEST_MYSQL_PASSWORD").c_str(),
                           name.c_str(), static_cast<unsigned>(std::atoi(Env("GNSS_TEST_MYSQL_PORT").c_str())), nullptr,
                           0) == nullptr) {
      error = mysql_error(raw);
      return;
    }
    // fname holds Chinese text; with another connection character set the server would convert it
    // on the way.
    mysql_set_character_set(raw, "utf8mb4");
  }
  ~BenchDb() {
    if (raw != nullptr) {
      if (!name.empty()) mysql_query(raw, Sprintf("DROP DATABASE IF EXISTS %s", name).c_str());
      mysql_close(raw);
    }
  }
};

// Built at the first call, so the server is contacted only once a benchmark runs, and destroyed at
// normal exit, which drops the database after main has printed its ratios.
BenchDb& Db() {
  static BenchDb db;
  return db;
}

// Call this before anything else that uses the database. On false the benchmark is already marked
// as skipped and the caller has only to return.
bool Ready(benchmark::State& state) {
  if (!Db().error.empty()) {
    state.SkipWithError(Db().error.c_str());
    return false;
  }
  return true;
}

void BM_ListExToReplyJson(benchmark::State& state) {
  if (!Ready(state)) return;
  // Connecting stays outside the timed loop, so a pass measures query, copy and JSON text alone.
  DAOHelper dao(kDataSource);
  if (Error err = dao.PrepareDBConn()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    SuperValue reply;
    reply.SetKeyValue("code", AnyValue(int64_t{0}));
    auto [n, err] = dao.ListEx(
        {"select * from list15", {}}, [&] { return reply.ForceArrayByPath("list"); }, nullptr);
    // The rate below credits kListRows to every pass, so a shorter list must fail instead of
    // passing for speed.
    if (err || n != kListRows) {
      state.SkipWithError(err ? err.message().c_str() : "short list");
      return;
    }
    std::string text = reply.AsJSONBytes(true);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kListRows);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
// Real time, because the server works in another process and this thread's CPU time would leave
// out the wait for it. It also adds "/real_time" to the name that main looks up.
BENCHMARK(BM_ListExToReplyJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fetch alone through DBConn, to tell the driver layer from the copy.
void BM_DBConnRowList(benchmark::State& state) {
  if (!Ready(state)) return;
  DAOHelper dao(kDataSource);
  if (Error err = dao.PrepareDBConn()) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    auto [rc, err] = dao.Conn()->GetRowListWithColumns("select * from list15");
    if (err || rc.rows.size() != kListRows) {
      state.SkipWithError(err ? err.message().c_str() : "short list");
      return;
    }
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations() * kListRows);
}
BENCHMARK(BM_DBConnRowList)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same query through a prepared statement, each cell
// fetched into a buffer of its own; no JSON.
void BM_ConnectorStmtList(benchmark::State& state) {
  if (!Ready(state)) return;
  MYSQL_STMT* stmt = mysql_stmt_init(Db().raw);
  const std::string sql = "select * from list15";
  if (mysql_stmt_prepare(stmt, sql.c_str(), sql.size()) != 0) {
    state.SkipWithError(mysql_stmt_error(stmt));
    mysql_stmt_close(stmt);
    return;
  }
  // The widest column is VARCHAR(60), at most 240 bytes in utf8mb4, so 256 bytes hold any cell. A
  // truncated cell makes the fetch return nonzero, which would end the row count early.
  std::vector<std::vector<char>> bufs(kColumns, std::vector<char>(256));
  std::vector<unsigned long> lens(kColumns);
  std::vector<my_bool> nulls(kColumns);
  std::vector<MYSQL_BIND> binds(kColumns);
  for (int i = 0; i < kColumns; ++i) {
    binds[i] = MYSQL_BIND{};
    // Asking for text in every column has the client library convert numbers and dates while
    // fetching.
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    binds[i].buffer_length = bufs[i].size();
    // The connector writes each cell's length and null flag through these pointers, so neither
    // vector may be resized while bound.
    binds[i].length = &lens[i];
    binds[i].is_null = &nulls[i];
  }
  for (auto _ : state) {
    int rows = 0;
    // Storing the result brings all rows to the client, so the fetch loop that follows only copies
    // from memory.
    if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_bind_result(stmt, binds.data()) != 0 ||
        mysql_stmt_store_result(stmt) != 0) {
      state.SkipWithError(mysql_stmt_error(stmt));
      break;
    }
    while (mysql_stmt_fetch(stmt) == 0) ++rows;
    mysql_stmt_free_result(stmt);
    if (rows != kListRows) {
      state.SkipWithError("short list");
      break;
    }
  }
  mysql_stmt_close(stmt);
  state.SetItemsProcessed(state.iterations() * kListRows);
}
BENCHMARK(BM_ConnectorStmtList)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request of kInsertRows rows of 15 members, as a batch route receives it.
SuperValue InsertRequest() {
  // Row 4 is "r4" with fstate 1, fonline true and fcount 4000. BM_ConnectorStmtInsert computes its
  // values by the same formulas; change both together or the two no longer insert the same data.
  SuperValue req;
  SuperValue list = req.ForceArrayByPath("list");
  for (int i = 0; i < kInsertRows; ++i) {
    SuperValue row = list.AppendObject();
    row.SetKeyValues("fid", Sprintf("r%d", i), "fname", Sprintf("站点 %d", i), "fmountpoint", "RTCM32_GNSS", "fstate",
                     int64_t{i % 3}, "fonline", i % 2 == 0, "flat", 31.2304, "flng", 121.4737, "fheight", 12.5, "fport",
                     int64_t{2101}, "fcount", int64_t{i} * 1000, "fnote", "note", "fcreated", "2024-03-05 07:08:09",
                     "fupdated", "2024-03-05 07:08:09", "fuser", "admin", "fremark", "a remark of some length");
  }
  return req;
}

// Each pass inserts the same fids again, which the primary key would refuse. TRUNCATE waits for
// open transactions that have used the table, so a pass must have ended its own before the next
// one comes here.
bool ClearInsertTable(benchmark::State& state) {
  if (mysql_query(Db().raw, "TRUNCATE TABLE ins15") != 0) {
    state.SkipWithError(mysql_error(Db().raw));
    return false;
  }
  return true;
}

void BM_BatchUpdateInsert(benchmark::State& state) {
  if (!Ready(state)) return;
  SuperValue req = InsertRequest();
  for (auto _ : state) {
    state.PauseTiming();
    if (!ClearInsertTable(state)) return;
    state.ResumeTiming();
    // Made anew in each pass, so taking a connection and starting the transaction are part of the
    // measured time; the request is built once, outside it.
    DAOHelper dao(kDataSource);
    dao.Updatetable = "ins15";
    // BeginTrans runs only when the connection was prepared; either error ends up in err.
    if (Error err = dao.PrepareDBConn(); err || (err = dao.Conn()->BeginTrans())) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    auto [res, err] = dao.BatchUpdate(req, "", 2, nullptr);
    if (err || res.rows != kInsertRows) {
      state.SkipWithError(err ? err.message().c_str() : "short batch");
      return;
    }
    // The transaction begun above has no other end here, so Close is timed, as COMMIT is in the
    // reference, and its error fails the run.
    if (Error cerr = dao.Close()) {
      state.SkipWithError(cerr.message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}
// The fixed count becomes part of the benchmark's name, "/iterations:3", which main spells out:
// change it in both places.
BENCHMARK(BM_BatchUpdateInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reference: one prepared INSERT executed per row in one transaction.
void BM_ConnectorStmtInsert(benchmark::State& state) {
  if (!Ready(state)) return;
  MYSQL* raw = Db().raw;
  MYSQL_STMT* stmt = mysql_stmt_init(raw);
  const std::string sql = "INSERT INTO ins15 VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  if (mysql_stmt_prepare(stmt, sql.c_str(), sql.size()) != 0) {
    state.SkipWithError(mysql_stmt_error(stmt));
    mysql_stmt_close(stmt);
    return;
  }
  std::string fid, fname;
  long long fstate = 0, fonline = 0, fport = 2101, fcount = 0;
  double flat = 31.2304, flng = 121.4737, fheight = 12.5;
  std::string mount = "RTCM32_GNSS", note = "note", created = "2024-03-05 07:08:09", user = "admin",
              remark = "a remark of some length";
  unsigned long fid_len = 0, fname_len = 0;
  std::vector<MYSQL_BIND> b(kColumns);
  // Takes the string's current data pointer and size, so a string must be bound again after each
  // assignment, which may move its buffer. The length is read through len at execution and has to
  // outlive the call.
  auto text = [&](int i, std::string& s, unsigned long* len) {
    b[i] = MYSQL_BIND{};
    b[i].buffer_type = MYSQL_TYPE_STRING;
    b[i].buffer = s.data();
    b[i].buffer_length = s.size();
    b[i].length = len;
  };
  // p must point to a variable as wide as t says: a long long for MYSQL_TYPE_LONGLONG, a double
  // for MYSQL_TYPE_DOUBLE.
  auto num = [&](int i, enum_field_types t, void* p) {
    b[i] = MYSQL_BIND{};
    b[i].buffer_type = t;
    b[i].buffer = p;
  };
  unsigned long mount_len = mount.size(), note_len = note.size(), created_len = created.size(), user_len = user.size(),
                remark_len = remark.size();
  for (auto _ : state) {
    state.PauseTiming();
    if (!ClearInsertTable(state)) break;
    state.ResumeTiming();
    // Comes after the TRUNCATE, which commits implicitly and would end a transaction opened
    // earlier. Without it every row would be a commit of its own.
    mysql_query(raw, "BEGIN");
    bool ok = true;
    for (int i = 0; i < kInsertRows && ok; ++i) {
      fid = Sprintf("r%d", i);
      fname = Sprintf("站点 %d", i);
      fid_len = fid.size();
      fname_len = fname.size();
      fstate = i % 3;
      fonline = i % 2 == 0;
      fcount = static_cast<long long>(i) * 1000;
      text(0, fid, &fid_len);
      text(1, fname, &fname_len);
      text(2, mount, &mount_len);
      num(3, MYSQL_TYPE_LONGLONG, &fstate);
      num(4, MYSQL_TYPE_LONGLONG, &fonline);
      num(5, MYSQL_TYPE_DOUBLE, &flat);
      num(6, MYSQL_TYPE_DOUBLE, &flng);
      num(7, MYSQL_TYPE_DOUBLE, &fheight);
      num(8, MYSQL_TYPE_LONGLONG, &fport);
      num(9, MYSQL_TYPE_LONGLONG, &fcount);
      text(10, note, &note_len);
      text(11, created, &created_len);
      text(12, created, &created_len);
      text(13, user, &user_len);
      text(14, remark, &remark_len);
      ok = mysql_stmt_bind_param(stmt, b.data()) == 0 && mysql_stmt_execute(stmt) == 0;
    }
    // A failed pass leaves by break, so the statement is still closed below, and the rollback
    // releases the rows' locks on the shared connection.
    if (!ok) {
      state.SkipWithError(mysql_stmt_error(stmt));
      mysql_query(raw, "ROLLBACK");
      break;
    }
    mysql_query(raw, "COMMIT");
  }
  mysql_stmt_close(stmt);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}
BENCHMARK(BM_ConnectorStmtInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps the rows per second of each benchmark for the ratios at the end.
}  // namespace
}  // namespace gnss

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Collects the counter that SetItemsProcessed produces, which is why every benchmark here sets
  // it.
  gnss::bench::RateReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours / plain connector (rows per second):\n");
  // The names must match the registered ones in full, suffixes included. BM_ConnectorStmtList is
  // the base of both listing ratios but builds no JSON, so this first ratio also carries the cost
  // of the text: 150,000 rows per second against 300,000 is 0.5.
  reporter.PrintRatio("ListEx to reply JSON", "BM_ListExToReplyJson/real_time", "BM_ConnectorStmtList/real_time");
  reporter.PrintRatio("DBConn row list", "BM_DBConnRowList/real_time", "BM_ConnectorStmtList/real_time");
  reporter.PrintRatio("BatchUpdate insert", "BM_BatchUpdateInsert/iterations:3/real_time",
                      "BM_ConnectorStmtInsert/iterations:3/real_time");
  benchmark::Shutdown();
  return 0;
}
