/*
 * Runs SQL against a MySQL server through the C connector and hands back fully read results. A
 * pool lends a connection for one statement or, through Begin, for a whole transaction, and takes
 * it back unless the connection is lost or the transaction's end failed. Statements without
 * arguments go over the text protocol, those with arguments are prepared, and both paths fill the
 * same row structure. Errors travel as text that carries the server's number, which the helpers
 * near the end read back. Connected connections are also listed process-wide, so that a stopping
 * process can ask the servers to end the statements still running.
 */
#include "data/db_driver.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "foundation/format.h"
#include "foundation/no_destructor.h"

namespace gnss {
namespace {

// Both texts lack the "Error " prefix, so DbErrorNumber gives 0 for them and they do not count as
// a connection loss.
constexpr std::string_view kErrTxDone = "sql: transaction has already been committed or rolled back";
constexpr std::string_view kErrPoolClosed = "sql: database is closed";

// The library's global setup is not thread-safe, and connections may first be made on several
// threads at once, so it runs under call_once before the first mysql_init.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The client-side numbers after which a connection is of no further use. MysqlError and StmtError
// set broken_ on them, and IsConnectionLossError applies the same list to an error's text. A
// number the server itself sends, such as a deadlock, is not in it and leaves the connection in
// use.
bool IsLossNumber(int n) {
  switch (n) {
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      return true;
    default:
      return false;
  }
}

// Builds the one format that DbErrorNumber and DbErrorCodeText take apart again, so a change here
// must be made there too. Number 1146 with state 42S02 gives "Error 1146 (42S02): " and the
// message. A null state becomes HY000 and a null message an empty one.
Error MakeError(unsigned number, const char* state, const char* message) {
  return Error(Sprintf("Error %d (%s): %s", static_cast<int64_t>(number), state != nullptr ? state : "HY000",
                       message != nullptr ? message : ""));
}

bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsDateTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_NEWDATE;
}

// Reads exactly n digits at pos. A short text or another character clears ok, and nothing here
// sets it back, so a caller can make several reads and test the flag once after them.
int ReadDigits(std::string_view s, size_t pos, size_t n, bool* ok) {
  int v = 0;
  if (pos + n > s.size()) {
    *ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A date or date-time column's text ("2024-03-05", "2024-03-05 07:08:09.123")
// as a time of the connection's zone; the zero date gives the zero time.
Result<Time> ParseDateTimeText(std::string_view s, const Zone* loc) {
  bool ok = true;
  int year = ReadDigits(s, 0, 4, &ok);
  int month = ReadDigits(s, 5, 2, &ok);
  int day = ReadDigits(s, 8, 2, &ok);
  // The flag is tested first: once the day has been read, the text has at least ten characters and
  // indexing 4 and 7 stays in range.
  if (!ok || s[4] != '-' || s[7] != '-') return Fail<Time>(Sprintf("sql: cannot parse %q as a time", s));
  int hour = 0, minute = 0, second = 0, nanos = 0;
  if (s.size() > 10) {
    hour = ReadDigits(s, 11, 2, &ok);
    minute = ReadDigits(s, 14, 2, &ok);
    second = ReadDigits(s, 17, 2, &ok);
    if (!ok) return Fail<Time>(Sprintf("sql: cannot parse %q as a time", s));
    if (s.size() > 20 && s[19] == '.') {
      // The first digit after the dot counts 100,000,000 nanoseconds and each further one a tenth
      // of that, so ".123" gives 123,000,000 without padding. After nine digits scale is 0 and the
      // loop ends, leaving further ones unread.
      int scale = 100000000;
      for (size_t i = 20; i < s.size() && scale > 0; ++i, scale /= 10) {
        if (s[i] < '0' || s[i] > '9') return Fail<Time>(Sprintf("sql: cannot parse %q as a time", s));
        nanos += (s[i] - '0') * scale;
      }
    }
  }
  // The zero date has no civil form, as month and day start at 1, so it must be caught before
  // FromCivil. The time of day is ignored in this test.
  if (year == 0 && month == 0 && day == 0) return Ok(Time());
  return Ok(Time::FromCivil(year, month, day, hour, minute, second, nanos, loc));
}

// Writes a time received in binary form as text, for the cells that BinaryCell returns as bytes.
std::string FormatMysqlTime(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  std::string out;
  if (type == MYSQL_TYPE_TIME) {
    // A TIME value is a span and may pass 24 hours, so its days are folded into the hours: 1 day
    // and 10 hours give "34:00:00".
    out = Sprintf("%s%02d:%02d:%02d", t.neg ? "-" : "", static_cast<int64_t>(t.day * 24 + t.hour),
                  static_cast<int64_t>(t.minute), static_cast<int64_t>(t.second));
  } else if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    return Sprintf("%04d-%02d-%02d", static_cast<int64_t>(t.year), static_cast<int64_t>(t.month),
                   static_cast<int64_t>(t.day));
  } else {
    out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int64_t>(t.year), static_cast<int64_t>(t.month),
                  static_cast<int64_t>(t.day), static_cast<int64_t>(t.hour), static_cast<int64_t>(t.minute),
                  static_cast<int64_t>(t.second));
  }
  // second_part holds microseconds, padded to six digits and then cut to the column's precision:
  // 120000 with 3 decimals gives ".120". With decimals outside 1 to 6 no fraction is written.
  if (decimals > 0 && decimals <= 6) {
    std::string frac = Sprintf("%06d", static_cast<int64_t>(t.second_part));
    out += '.';
    out += frac.substr(0, decimals);
  }
  return out;
}

// Storage behind one bound parameter; the bind points into it.
struct ParamSlot {
  long long integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
};

// Turns one argument into a connector bind, with the value held in slot. Integers and booleans are
// widened to 64 bits and floats to double, so few wire types are needed; the other kinds go as
// text, blob or date-time.
void BindParam(const AnyValue& v, const DataSourceName& dsn, ParamSlot& slot, MYSQL_BIND& bind) {
  // Starts from a cleared bind, so members not set below, such as is_null and is_unsigned, are
  // zero for the connector.
  std::memset(&bind, 0, sizeof(bind));
  auto bind_text = [&](std::string text, enum_field_types type) {
    slot.text = std::move(text);
    slot.length = slot.text.size();
    bind.buffer_type = type;
    bind.buffer = slot.text.data();
    bind.buffer_length = slot.length;
    bind.length = &slot.length;
  };
  switch (v.kind()) {
    case ValueKind::kNone:
      bind.buffer_type = MYSQL_TYPE_NULL;
      return;
    case ValueKind::kBool:
      slot.integer = v.AsBool() ? 1 : 0;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &slot.integer;
      return;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
      slot.integer = v.AsSigned();
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &slot.integer;
      return;
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
      // The cast keeps the 64 bits as they are, and is_unsigned tells the server how to read them.
      // Without the flag a value above the signed maximum would arrive negative.
      slot.integer = static_cast<long long>(v.AsUnsigned());
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &slot.integer;
      bind.is_unsigned = 1;
      return;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      slot.real = v.AsDouble();
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &slot.real;
      return;
    case ValueKind::kText:
      bind_text(v.AsText(), MYSQL_TYPE_STRING);
      return;
    case ValueKind::kBytes:
      bind_text(v.AsBytes().data, MYSQL_TYPE_BLOB);
      return;
    case ValueKind::kTime: {
      const Time& t = v.AsTime();
      // The zero time is sent as MySQL's zero date in text form. ParseDateTimeText and BinaryCell
      // turn that date back into the zero time when reading with parse_time.
      if (t.IsZero()) {
        bind_text("0000-00-00 00:00:00", MYSQL_TYPE_STRING);
        return;
      }
      // The time is converted to the connection string's zone before it is split into fields, the
      // same zone that reading uses, so a stored instant comes back unchanged.
      CivilTime c = t.In(dsn.loc).Civil();
      slot.time.year = static_cast<unsigned>(c.year);
      slot.time.month = static_cast<unsigned>(c.month);
      slot.time.day = static_cast<unsigned>(c.day);
      slot.time.hour = static_cast<unsigned>(c.hour);
      slot.time.minute = static_cast<unsigned>(c.minute);
      slot.time.second = static_cast<unsigned>(c.second);
      // The connector counts microseconds here, so the last three digits of the nanoseconds are
      // cut off: 123456789 is sent as 123456.
      slot.time.second_part = static_cast<unsigned long>(c.nanosecond / 1000);
      slot.time.time_type = MYSQL_TIMESTAMP_DATETIME;
      bind.buffer_type = MYSQL_TYPE_DATETIME;
      bind.buffer = &slot.time;
      return;
    }
    case ValueKind::kError:
      bind_text(v.AsError().message(), MYSQL_TYPE_STRING);
      return;
    case ValueKind::kObject:
      bind_text(v.AsObject() ? v.AsObject()->TextForm() : std::string(), MYSQL_TYPE_STRING);
      return;
  }
}

// Storage behind one result column of a prepared statement.
// Room for the text of any FLOAT or DOUBLE cell.
constexpr size_t kFloatTextMax = 400;
// The first buffer of a text or blob cell of a row-limited query.
constexpr unsigned long kStreamedCellStart = 4096;

// The connector writes each fetched row through the pointers bound to these slots, so the vector
// that holds them keeps its size while bound, and a row's cells must be copied out before the next
// fetch overwrites them.
struct ColumnSlot {
  enum_field_types type = MYSQL_TYPE_NULL;
  bool is_unsigned = false;
  unsigned decimals = 0;
  long long integer = 0;
  MYSQL_TIME time{};
  std::string buffer;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Process-wide bounds in nanoseconds, 0 for none. Connect reads them once per connection, so a
// change applies to connections made afterwards and not to those already open.
std::atomic<int64_t> g_lock_wait_ns{kDefaultDbLockWait.count()};
std::atomic<int64_t> g_io_timeout_ns{kDefaultDbIoTimeout.count()};

// Set while a KeepStatementsAtStop lives on the thread.
thread_local bool t_keep_at_stop = false;

}  // namespace

// Declared outside the unnamed namespace because it must be the same type that DbTx and the pool
// refer to; inside, it would be a second, unrelated class.
class DbConnection;

namespace {

// The connections of the process that are connected, for the end of the
// process to find the statements they run.
struct LiveConnections {
  std::mutex mu;
  std::unordered_set<DbConnection*> set;  // guarded by mu
};

LiveConnections& Live() {
  static NoDestructor<LiveConnections> live;
  return *live;
}

}  // namespace

// One connection to the server, made on first use.
class DbConnection {
 public:
  // What the connection does now, for EndRunningStatements.
  enum Activity : int { kIdle = 0, kRunning = 1, kKept = 2 };

