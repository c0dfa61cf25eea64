// The process logger: the interface every subsystem logs through (AppLogger),
// the log records, the asynchronous SafeLogger with its writers, the console
// writer and the layout language in which writers lay records out.
// Loggers are thread-safe; a SafeLogger calls its writers from its one
// dispatching thread only, one record at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/any_value.h"
#include "foundation/time_value.h"

namespace gnss {

// Levels 0..7; the logging operations use these four.
using LogLevel = int;
inline constexpr LogLevel kLogLevelDebug = 2;
inline constexpr LogLevel kLogLevelTrace = 3;
inline constexpr LogLevel kLogLevelInfo = 4;
inline constexpr LogLevel kLogLevelWarn = 5;
inline constexpr LogLevel kLogLevelError = 6;

// A writer's level test: 0 every record passes, 1 level equal, 2 level at
// least the writer's, 3 level at most the writer's; any other value passes all.
using LogOp = uint8_t;
inline constexpr LogOp kLogOpAll = 0;
inline constexpr LogOp kLogOpEqual = 1;
inline constexpr LogOp kLogOpAtLeast = 2;
inline constexpr LogOp kLogOpAtMost = 3;

// True when a record of `record_level` passes a writer of `writer_level`/`op`.
bool IsFilter(LogLevel writer_level, LogOp op, LogLevel record_level);

// The printed name of a level (verb L): "DEBG", "INFO", "WARN", "EROR", ...
std::string_view LogLevelName(LogLevel level);

// One record, complete before it is queued and never changed afterwards;
// writers share it read-only and may keep it (LogRecordPtr) past LogWrite.
struct LogRecord {
  LogLevel Level = 0;
  Time Created;         // local time at which the logging call built it
  std::string Source;   // "<qualified function>:<line>" of the caller; empty if unknown
  std::string Typestr;  // record type of the Typef forms ("SQL", "DB", ...), else empty
  std::string Msg;      // the formed message
  std::string File;     // base name of the caller's source file; empty if unknown
  uint32_t Line = 0;    // the caller's line; 0 if unknown
};
using LogRecordPtr = std::shared_ptr<const LogRecord>;

// A format text together with the place of the logging call that passed it.
// Callers just pass a text; the place is taken by the defaulted argument.
class LogFormat {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

// The first value of a plain logging call, with the place of the call.
class LogValue {
 public:
  template <class T>
  requires std::constructible_from<AnyValue, const T&> LogValue(
      const T& value, std::source_location where = std::source_location::current())
      : value_(value), where_(where) {}

  AnyValue& value() { return value_; }
  const std::source_location& where() const { return where_; }

 private:
  AnyValue value_;
  std::source_location where_;
};

// The logging operations, in the interface's slot order (Close comes first).
enum class LogOperation {
  kDebug,
  kDebugTypef,
  kDebugf,
  kErr,
  kErrTypef,
  kErrf,
  kInfo,
  kInfoTypef,
  kInfof,
  kWarn,
  kWarnTypef,
  kWarnf,
};

// One logging call as it reaches an implementation. The views are valid only
// during the call.
struct LogCall {
  LogOperation op = LogOperation::kDebug;
  LogLevel level = 0;
  std::string_view type;    // Typef forms only
  std::string_view format;  // f and Typef forms only
  std::span<const AnyValue> values;
  std::source_location where;

  // True for the f and Typef forms, which take a format.
  bool formatted() const;
};

// The interface every subsystem logs through. The plain forms join their
// values, the f forms substitute them into a format, the Typef forms take a
// record type first that selects the per-type log file. No operation fails;
// a call returns once its record is queued.
//
//   AppLogger().Warn("DB", "连接数据库时出现了异常：", err);
//   AppLogger().Infof("listen on %s", addr);
//   AppLogger().ErrTypef("SQL", "exec %s: %v", sql, err);
class ILogger {
 public:
  virtual ~ILogger() = default;

