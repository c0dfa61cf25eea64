// Session reports from HTTP to rows: the casters' road through
// "/api/web/sys/AccountAuth" (our HTTP server, the handler, the DB write
// queues) until every shard row and monthly row is in MariaDB, beside two
// references on the same server: a plain loop of prepared statements on one
// connection of the MariaDB connector, one report at a time; and the texts
// the queues write, each as its own autocommitted statement on as many
// connections as the queues have workers (the form the queues ran before
// they wrote a pass in one transaction). On a server named by
// GNSS_TEST_MYSQL_* (the variables scripts/test-servers.sh writes):
//
//   bash scripts/test-servers.sh start /tmp/gnss-bench
//   set -a; . /tmp/gnss-bench/env; set +a
//   build/bench/bench/account_auth_bench [clients] [requests per client] [reports per request] [flush]
//   bash scripts/test-servers.sh stop /tmp/gnss-bench
//
// flush is the server's innodb_flush_log_at_trx_commit for the run (default
// 1, durable commits as in production; the test servers run with 0); it is
// set for the run, printed, and set back afterwards. Every session reports
// four times, so the monthly rows are upserts as well as inserts; the rows
// are counted, and a run that loses one fails. A write queue holds at most
// 8192 items: a burst beyond what the queues drain in time is refused
// (answered with code -1 and counted as lost).
//
// With GNSS_BENCH_ALLOCATIONS=1 the run also counts the allocations (calls
// of malloc, calloc and realloc, which operator new and the MariaDB
// connector both use) made by every thread but the bench's own callers from
// the first request until every row is stored, and prints them per request
// and per report. The count costs a shared counter per allocation: the
// figures of such a run are not the throughput's.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_auth.h"
#include "accounts/session_reports.h"
#include "data/data_source.h"
#include "data/db_conn.h"
#include "data/super_value.h"
#include "foundation/format.h"
#include "foundation/usable_cpus.h"
#include "http/http_server.h"
#include "web/db_write_queues.h"
#include "web/shard_name.h"