  explicit DbConnection(const DataSourceName& dsn) : dsn_(dsn) {}
  // The connection leaves the live set before its handle is closed, under the lock, so
  // EndRunningStatements cannot meet a half-destroyed object.
  ~DbConnection() {
    if (listed_) {
      std::lock_guard lock(Live().mu);
      Live().set.erase(this);
    }
    if (mysql_ != nullptr) mysql_close(mysql_);
  }
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  bool broken() const { return broken_; }
  const DataSourceName& dsn() const { return dsn_; }
  unsigned long server_id() const { return server_id_; }
  // Read from other threads while the owner changes it. Relaxed order is enough because the value
  // guards no other data: the server id is published through the mutex of the live set.
  Activity activity() const { return static_cast<Activity>(activity_.load(std::memory_order_relaxed)); }

  // Meant to be called once, before any statement. The options must be set between mysql_init and
  // mysql_real_connect to take effect. After a failure the object stays unlisted, and its
  // destructor frees the handle.
  Error Connect() {
    InitLibrary();
    mysql_ = mysql_init(nullptr);
    if (mysql_ == nullptr) return Error("sql: out of memory for a connection");
    const DataSourceName& d = dsn_;
    // The protocol is forced because the connector otherwise takes the host name "localhost" to
    // mean the local socket, even where the connection string asks for TCP.
    unsigned protocol = d.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, d.charset.c_str());
    // Files of the client machine are never sent on a server's request.
    unsigned no_local_infile = 0;
    mysql_optionsv(mysql_, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
    // The connector takes whole seconds, so a bound is rounded up: 1500 ms becomes 2, and 1 ms
    // becomes 1 rather than 0, which would mean no bound.
    auto seconds = [](Duration t) {
      return static_cast<unsigned>((t.count() + kSecond.count() - 1) / kSecond.count());
    };
    // A server that stops answering (halted, or behind a partition) fails
    // the statement as a lost one once the service's bound has passed, where
    // the connection string sets no bound of its own.
    const Duration io{g_io_timeout_ns.load()};
    auto bound = [&](Duration own) { return own.count() > 0 ? own : io; };
    // Connecting gets the smaller of the general bound and kDbConnectBound. With the general bound
    // switched off, io is 0 and no connect timeout is set unless the connection string has one.
    const Duration connect_bound = io.count() > 0 ? std::min(io, kDbConnectBound) : io;
    if (Duration t = d.timeout.count() > 0 ? d.timeout : connect_bound; t.count() > 0) {
      unsigned s = seconds(t);
      mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (Duration t = bound(d.read_timeout); t.count() > 0) {
      unsigned s = seconds(t);
      mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (Duration t = bound(d.write_timeout); t.count() > 0) {
      unsigned s = seconds(t);
      mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    const char* host = d.net == "unix" ? "localhost" : d.host.c_str();
    const char* socket = d.net == "unix" ? d.socket.c_str() : nullptr;
    unsigned port = d.net == "unix" ? 0 : static_cast<unsigned>(d.port);
    // The lock-wait bound, in the connect's own exchange.
    if (const int64_t wait_s = g_lock_wait_ns.load() / kSecond.count(); wait_s > 0) {
      const std::string init = Sprintf("SET SESSION lock_wait_timeout=%d, innodb_lock_wait_timeout=%d", wait_s, wait_s);
      mysql_optionsv(mysql_, MYSQL_INIT_COMMAND, init.c_str());
    }
    if (mysql_real_connect(mysql_, host, d.user.c_str(), d.has_password ? d.password.c_str() : nullptr,
                           d.database.empty() ? nullptr : d.database.c_str(), port, socket, 0) == nullptr) {
      broken_ = true;
      return MysqlError();
    }
    // The id is stored before the connection is listed, so whoever finds it in the set under the
    // lock also sees the right id.
    server_id_ = mysql_thread_id(mysql_);
    std::lock_guard lock(Live().mu);
    Live().set.insert(this);
    listed_ = true;
    return Error::None();
  }

  // Without arguments the text protocol is used, which needs no prepare round trip. The error is
  // passed on by its message alone, and that loses nothing, as the number is part of the text.
  Result<DbExecResult> Exec(std::string_view sql, std::span<const AnyValue> args) {
    Busy busy(*this);
    DbExecResult result;
    Error err = args.empty() ? RunText(sql, nullptr, &result) : RunPrepared(sql, args, nullptr, &result);
    if (err) return Fail<DbExecResult>(err.message());
    return Ok(result);
  }

  // Sends all statements as one text and collects one result each, in order. With three statements
  // of which the second fails, done holds one entry, err is the second's error, and the third did
  // not run. The size of done is thus the index of the failing statement.
  DbSeriesResult ExecSeries(std::span<const std::string_view> sqls) {
    DbSeriesResult out;
    if (sqls.empty()) return out;
    Busy busy(*this);
    std::string text;
    size_t bytes = 0;
    // Counts two bytes per statement for the ";\n" between them, so the text is built in one
    // allocation.
    for (std::string_view sql : sqls) bytes += sql.size() + 2;
    text.reserve(bytes);
    for (std::string_view sql : sqls) {
      if (!text.empty()) text += ";\n";
      text += sql;
    }
    // Several statements in one text are accepted only for the length of
    // this call: the connection goes back to one statement per text on every
    // way out, and one that cannot is dropped from the pool.
    if (mysql_set_server_option(mysql_, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
      out.err = MysqlError();
      return out;
    }
    if (mysql_real_query(mysql_, text.data(), text.size()) != 0) {
      out.err = MysqlError();
    } else {
      for (;;) {
        MYSQL_RES* res = mysql_store_result(mysql_);
        // A statement that returns rows has them read and dropped. A null result is normal for one
        // without rows, but if columns were announced it means the result broke off.
        if (res != nullptr) {
          mysql_free_result(res);
        } else if (mysql_field_count(mysql_) != 0) {
          out.err = MysqlError();
          break;
        }
        DbExecResult r;
        r.rows_affected = static_cast<int64_t>(mysql_affected_rows(mysql_));
        r.last_insert_id = static_cast<int64_t>(mysql_insert_id(mysql_));
        out.done.push_back(r);
        // A negative status means that no result is left, 0 that the next one is ready, and a
        // positive one that the next statement failed. The server stops at that statement.
        int status = mysql_next_result(mysql_);
        if (status < 0) break;
        if (status > 0) {
          out.err = MysqlError();  // the next statement's
          break;
        }
      }
      // Callers match the entries of done to the statements by position, so a differing count is
      // reported as an error even though no statement failed.
      if (!out.err && out.done.size() != sqls.size()) {
        out.err = Error("sql: the server answered fewer statements than were sent");
      }
    }
    // Results left unread would make the next command on this connection fail as out of sync, and
    // the option call below is such a command. The error has already been copied into err, so
    // these calls cannot overwrite it.
    DrainResults();
    if (mysql_set_server_option(mysql_, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) broken_ = true;
    return out;
  }

  // Reads the whole result, up to the limit, before it returns. The DbRows owns its data and needs
  // no connection, which is why the pool can take the connection back at once.
  Result<std::unique_ptr<DbRows>> Query(std::string_view sql, std::span<const AnyValue> args, size_t max_rows = 0) {
    Busy busy(*this);
    RowsData data;
    data.max_rows = max_rows;
    Error err = args.empty() ? RunText(sql, &data, nullptr) : RunPrepared(sql, args, &data, nullptr);
    if (err) return {nullptr, err};
    auto rows = std::make_unique<DbRows>(std::move(data.columns), std::move(data.rows));
    rows->SetMoreThanLimit(data.more);
    return Ok(std::move(rows));
  }

 private:
  // Marks the connection as running a statement of its thread's kind.
  class Busy {
   public:
    explicit Busy(DbConnection& c) : c_(c) {
      // The thread's mark is read when the statement starts, so a KeepStatementsAtStop must
      // already exist by then to protect it. The destructor sets the state back to idle on every
      // way out, errors included.
      c_.activity_.store(t_keep_at_stop ? kKept : kRunning, std::memory_order_relaxed);
    }
    ~Busy() { c_.activity_.store(kIdle, std::memory_order_relaxed); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    DbConnection& c_;
  };

  struct RowsData {
    std::vector<std::string> columns;
    std::vector<std::vector<AnyValue>> rows;
    size_t max_rows = 0;  // 0: every row
    bool more = false;    // rows past max_rows followed and were dropped
    // True when the row about to be read is one past the limit.
    bool Full() {
      if (max_rows == 0 || rows.size() < max_rows) return false;
      more = true;
      return true;
    }
  };

  // Must directly follow the failed call, because the next connector call replaces the number and
  // the text. It also marks the connection broken on a loss, so each failure should pass through
  // here or StmtError for the pool to notice.
  Error MysqlError() {
    unsigned n = mysql_errno(mysql_);
    if (IsLossNumber(static_cast<int>(n))) broken_ = true;
    return MakeError(n, mysql_sqlstate(mysql_), mysql_error(mysql_));
  }

  Error StmtError(MYSQL_STMT* st) {
    unsigned n = mysql_stmt_errno(st);
    if (IsLossNumber(static_cast<int>(n))) broken_ = true;
    return MakeError(n, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }

  static std::vector<std::string> ColumnNames(MYSQL_RES* res) {
    std::vector<std::string> names;
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    names.reserve(n);
    for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
    return names;
  }

  // Statements without bound arguments: the text protocol, every cell text.
  Error RunText(std::string_view sql, RowsData* out, DbExecResult* result) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return MysqlError();
    bool first = true;
    for (;;) {
      // The rows the caller reads are taken from the connection one by one
      // (no second copy in the connector); a result that breaks off shows as
      // the connection's error after the last row read.
      MYSQL_RES* res = first && out != nullptr ? mysql_use_result(mysql_) : mysql_store_result(mysql_);
      if (res == nullptr) {
        // No rows: a statement, or a result that broke off while it came in.
        if (mysql_field_count(mysql_) != 0 || mysql_errno(mysql_) != 0) return MysqlError();
        if (first && result != nullptr) {
          result->rows_affected = static_cast<int64_t>(mysql_affected_rows(mysql_));
          result->last_insert_id = static_cast<int64_t>(mysql_insert_id(mysql_));
        }
      } else {
        if (first && out != nullptr) {
          Error err = ReadTextRows(res, out);
          if (err) {
            // The current result must be freed before the following ones can be reached. Freeing
            // an unbuffered result also reads its remaining rows off the connection.
            mysql_free_result(res);
            DrainResults();
            return err;
          }
        }
        mysql_free_result(res);
      }
      first = false;
      int status = mysql_next_result(mysql_);
      if (status > 0) return MysqlError();
      if (status < 0) break;
    }
    return Error::None();
  }

  void DrainResults() {
    while (mysql_next_result(mysql_) == 0) {
      MYSQL_RES* res = mysql_store_result(mysql_);
      if (res != nullptr) mysql_free_result(res);
    }
  }

  // Fills out with one vector per row. A NULL cell becomes an empty AnyValue, a date cell a Time
  // when parse_time is set, and the other cells their raw bytes. The caller frees res in every
  // case.
  Error ReadTextRows(MYSQL_RES* res, RowsData* out) {
    out->columns = ColumnNames(res);
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    out->rows.reserve(static_cast<size_t>(mysql_num_rows(res)));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // Past the limit nothing is kept: the caller's free of the result
      // reads the rest off the connection and drops it.
      if (out->Full()) return Error::None();
      // The lengths belong to the current row and are needed because a cell may contain zero
      // bytes, where a C string would end early.
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<AnyValue> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] == nullptr) {
          cells.emplace_back();
          continue;
        }
        std::string_view text(row[i], lengths[i]);
        if (dsn_.parse_time && IsDateTimeType(fields[i].type)) {
          auto [t, err] = ParseDateTimeText(text, dsn_.loc);
          if (err) return err;
          cells.emplace_back(t);
        } else {
          cells.emplace_back(Bytes{std::string(text)});
        }
      }
      out->rows.push_back(std::move(cells));
    }
    // A null row means either the end of the result or a connection that failed midway; the error
    // number tells which. Without this test a cut-off result would pass for a complete one.
    if (mysql_errno(mysql_) != 0) return MysqlError();
    return Error::None();
  }

  // Statements with bound arguments: a prepared statement, typed cells.
  Error RunPrepared(std::string_view sql, std::span<const AnyValue> args, RowsData* out, DbExecResult* result) {
    std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> st(mysql_stmt_init(mysql_), &mysql_stmt_close);
    if (!st) return MysqlError();
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return StmtError(st.get());
    unsigned long count = mysql_stmt_param_count(st.get());
    // The bind call takes no array length and reads as many entries as the statement has
    // placeholders, so a mismatch must be stopped here before it could read past the end of binds.
    if (count != args.size()) {
      return Error(Sprintf("sql: expected %d arguments, got %d", static_cast<int64_t>(count),
                           static_cast<int64_t>(args.size())));
    }
    // Both vectors get their final size before the first bind, so the addresses stored in the
    // binds stay valid until the statement has run.
    std::vector<ParamSlot> slots(args.size());
    std::vector<MYSQL_BIND> binds(args.size());
    for (size_t i = 0; i < args.size(); ++i) BindParam(args[i], dsn_, slots[i], binds[i]);
    if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) return StmtError(st.get());
    if (mysql_stmt_execute(st.get()) != 0) return StmtError(st.get());

    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(st.get()),
                                                                  &mysql_free_result);
    if (!meta) {
      // Missing metadata is normal for a statement without a result set, such as an UPDATE; the
      // error number separates that from a failure.
      if (mysql_stmt_errno(st.get()) != 0) return StmtError(st.get());
      if (result != nullptr) {
        result->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
        result->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st.get()));
      }
      return Error::None();
    }
    // With a row limit the rows are read one by one off the connection, so
    // no more than the limit is ever held; else they are stored first, which
    // gives every column's longest cell for the buffers below.
    const bool streamed = out != nullptr && out->max_rows > 0;
    if (!streamed) {
      // The attribute must be set before the rows are stored, since the connector measures the
      // longest cell while storing. The buffers below take their size from max_length.
      my_bool update_max = 1;
      mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
      if (mysql_stmt_store_result(st.get()) != 0) return StmtError(st.get());
    }
    if (out == nullptr) return Error::None();  // rows of an Exec are dropped