  virtual void Close() = 0;
  template <class... A>
  void Debug(LogValue first, const A&... rest) {
    Plain(LogOperation::kDebug, kLogLevelDebug, first, rest...);
  }
  template <class... A>
  void DebugTypef(std::string_view type, LogFormat format, const A&... args) {
    Formatted(LogOperation::kDebugTypef, kLogLevelDebug, type, format, args...);
  }
  template <class... A>
  void Debugf(LogFormat format, const A&... args) {
    Formatted(LogOperation::kDebugf, kLogLevelDebug, {}, format, args...);
  }
  template <class... A>
  void Err(LogValue first, const A&... rest) {
    Plain(LogOperation::kErr, kLogLevelError, first, rest...);
  }
  template <class... A>
  void ErrTypef(std::string_view type, LogFormat format, const A&... args) {
    Formatted(LogOperation::kErrTypef, kLogLevelError, type, format, args...);
  }
  template <class... A>
  void Errf(LogFormat format, const A&... args) {
    Formatted(LogOperation::kErrf, kLogLevelError, {}, format, args...);
  }
  template <class... A>
  void Info(LogValue first, const A&... rest) {
    Plain(LogOperation::kInfo, kLogLevelInfo, first, rest...);
  }
  template <class... A>
  void InfoTypef(std::string_view type, LogFormat format, const A&... args) {
    Formatted(LogOperation::kInfoTypef, kLogLevelInfo, type, format, args...);
  }
  template <class... A>
  void Infof(LogFormat format, const A&... args) {
    Formatted(LogOperation::kInfof, kLogLevelInfo, {}, format, args...);
  }
  template <class... A>
  void Warn(LogValue first, const A&... rest) {
    Plain(LogOperation::kWarn, kLogLevelWarn, first, rest...);
  }
  template <class... A>
  void WarnTypef(std::string_view type, LogFormat format, const A&... args) {
    Formatted(LogOperation::kWarnTypef, kLogLevelWarn, type, format, args...);
  }
  template <class... A>
  void Warnf(LogFormat format, const A&... args) {
    Formatted(LogOperation::kWarnf, kLogLevelWarn, {}, format, args...);
  }

  // What an implementation provides: every logging operation above arrives
  // here with its operation, level, type, format, values and calling place.
  virtual void Log(const LogCall& call) = 0;

 private:
  template <class... A>
  void Plain(LogOperation op, LogLevel level, LogValue& first, const A&... rest) {
    const AnyValue values[] = {std::move(first.value()), AnyValue(rest)...};
    Log(LogCall{op, level, {}, {}, values, first.where()});
  }
  template <class... A>
  void Formatted(LogOperation op, LogLevel level, std::string_view type, const LogFormat& format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      Log(LogCall{op, level, type, format.text(), {}, format.where()});
    } else {
      const AnyValue values[] = {AnyValue(args)...};
      Log(LogCall{op, level, type, format.text(), values, format.where()});
    }
  }
};

// The process-wide logger; it always holds a usable one (DefaultLogger until
// SetLogger installs another).
ILogger& AppLogger();

// Replaces AppLogger atomically. The replaced logger stays alive until the
// process ends, so a reference taken from AppLogger() never dangles.
void SetLogger(std::shared_ptr<ILogger> logger);

// The join rule of the plain forms: each value in its default text form, with
// one blank between two neighbours only when neither of them is a text.
std::string JoinLogValues(std::span<const AnyValue> values);

// The message rule of SafeLogger: an empty format joins the values; a format
// without values is used unchanged ("100%%" stays as it is); otherwise the
// values are substituted printf-style.
std::string FormLogMessage(std::string_view format, std::span<const AnyValue> values);

// The record type of failed statements. Its records quote statements,
// which a peer can make as large as a request (a list of its values, say),
// so every logger keeps at most kLoggedTextBound bytes of their message.
inline constexpr std::string_view kSqlLogType = "SQL";
// The message of a record of `type` as a logger keeps it: a "SQL" record's
// cut to kLoggedTextBound bytes in all, naming its whole size
// (ShortenToFit); any other as it is.
void BoundLogMessage(std::string_view type, std::string& message);

// The qualified function name of a calling place, without return type and
// parameters ("gnss::DBConn::Exec").
std::string LogFunctionName(const std::source_location& where);

// The plain fallback: each call prints one line on standard error at once,
// "yyyy/mm/dd hh:mm:ss [file:0007][tag]message". The record type is ignored.
class DefaultLogger : public ILogger {
 public:
  // The one shared instance.
  static const std::shared_ptr<DefaultLogger>& Instance();

  void Close() override {}
  void Log(const LogCall& call) override;
};

// ---- writers ----

// A destination of a SafeLogger. LogWrite runs on the dispatching thread only,
// one record at a time and in queue order, so a writer needs no lock against
// other writers; a writer that does slow work keeps the record and hands it
// on. A fault raised in LogWrite is caught (crash dump) and dispatching goes
// on. Close runs once, on the dispatching thread, when the logger closes.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecordPtr& record) = 0;
};