namespace gnss {
namespace {

// The allocation count (see the top of the file); the callers' threads are
// left out.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
thread_local bool t_uncounted = false;

inline void CountAllocation() {
  if (g_counting.load(std::memory_order_relaxed) && !t_uncounted) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

using Steady = std::chrono::steady_clock;

constexpr int kReportsPerSession = 4;
const char kGga[] = "$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M,,*5B";

std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : def;
}

// Report k of session s; the account names spread the sessions over the shards.
std::string Report(int s, int k) {
  return Sprintf(
      R"({"fsessionid":"sess-%d","fuserid":"acc%d","fowneruserid":"owner","flastposilng":116.123456,)"
      R"("flastposilat":39.98,"flastposiflag":4,"flogintime":"2026-12-16 10:00:00","flasttime":"2026-12-16 10:%02d:00",)"
      R"("fstate":"0","frecvbytes":"%d","fsendbytes":"%d","flastdata":"%s"})",
      int64_t{s}, int64_t{s % 97}, int64_t{k}, int64_t{k * 100}, int64_t{k * 1000}, kGga);
}

// One keep-alive HTTP/1.1 connection.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The reply body, or "" when the exchange failed.
  std::string Post(const std::string& body) {
    std::string req = Sprintf(
        "POST /api/web/sys/AccountAuth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: %d\r\n\r\n",
        static_cast<int64_t>(body.size()));
    req += body;
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return "";
      sent += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    size_t length = 0;
    if (size_t at = buf_.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = static_cast<size_t>(std::atol(buf_.c_str() + at + 16));
    }
    while (buf_.size() < head_end + 4 + length) {
      if (!Fill()) return "";
    }
    std::string reply = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return reply;
  }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

int64_t CountRows(MYSQL* db, const std::string& table) {
  if (mysql_query(db, ("SELECT COUNT(*) FROM " + table).c_str()) != 0) return -1;
  MYSQL_RES* res = mysql_store_result(db);
  if (res == nullptr) return -1;
  MYSQL_ROW row = mysql_fetch_row(res);
  int64_t n = row != nullptr && row[0] != nullptr ? std::atoll(row[0]) : -1;
  mysql_free_result(res);
  return n;
}

int64_t CountShardRows(MYSQL* db, const std::string& month) {
  int64_t total = 0;
  for (int i = 0; i < kSessionShards; ++i) {
    int64_t n = CountRows(db, SessionShardName(month, i));
    if (n > 0) total += n;
  }
  return total;
}

double Seconds(Steady::time_point from) {
  return std::chrono::duration<double>(Steady::now() - from).count();
}

// The reference: each report as two prepared statements, autocommitted, in
// order on one connection; the tables of another month, made beforehand.
bool MakeTables(MYSQL* db, const std::string& month);

double PlainLoop(MYSQL* db, int sessions, const std::string& month) {
  if (!MakeTables(db, month)) return -1;
  const char* cols =
      "(FSessionID,FUserId,FOwnerUserID,FLastPosiLng,FLastPosiLat,FLastPosiHeight,FLastPosiFlag,FLoginTime,"
      "FLastTime,FLastData,FState,FRecvBytes,FSendBytes) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";
  std::string upsert = "INSERT INTO " + month + " " + cols +
                       " ON DUPLICATE KEY UPDATE FUserId=VALUES(FUserId),FOwnerUserID=VALUES(FOwnerUserID),"
                       "FLastPosiLng=VALUES(FLastPosiLng),FLastPosiLat=VALUES(FLastPosiLat),"
                       "FLastPosiHeight=VALUES(FLastPosiHeight),FLastPosiFlag=VALUES(FLastPosiFlag),"
                       "FLoginTime=VALUES(FLoginTime),FLastTime=VALUES(FLastTime),FLastData=VALUES(FLastData),"
                       "FState=VALUES(FState),FRecvBytes=VALUES(FRecvBytes),FSendBytes=VALUES(FSendBytes)";
  std::vector<MYSQL_STMT*> shard_stmts;
  for (int i = 0; i < kSessionShards; ++i) {
    MYSQL_STMT* st = mysql_stmt_init(db);
    std::string sql = "INSERT INTO " + SessionShardName(month, i) + " " + cols;
    if (mysql_stmt_prepare(st, sql.c_str(), sql.size()) != 0) return -1;
    shard_stmts.push_back(st);
  }
  MYSQL_STMT* month_stmt = mysql_stmt_init(db);
  if (mysql_stmt_prepare(month_stmt, upsert.c_str(), upsert.size()) != 0) return -1;

  auto start = Steady::now();
  for (int k = 0; k < kReportsPerSession; ++k) {
    for (int s = 0; s < sessions; ++s) {
      std::string text[10] = {Sprintf("sess-%d", int64_t{s}),
                              Sprintf("acc%d", int64_t{s % 97}),
                              "owner",
                              "2026-12-16 10:00:00",
                              Sprintf("2026-12-16 10:%02d:00", int64_t{k}),
                              kGga,
                              "0",
                              Sprintf("%d", int64_t{k * 100}),
                              Sprintf("%d", int64_t{k * 1000}),
                              ""};
      double lng = 116.123456, lat = 39.98, height = 43.2;
      long long flag = 4;
      MYSQL_BIND b[13];
      std::memset(b, 0, sizeof b);
      auto bind_text = [&](int at, std::string& t) {
        b[at].buffer_type = MYSQL_TYPE_STRING;
        b[at].buffer = t.data();
        b[at].buffer_length = t.size();
      };
      bind_text(0, text[0]);
      bind_text(1, text[1]);
      bind_text(2, text[2]);
      b[3].buffer_type = MYSQL_TYPE_DOUBLE, b[3].buffer = &lng;
      b[4].buffer_type = MYSQL_TYPE_DOUBLE, b[4].buffer = &lat;
      b[5].buffer_type = MYSQL_TYPE_DOUBLE, b[5].buffer = &height;
      b[6].buffer_type = MYSQL_TYPE_LONGLONG, b[6].buffer = &flag;
      bind_text(7, text[3]);
      bind_text(8, text[4]);
      bind_text(9, text[5]);
      bind_text(10, text[6]);
      bind_text(11, text[7]);
      bind_text(12, text[8]);
      MYSQL_STMT* shard = shard_stmts[Crc24Q(text[1]) % kSessionShards];
      for (MYSQL_STMT* st : {shard, month_stmt}) {
        if (mysql_stmt_bind_param(st, b) != 0 || mysql_stmt_execute(st) != 0) {
          std::fprintf(stderr, "loop: %s\n", mysql_stmt_error(st));
          return -1;
        }
      }
    }
  }
  double took = Seconds(start);
  for (MYSQL_STMT* st : shard_stmts) mysql_stmt_close(st);
  mysql_stmt_close(month_stmt);
  return took;
}

// The references' rows: report k of session s as the handler builds it.
RecUpdateUpbuilder RowOf(int s, int k) {
  auto [report, err] = NewSVFromBuf(Report(s, k));
  RecUpdateUpbuilder row;
  if (!err) FillSessionRow(report, kGga, row);
  return row;
}

// The texts the queues write, each as its own autocommitted statement:
// `workers` connections for the shard rows and as many for the monthly
// rows, taking the reports in turn.
double StatementPerText(const std::string& conn_string, int sessions, const std::string& month, int workers) {
  std::vector<std::string> shard_sql;
  std::vector<std::string> month_sql;
  for (int k = 0; k < kReportsPerSession; ++k) {
    for (int s = 0; s < sessions; ++s) {
      RecUpdateUpbuilder row = RowOf(s, k);
      shard_sql.push_back(row.BuildInsert(SessionShardNameOf(month, Sprintf("acc%d", int64_t{s % 97}))));
      month_sql.push_back(BuildSessionUpsert(row, month));
    }
  }
  std::atomic<size_t> next_shard{0};
  std::atomic<size_t> next_month{0};
  std::atomic<bool> failed{false};
  auto worker = [&](std::vector<std::string>& texts, std::atomic<size_t>& next) {
    auto [conn, err] = DBConn::Open("mysql", conn_string);
    if (err) {
      failed = true;
      return;
    }
    for (size_t i; (i = next.fetch_add(1)) < texts.size();) {
      if (conn->ExecSql(texts[i]).err) failed = true;
    }
    (void)conn->Close();
  };
  auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back(worker, std::ref(shard_sql), std::ref(next_shard));
    threads.emplace_back(worker, std::ref(month_sql), std::ref(next_month));
  }
  for (auto& t : threads) t.join();
  return failed ? -1 : Seconds(start);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string FlushSetting(MYSQL* db) {
  if (mysql_query(db, "SELECT @@GLOBAL.innodb_flush_log_at_trx_commit") != 0) return "?";
  MYSQL_RES* res = mysql_store_result(db);
  if (res == nullptr) return "?";
  MYSQL_ROW row = mysql_fetch_row(res);
  std::string v = row != nullptr && row[0] != nullptr ? row[0] : "?";
  mysql_free_result(res);
  return v;
}

// Makes the month's tables for a reference run.
bool MakeTables(MYSQL* db, const std::string& month) {
  for (int i = -1; i < kSessionShards; ++i) {
    std::string ddl(i < 0 ? kMonthlySessionTableTemplate : kSessionShardTableTemplate);
    ddl.replace(ddl.find("$rep_table$"), 11, i < 0 ? month : SessionShardName(month, i));
    if (mysql_query(db, ddl.c_str()) != 0) return false;
  }
  return true;
}

int Run(int clients, int requests, int per_request, int flush) {
  if (Env("GNSS_TEST_MYSQL_PORT").empty()) {
    std::fprintf(stderr, "GNSS_TEST_MYSQL_PORT is unset: start a server with scripts/test-servers.sh\n");
    return 2;
  }
  const int reports = clients * requests * per_request;
  if (reports % kReportsPerSession != 0 || (requests * per_request) % kReportsPerSession != 0) {
    std::fprintf(stderr, "each client's reports must be a multiple of %d\n", kReportsPerSession);
    return 2;
  }
  const int sessions = reports / kReportsPerSession;
  const std::string db_name = Sprintf("acc_bench_%d", static_cast<int64_t>(getpid()));
  MYSQL* db = mysql_init(nullptr);
  if (mysql_real_connect(db, Env("GNSS_TEST_MYSQL_HOST", "127.0.0.1").c_str(),
                         Env("GNSS_TEST_MYSQL_USER", "root").c_str(), Env("GNSS_TEST_MYSQL_PASSWORD").c_str(), nullptr,
                         static_cast<unsigned>(std::atoi(Env("GNSS_TEST_MYSQL_PORT").c_str())), nullptr,
                         0) == nullptr ||
      mysql_query(db, ("CREATE DATABASE " + db_name + " CHARACTER SET utf8mb4").c_str()) != 0 ||
      mysql_select_db(db, db_name.c_str()) != 0) {
    std::fprintf(stderr, "%s\n", mysql_error(db));
    return 1;
  }
  mysql_set_character_set(db, "utf8mb4");
  const std::string flush_before = FlushSetting(db);
  if (mysql_query(db, Sprintf("SET GLOBAL innodb_flush_log_at_trx_commit = %d", int64_t{flush}).c_str()) != 0) {
    std::fprintf(stderr, "%s\n", mysql_error(db));
    return 1;
  }
  const std::string flush_run = FlushSetting(db);
  const std::string conn = Sprintf("%s:%s@tcp(%s:%s)/%s?charset=utf8mb4", Env("GNSS_TEST_MYSQL_USER", "root"),
                                   Env("GNSS_TEST_MYSQL_PASSWORD"), Env("GNSS_TEST_MYSQL_HOST", "127.0.0.1"),
                                   Env("GNSS_TEST_MYSQL_PORT"), db_name);
  ConfigDatasourceAll("gnss", conn, "mysql", "", "", "");
  ConfigDatasourceAll("data", conn, "mysql", "", "", "");
  StartDBQueue();

  RouteEnv setup;
  setup.session_db = db_name;
  HttpServerOptions options;
  options.addr = "127.0.0.1:0";
  HttpServer server(options, RouteHandler(AccountAuthRoutes()[0], std::make_shared<const RouteEnv>(setup)));
  if (Error err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });  // ends with Shutdown below
  const std::string month = SessionTableName(Time::Now());
  {
    Client warm(server.Port());  // makes the monthly table before the clock starts
    if (warm.Post(R"({"list":[]})") != R"({"code":0})") {
      std::fprintf(stderr, "the route did not answer\n");
      return 1;
    }
  }