    out->columns = ColumnNames(meta.get());
    unsigned n = mysql_num_fields(meta.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<ColumnSlot> cols(n);
    std::vector<MYSQL_BIND> rbinds(n);
    for (unsigned i = 0; i < n; ++i) {
      ColumnSlot& c = cols[i];
      MYSQL_BIND& b = rbinds[i];
      std::memset(&b, 0, sizeof(b));
      c.type = fields[i].type;
      c.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      c.decimals = fields[i].decimals;
      b.is_null = &c.is_null;
      b.error = &c.error;
      b.length = &c.length;
      // Integer columns of every width are fetched into one 64-bit slot; the column's sign is kept
      // so that BinaryCell can pick the matching type.
      if (IsIntegerType(c.type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = c.is_unsigned;
      } else if (c.type == MYSQL_TYPE_FLOAT || c.type == MYSQL_TYPE_DOUBLE) {
        // Floats come as the server writes them in the text protocol (the
        // connector converts with the server's own rule: FLOAT 3.1415927 is
        // "3.14159", DOUBLE 1e21 "1e21"), so a bound query answers the same
        // text as the same query with literals.
        c.buffer.resize(kFloatTextMax);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.buffer.data();
        b.buffer_length = c.buffer.size();
      } else if (IsDateTimeType(c.type) || c.type == MYSQL_TYPE_TIME) {
        b.buffer_type = c.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : c.type;
        b.buffer = &c.time;
      } else if (c.type == MYSQL_TYPE_NULL) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else {
        // Streamed rows have no longest cell yet: a longer one is fetched again whole.
        c.buffer.resize(streamed ? std::clamp<unsigned long>(fields[i].length, 1, kStreamedCellStart)
                                 : std::max<unsigned long>(fields[i].max_length, 1));
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.buffer.data();
        b.buffer_length = c.buffer.size();
      }
    }
    if (mysql_stmt_bind_result(st.get(), rbinds.data()) != 0) return StmtError(st.get());
    out->rows.reserve(static_cast<size_t>(mysql_stmt_num_rows(st.get())));
    for (;;) {
      int rc = mysql_stmt_fetch(st.get());
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtError(st.get());
      // Tested before the handling of long cells, so no work is spent on a row that is about to be
      // dropped.
      if (out->Full()) {
        // The rest is read off the connection and dropped.
        if (mysql_stmt_free_result(st.get()) != 0) return StmtError(st.get());
        break;
      }
      if (rc == MYSQL_DATA_TRUNCATED) {
        // A cell longer than its column's reported maximum: fetch it again whole.
        for (unsigned i = 0; i < n; ++i) {
          ColumnSlot& c = cols[i];
          if (!c.error || rbinds[i].buffer_type != MYSQL_TYPE_BLOB) continue;
          if (c.length <= c.buffer.size()) {
            return Error(Sprintf("sql: value of column %s does not fit", out->columns[i]));
          }
          c.buffer.resize(c.length);
          rbinds[i].buffer = c.buffer.data();
          rbinds[i].buffer_length = c.buffer.size();
          if (mysql_stmt_fetch_column(st.get(), &rbinds[i], i, 0) != 0) return StmtError(st.get());
        }
      }
      std::vector<AnyValue> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) cells.push_back(BinaryCell(cols[i]));
      out->rows.push_back(std::move(cells));
    }
    while (mysql_stmt_next_result(st.get()) == 0) mysql_stmt_free_result(st.get());
    return Error::None();
  }