// The level test and layout that the library's writers share. Configure it
// before the writer is added to a logger.
class FilteredLogWriter : public ILogWriter {
 public:
  explicit FilteredLogWriter(std::string format) : format_(std::move(format)) {}

  void SetMsgFormat(std::string format) { format_ = std::move(format); }
  void SetLvlFilter(LogLevel level, LogOp op) {
    logLvl_ = level;
    logLvlOp_ = op;
  }
  const std::string& format() const { return format_; }
  // IsFilter of this writer's level test for the record.
  bool Passes(const LogRecord& record) const { return IsFilter(logLvl_, logLvlOp_, record.Level); }

 private:
  std::string format_;
  LogLevel logLvl_ = 0;
  LogOp logLvlOp_ = kLogOpAll;
};

// Writes each passing record, laid out by its format, to standard output (or
// another descriptor) in one unbuffered write. Failed writes are ignored.
class LoggerConsoleWriter : public FilteredLogWriter {
 public:
  static constexpr std::string_view kDefaultFormat = "[%d %t] [%L] %M (%s)\r\n";

  explicit LoggerConsoleWriter(int fd = 1) : FilteredLogWriter(std::string(kDefaultFormat)), fd_(fd) {}

  void Close() override {}
  void LogWrite(const LogRecordPtr& record) override;

 private:
  int fd_;
};

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

// ---- the asynchronous logger ----

// Each call builds its record on the calling thread and queues it; one
// dispatching thread hands the records, in queue order, to every writer in
// the order they were added. Callers wait only while the queue is full.
class SafeLogger : public ILogger {
 public:
  // Use NewSafeLogger.
  explicit SafeLogger(size_t queue_size);
  ~SafeLogger() override;
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  // Appends a writer; safe while records are being dispatched.
  void AddWriter(std::shared_ptr<ILogWriter> writer);

  // Builds one record and queues it (waiting while the queue is full);
  // nothing happens once the logger is closing.
  void LogMsgf(std::string_view type, LogLevel level, const std::source_location& where, std::string_view format,
               std::span<const AnyValue> values);

  // Stops taking records, writes out those still queued (for at most the
  // drain limit; the rest are dropped), closes every writer in order and
  // returns when all that is done. Later calls return at once.
  void Close() override;
  void Log(const LogCall& call) override;

  // How long Close goes on writing queued records (default 3 s).
  void SetCloseDrainLimit(Duration limit);
  // True once Close has begun.
  bool closing() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<SafeLogger> NewSafeLogger(size_t queue_size);

// ---- the layout language ----

// Lays a record out by a pattern: each "%" is followed by a one-letter verb
// (D d E e T t L M P S s); an unknown verb and a "%" at the end give nothing,
// and there is no literal "%". An empty pattern or no record gives "".
std::string FormatLogRecord(std::string_view pattern, const LogRecord* record);
inline std::string FormatLogRecord(std::string_view pattern, const LogRecord& record) {
  return FormatLogRecord(pattern, &record);
}

// A pattern of the layout language read once, for laying out many records
// (the file writer lays out every record of a type by one). The date and
// time texts are kept for the last second laid out, so a run of records of
// one second converts the time to local fields only once. Lays out exactly
// as FormatLogRecord. One owner: not for use by two threads at once.
class LogLayout {
 public:
  explicit LogLayout(std::string_view pattern);

  // Appends the record laid out by the pattern to `out`.
  void AppendTo(std::string& out, const LogRecord& record);

 private:
  struct Piece {
    char verb = 0;  // 0 for the piece before the first "%"
    std::string text;
  };
  void CacheTimeTexts(const Time& created);

  std::vector<Piece> pieces_;
  bool uses_time_ = false;
  int64_t cached_second_ = 0;
  bool cached_ = false;
  std::string long_date_, short_date_, e_long_date_, e_short_date_, long_time_, short_time_;
};

// The date and time texts of the verbs D, d, E, e, T and t, in local time.
std::string FmtLongDate(const Time& t);    // 2024-01-05
std::string FmtShortDate(const Time& t);   // 24-01-05
std::string FmtELongDate(const Time& t);   // 20240105
std::string FmtEShortDate(const Time& t);  // 240105
std::string FmtLongTime(const Time& t);    // 09:07:03 CST
std::string FmtShortTime(const Time& t);   // 09:07

}  // namespace gnss