  std::atomic<int> failures{0};
  const bool count_allocations = Env("GNSS_BENCH_ALLOCATIONS") == "1";
  t_uncounted = true;  // the waiting below is the bench's
  g_allocations = 0;
  g_counting = count_allocations;
  auto start = Steady::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < clients; ++c) {
    callers.emplace_back([&, c] {
      t_uncounted = true;
      Client client(server.Port());
      // A client owns a run of sessions and reports each of them in turn.
      const int own = requests * per_request / kReportsPerSession;
      int next = 0;
      for (int r = 0; r < requests; ++r) {
        std::string list = "[";
        for (int i = 0; i < per_request; ++i, ++next) {
          if (i > 0) list += ',';
          list += Report(c * own + next % own, next / own);
        }
        std::string reply = client.Post(R"({"list":)" + list + "]}");
        if (reply != R"({"code":0})" && failures.fetch_add(1) == 0) {
          std::fprintf(stderr, "first failed reply: %s\n", reply.empty() ? "(none)" : reply.c_str());
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  const double answered = Seconds(start);
  // Every row is in once both queues have nothing pending (waiting, taken
  // or held); the rows are counted afterwards.
  double shard_done = 0;
  double month_done = 0;
  while ((shard_done == 0 || month_done == 0) && Seconds(start) < 300) {
    if (shard_done == 0 && logDbQueue().Pending() == 0) shard_done = Seconds(start);
    if (month_done == 0 && logsDbExecQueue().Pending() == 0) month_done = Seconds(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int64_t shard_rows = CountShardRows(db, month);
  const int64_t month_rows = CountRows(db, month);
  const double stored = std::max(shard_done, month_done);
  g_counting = false;
  const uint64_t allocations = g_allocations.load();
  server.Shutdown();
  serving.join();

  const double loop = PlainLoop(db, sessions, "frontend_session_209912");
  const int64_t loop_shard = CountShardRows(db, "frontend_session_209912");
  const int64_t loop_month = CountRows(db, "frontend_session_209912");
  constexpr int kQueueWorkers = 4;  // the most workers of each session queue
  const double per_text = MakeTables(db, "frontend_session_209911")
                              ? StatementPerText(conn, sessions, "frontend_session_209911", kQueueWorkers)
                              : -1;
  const int64_t text_shard = CountShardRows(db, "frontend_session_209911");
  const int64_t text_month = CountRows(db, "frontend_session_209911");
  mysql_query(db, ("DROP DATABASE " + db_name).c_str());
  mysql_query(db, ("SET GLOBAL innodb_flush_log_at_trx_commit = " + flush_before).c_str());
  mysql_close(db);

  const gnss::UsableCpuCount cpus = gnss::UsableCpus();
  std::printf("load average: %s, CPUs: %zu (%s)\n", LoadAverage().c_str(), cpus.count, cpus.Describe().c_str());
  std::printf("server: innodb_flush_log_at_trx_commit = %s for the run (%s before)\n", flush_run.c_str(),
              flush_before.c_str());
  std::printf("reports: %d (%d sessions x %d), %d clients x %d requests x %d reports\n", reports, sessions,
              kReportsPerSession, clients, requests, per_request);
  std::printf("http: answered in %.3f s, rows stored in %.3f s: %.0f reports/s; shard rows %lld, monthly rows %lld\n",
              answered, stored, reports / stored, static_cast<long long>(shard_rows),
              static_cast<long long>(month_rows));
  std::printf("queues: shard rows written at %.3f s, monthly rows at %.3f s\n", shard_done, month_done);
  std::printf("loop: %.3f s: %.0f reports/s; shard rows %lld, monthly rows %lld\n", loop, reports / loop,
              static_cast<long long>(loop_shard), static_cast<long long>(loop_month));
  std::printf("statement per text (%d+%d connections): %.3f s: %.0f reports/s; shard rows %lld, monthly rows %lld\n",
              kQueueWorkers, kQueueWorkers, per_text, reports / per_text, static_cast<long long>(text_shard),
              static_cast<long long>(text_month));
  std::printf("ratio http/loop: %.2f, http/statement per text: %.2f\n", loop / stored, per_text / stored);
  if (count_allocations) {
    std::printf(
        "allocations (malloc, calloc, realloc; all threads but the callers'): %llu: %.1f per request, %.1f "
        "per report\n",
        static_cast<unsigned long long>(allocations), static_cast<double>(allocations) / (clients * requests),
        static_cast<double>(allocations) / reports);
  }
  const bool lost = failures.load() != 0 || shard_rows != reports || month_rows != sessions || loop < 0 ||
                    loop_shard != reports || loop_month != sessions || per_text < 0 || text_shard != reports ||
                    text_month != sessions;
  if (lost) std::printf("LOST: %d failed requests, or rows missing\n", failures.load());
  return lost ? 1 : 0;
}

}  // namespace
}  // namespace gnss

// Every allocation of the process passes here; the sanitizers' builds keep
// their own allocator and count nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void* malloc(size_t n) {
  gnss::CountAllocation();
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
  gnss::CountAllocation();
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
  gnss::CountAllocation();
  return __libc_realloc(p, n);
}
}
#endif

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  int requests = argc > 2 ? std::atoi(argv[2]) : 100;
  int per_request = argc > 3 ? std::atoi(argv[3]) : 8;
  int flush = argc > 4 ? std::atoi(argv[4]) : 1;
  return gnss::Run(clients, requests, per_request, flush);
}