  // Turns a fetched slot into a cell of its own, copying text out of the shared buffer. NULL is
  // tested first because the slot may still hold the value of an earlier row.
  AnyValue BinaryCell(const ColumnSlot& c) const {
    if (c.is_null || c.type == MYSQL_TYPE_NULL) return AnyValue();
    if (IsIntegerType(c.type)) {
      // The connector wrote the unsigned value's bits into the signed slot, and the cast reads
      // them back unchanged.
      if (c.is_unsigned) return AnyValue(static_cast<uint64_t>(c.integer));
      return AnyValue(static_cast<int64_t>(c.integer));
    }
    if (IsDateTimeType(c.type)) {
      // Without parse_time dates are returned as bytes, the form they have on the text path too.
      // With it, the zero date becomes the zero time, just as in ParseDateTimeText.
      if (!dsn_.parse_time) return AnyValue(Bytes{FormatMysqlTime(c.time, c.type, c.decimals)});
      if (c.time.year == 0 && c.time.month == 0 && c.time.day == 0) return AnyValue(Time());
      return AnyValue(Time::FromCivil(static_cast<int>(c.time.year), static_cast<int>(c.time.month),
                                      static_cast<int>(c.time.day), static_cast<int>(c.time.hour),
                                      static_cast<int>(c.time.minute), static_cast<int>(c.time.second),
                                      static_cast<int>(c.time.second_part * 1000), dsn_.loc));
    }
    // TIME stays text whatever parse_time says, since it can be negative or longer than a day and
    // is no point in time.
    if (c.type == MYSQL_TYPE_TIME) return AnyValue(Bytes{FormatMysqlTime(c.time, c.type, c.decimals)});
    // The reported length is the cell's full size, so it is capped at what the buffer holds to
    // keep the copy within it.
    return AnyValue(Bytes{std::string(c.buffer.data(), std::min<size_t>(c.length, c.buffer.size()))});
  }

  const DataSourceName dsn_;
  MYSQL* mysql_ = nullptr;
  bool broken_ = false;
  bool listed_ = false;          // in Live()
  unsigned long server_id_ = 0;  // the server's id of the connection (CONNECTION_ID())
  std::atomic<int> activity_{kIdle};
};

// The state shared by a DbPool and its open transactions. Each DbTx holds a reference, so a
// transaction can still end after its DbPool object is gone. It has no lock of its own, so a pool
// and its transactions must not be used from two threads at once.
class DbPoolState {
 public:
  explicit DbPoolState(DataSourceName dsn) : dsn(std::move(dsn)) {}

  // Lends out the connection returned last, or makes a new one when none is idle; there is no
  // upper limit here. An idle connection is not probed first, so one that the server has closed
  // shows up as the error of its next statement.
  Result<std::shared_ptr<DbConnection>> Acquire() {
    if (closed) return {nullptr, Error(std::string(kErrPoolClosed))};
    if (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      return Ok(std::move(conn));
    }
    auto conn = std::make_shared<DbConnection>(dsn);
    if (Error err = conn->Connect()) return {nullptr, err};
    return Ok(std::move(conn));
  }

  // A connection that is not put back loses its last owner here and is closed. That is the end of
  // broken ones, and of those that come back after the pool was closed. A null pointer is ignored.
  void Release(std::shared_ptr<DbConnection> conn) {
    if (!closed && conn && !conn->broken()) idle.push_back(std::move(conn));
  }

  DataSourceName dsn;
  std::vector<std::shared_ptr<DbConnection>> idle;
  bool closed = false;
};

// pos_ counts the rows passed so far. From 0, a result of two rows answers true, true and then
// false, and further calls keep answering false.
bool DbRows::Next() {
  if (pos_ >= rows_.size()) return false;
  ++pos_;
  return true;
}

void DbRows::Close() {
  rows_.clear();
  pos_ = 0;
}

// Takes over a connection on which START TRANSACTION has already succeeded. A set conn_ means that
// the transaction is open; Finish clears it, and every method tests it first.
DbTx::DbTx(std::shared_ptr<DbPoolState> pool, std::shared_ptr<DbConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

DbTx::~DbTx() {
  // A failed rollback drops the connection, which ends the transaction too.
  if (conn_) (void)Finish("ROLLBACK");
}

Result<DbExecResult> DbTx::Exec(std::string_view sql, std::span<const AnyValue> args) {
  if (!conn_) return Fail<DbExecResult>(std::string(kErrTxDone));
  return conn_->Exec(sql, args);
}

Result<std::unique_ptr<DbRows>> DbTx::Query(std::string_view sql, std::span<const AnyValue> args) {
  return QueryAtMost(sql, args, 0);
}

Result<std::unique_ptr<DbRows>> DbTx::QueryAtMost(std::string_view sql, std::span<const AnyValue> args,
                                                  size_t max_rows) {
  if (!conn_) return {nullptr, Error(std::string(kErrTxDone))};
  return conn_->Query(sql, args, max_rows);
}

DbSeriesResult DbTx::ExecSeries(std::span<const std::string_view> sqls) {
  if (!conn_) return DbSeriesResult{{}, Error(std::string(kErrTxDone))};
  return conn_->ExecSeries(sqls);
}

Error DbTx::Commit() {
  return Finish("COMMIT");
}

Error DbTx::Rollback() {
  return Finish("ROLLBACK");
}

Error DbTx::Finish(std::string_view statement) {
  if (!conn_) return Error(std::string(kErrTxDone));
  // conn_ is emptied before the statement runs, so the transaction counts as ended whatever the
  // outcome. A second Commit or Rollback gives kErrTxDone, and the destructor does nothing more.
  auto conn = std::move(conn_);
  conn_.reset();
  auto [result, err] = conn->Exec(statement, {});
  // The connection returns to the pool only after success. After a failure it might still be
  // inside the transaction, and the next borrower would run its statements there; dropping it
  // closes the session, which makes the server roll back what is still open.
  if (!err) pool_->Release(std::move(conn));
  return err;
}

DbPool::DbPool(DataSourceName dsn) : state_(std::make_shared<DbPoolState>(std::move(dsn))) {}

DbPool::~DbPool() = default;

// Checks the driver name and parses the connection string without touching the network. A wrong
// host or password therefore shows at the first statement or Begin.
Result<std::unique_ptr<DbPool>> DbPool::Open(std::string_view driver_name, std::string_view conn_string) {
  if (driver_name != "mysql") return {nullptr, Error(Sprintf("sql: unknown driver %q", driver_name))};
  auto [dsn, err] = ParseDSN(conn_string);
  if (err) return {nullptr, err};
  return Ok(std::make_unique<DbPool>(std::move(dsn)));
}

const DataSourceName& DbPool::dsn() const {
  return state_->dsn;
}

Result<DbExecResult> DbPool::Exec(std::string_view sql, std::span<const AnyValue> args) {
  auto [conn, err] = state_->Acquire();
  if (err) return Fail<DbExecResult>(err.message());
  auto result = conn->Exec(sql, args);
  // Returned after a failed statement too: Release itself drops the connection if the error was a
  // loss, while a mere SQL error leaves it usable.
  state_->Release(std::move(conn));
  return result;
}

Result<std::unique_ptr<DbRows>> DbPool::Query(std::string_view sql, std::span<const AnyValue> args) {
  return QueryAtMost(sql, args, 0);
}

Result<std::unique_ptr<DbRows>> DbPool::QueryAtMost(std::string_view sql, std::span<const AnyValue> args,
                                                    size_t max_rows) {
  auto [conn, err] = state_->Acquire();
  if (err) return {nullptr, err};
  auto result = conn->Query(sql, args, max_rows);
  state_->Release(std::move(conn));
  return result;
}

// Takes a connection out of the pool for the life of the transaction, so statements run on the
// pool meanwhile use a different one and do not see its uncommitted work.
Result<std::unique_ptr<DbTx>> DbPool::Begin() {
  auto [conn, err] = state_->Acquire();
  if (err) return {nullptr, err};
  auto [r, begin_err] = conn->Exec("START TRANSACTION", {});
  if (begin_err) {
    state_->Release(std::move(conn));
    return {nullptr, begin_err};
  }
  return Ok(std::make_unique<DbTx>(state_, std::move(conn)));
}

Error DbPool::Close() {
  // Set before the idle connections are closed. One still lent to a transaction stays open until
  // that ends, and Release then drops it instead of storing it.
  state_->closed = true;
  state_->idle.clear();
  return Error::None();
}

// Reads the number back out of the text made by MakeError: "Error 1213 (40001): ..." gives 1213.
// No error, a text with another beginning or one without digits there gives 0, which is also what
// the pool's own "sql: " errors get.
int DbErrorNumber(const Error& err) {
  std::string_view m = err.message();
  if (!err || m.substr(0, 6) != "Error ") return 0;
  int n = 0;
  auto [ptr, ec] = std::from_chars(m.data() + 6, m.data() + m.size(), n);
  if (ec != std::errc()) return 0;
  return n;
}

// The part of the message that names the kind of failure without its details. "Error 1213 (40001):
// Deadlock found" gives "Error 1213 (40001)". Other texts are cut at their first colon, and one
// without a colon is returned whole.
std::string DbErrorCodeText(const Error& err) {
  const std::string& m = err.message();
  if (m.starts_with("Error ")) {
    const size_t close = m.find("):");
    if (close != std::string::npos) return m.substr(0, close + 1);
  }
  return m.substr(0, m.find(':'));
}

bool IsConnectionLossError(const Error& err) {
  return IsLossNumber(DbErrorNumber(err));
}

// Zero and negative bounds are both stored as 0, which makes Connect skip the setting. Connections
// already open keep the bound they were made with.
void ConfigDbLockWait(Duration bound) {
  g_lock_wait_ns.store(bound.count() > 0 ? bound.count() : 0);
}

void ConfigDbIoTimeout(Duration bound) {
  g_io_timeout_ns.store(bound.count() > 0 ? bound.count() : 0);
}

Duration DbIoTimeout() {
  return Duration(g_io_timeout_ns.load());
}

// Remembers whether it is the outermost one on its thread. When guards are nested, the inner one's
// end leaves the mark set, and the outer one's end clears it.
KeepStatementsAtStop::KeepStatementsAtStop() : outer_(!t_keep_at_stop) {
  t_keep_at_stop = true;
}

KeepStatementsAtStop::~KeepStatementsAtStop() {
  if (outer_) t_keep_at_stop = false;
}

// Asks the servers to end the statements that are running and not marked as kept, and returns how
// many requests were accepted. It does not wait for those statements to end; their own threads see
// them fail.
int EndRunningStatements(Duration limit) {
  // The running statements by server (the connection string names one), so
  // one connection to each asks for all of its statements to end.
  std::map<std::string, std::pair<DataSourceName, std::vector<unsigned long>>> by_server;
  {
    // The ids are copied and the lock is released before any network work. The side connection's
    // Connect and destructor take the same mutex, which is not recursive, so holding it further
    // would deadlock.
    std::lock_guard lock(Live().mu);
    for (DbConnection* c : Live().set) {
      if (c->activity() != DbConnection::kRunning) continue;
      auto& entry = by_server[c->dsn().String()];
      entry.first = c->dsn();
      entry.second.push_back(c->server_id());
    }
  }
  int asked = 0;
  for (auto& [key, entry] : by_server) {
    DataSourceName dsn = entry.first;
    // At least one second. A limit of 0 would otherwise mean no bound in Connect, and it would
    // fall back to the general ones, which may be far longer than a stopping process can wait.
    const Duration bound = std::max(limit, kSecond);
    dsn.timeout = dsn.read_timeout = dsn.write_timeout = bound;
    // A connection of its own, outside any pool, because the ones to be ended are busy with their
    // statements. It closes at the end of each round, and a server that cannot be reached is
    // skipped so the others still get their requests.
    DbConnection side(dsn);
    if (side.Connect()) continue;
    for (unsigned long id : entry.second) {
      // A statement that ended meanwhile, or a connection already gone, is
      // no failure here.
      if (!side.Exec(Sprintf("KILL QUERY %d", static_cast<int64_t>(id)), {}).err) ++asked;
    }
  }
  return asked;
}

}  // namespace gnss
