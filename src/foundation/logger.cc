#include "foundation/logger.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/no_destructor.h"

namespace gnss {
namespace {

std::atomic<ILogger*> app_logger{nullptr};

struct RetainedLoggers {
  std::mutex mu;
  std::vector<std::shared_ptr<ILogger>> loggers;
};

RetainedLoggers& Retained() {
  static NoDestructor<RetainedLoggers> retained;
  return retained.get();
}

std::string_view DefaultLoggerTag(LogOperation op) {
  switch (op) {
    case LogOperation::kDebug:
    case LogOperation::kDebugTypef:
    case LogOperation::kDebugf:
      return "[debug]";
    case LogOperation::kInfo:
    case LogOperation::kInfoTypef:
    case LogOperation::kInfof:
      return "[info]";
    case LogOperation::kErr:
    case LogOperation::kErrTypef:
    case LogOperation::kErrf:
      return "[err]";
    case LogOperation::kWarn:
      return "[Warn]";
    case LogOperation::kWarnTypef:
    case LogOperation::kWarnf:
      return "[warn]";
  }
  return "";
}

}  // namespace

bool IsFilter(LogLevel writer_level, LogOp op, LogLevel record_level) {
  switch (op) {
    case kLogOpEqual:
      return record_level == writer_level;
    case kLogOpAtLeast:
      return record_level >= writer_level;
    case kLogOpAtMost:
      return record_level <= writer_level;
    default:
      return true;
  }
}

std::string_view LogLevelName(LogLevel level) {
  static constexpr std::string_view kNames[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  if (level < 0 || level > 7) return "";
  return kNames[level];
}

bool LogCall::formatted() const {
  return op != LogOperation::kDebug && op != LogOperation::kErr && op != LogOperation::kInfo &&
         op != LogOperation::kWarn;
}

ILogger& AppLogger() {
  ILogger* logger = app_logger.load(std::memory_order_acquire);
  if (logger != nullptr) return *logger;
  return *DefaultLogger::Instance();
}

void SetLogger(std::shared_ptr<ILogger> logger) {
  if (!logger) return;  // AppLogger never holds nothing
  ILogger* raw = logger.get();
  {
    auto& retained = Retained();
    std::lock_guard lock(retained.mu);
    retained.loggers.push_back(std::move(logger));
  }
  app_logger.store(raw, std::memory_order_release);
}

std::string JoinLogValues(std::span<const AnyValue> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].IsText() && !values[i].IsText()) out.push_back(' ');
    AppendValueText(out, values[i]);
  }
  return out;
}

std::string FormLogMessage(std::string_view format, std::span<const AnyValue> values) {
  if (format.empty()) return JoinLogValues(values);
  if (values.empty()) return std::string(format);
  return FormatValues(format, values);
}

std::string LogFunctionName(const std::source_location& where) {
  std::string_view pretty = where.function_name();
  if (pretty.empty()) return std::string();
  // The parameter list starts at the first "(" outside template brackets; the
  // return type ends at the last blank before it outside brackets.
  int angle = 0;
  size_t name_end = pretty.size();
  size_t name_begin = 0;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0) {
      name_end = i;
      break;
    } else if (c == ' ' && angle == 0) {
      name_begin = i + 1;
    }
  }
  if (name_begin > name_end) name_begin = 0;
  return std::string(pretty.substr(name_begin, name_end - name_begin));
}

// ---- DefaultLogger ----

const std::shared_ptr<DefaultLogger>& DefaultLogger::Instance() {
  static NoDestructor<std::shared_ptr<DefaultLogger>> instance(std::make_shared<DefaultLogger>());
  return instance.get();
}

void DefaultLogger::Log(const LogCall& call) {
  std::string line;
  if (call.where.line() != 0 && call.where.file_name()[0] != '\0') {
    line = Sprintf("[%s:%.4d]", PathBase(call.where.file_name()), call.where.line());
  }
  line.append(DefaultLoggerTag(call.op));
  if (call.formatted()) {
    line.append(FormatValues(call.format, call.values));
  } else {
    line.append(JoinLogValues(call.values));
  }
  PlainLog(line);
}

// ---- LoggerConsoleWriter ----

void LoggerConsoleWriter::LogWrite(const LogRecordPtr& record) {
  if (!record || !Passes(*record)) return;
  WriteFully(fd_, FormatLogRecord(format(), record.get()));
}

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() {
  return std::make_shared<LoggerConsoleWriter>();
}

// ---- SafeLogger ----

struct SafeLogger::State {
  explicit State(size_t size) : capacity(size == 0 ? 1 : size) {
    rec.reserve(capacity + 1);
    listener.reserve(1024);
  }

  const size_t capacity;
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::condition_variable done_cv;
  // Waiting records, oldest first; a null entry is the wake-up sent by Close.
  // The dispatching thread takes all of them at once by swapping vectors.
  std::vector<LogRecordPtr> rec;
  bool consumer_waiting = false;  // wake the dispatching thread only when it sleeps
  int producers_waiting = 0;      // ... and callers only when some wait for room
  bool finished = false;          // the dispatching thread takes no more records
  bool done = false;              // ... and has closed the writers
  std::atomic<int> closeFlag{0};
  std::atomic<int64_t> drain_limit_ns{3'000'000'000};

  std::shared_mutex list_mu;
  std::vector<std::shared_ptr<ILogWriter>> listener;

  void Put(LogRecordPtr record) {
    std::unique_lock lock(mu);
    while (rec.size() >= capacity && !finished) {
      ++producers_waiting;
      not_full.wait(lock);
      --producers_waiting;
    }
    if (finished) return;
    rec.push_back(std::move(record));
    const bool wake = consumer_waiting;
    lock.unlock();
    if (wake) not_empty.notify_one();
  }

  // Takes every waiting record into `batch`; waits for one unless `drain`,
  // which gives false when nothing is left.
  bool Take(std::vector<LogRecordPtr>& batch, bool drain) {
    batch.clear();
    bool wake_producers;
    {
      std::unique_lock lock(mu);
      if (drain && rec.empty()) return false;
      while (rec.empty()) {
        consumer_waiting = true;
        not_empty.wait(lock);
        consumer_waiting = false;
      }
      batch.swap(rec);
      wake_producers = producers_waiting > 0;
    }
    if (wake_producers) not_full.notify_all();
    return true;
  }

  std::vector<std::shared_ptr<ILogWriter>> Writers() {
    std::shared_lock lock(list_mu);
    return listener;
  }

  void Dispatch(const LogRecordPtr& record) {
    if (!record) return;
    for (const auto& writer : Writers()) {
      PanicHandler([&] { writer->LogWrite(record); });
    }
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    std::vector<LogRecordPtr> batch;
    batch.reserve(capacity + 1);
    std::optional<Clock::time_point> deadline;
    bool draining = false;
    while (Take(batch, draining)) {
      for (const auto& record : batch) {
        if (!deadline && closeFlag.load(std::memory_order_acquire) != 0) {
          // Closing: what is still queued are the last records before the
          // stop; write them out, but never let a slow writer hold the end.
          deadline = Clock::now() + Duration(drain_limit_ns.load());
        }
        if (deadline && Clock::now() >= deadline) break;
        Dispatch(record);
      }
      if (deadline) {
        if (Clock::now() >= deadline) break;
        draining = true;
      }
    }
    {
      std::lock_guard lock(mu);
      finished = true;
      rec.clear();
    }
    not_full.notify_all();  // callers still waiting for room give up
    for (const auto& writer : Writers()) {
      PanicHandler([&] { writer->Close(); });
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    done_cv.notify_all();
  }
};

SafeLogger::SafeLogger(size_t queue_size) : state_(std::make_shared<State>(queue_size)) {
  GoFunc2([state = state_] {
    PanicHandler([&] { state->Run(); });
    // Should Run itself have faulted, Close must still not wait for ever.
    std::lock_guard lock(state->mu);
    if (!state->done) {
      state->finished = true;
      state->done = true;
      state->not_full.notify_all();
      state->done_cv.notify_all();
    }
  });
}

SafeLogger::~SafeLogger() {
  Close();
}

void SafeLogger::AddWriter(std::shared_ptr<ILogWriter> writer) {
  if (!writer) return;
  std::unique_lock lock(state_->list_mu);
  state_->listener.push_back(std::move(writer));
}

void SafeLogger::LogMsgf(std::string_view type, LogLevel level, const std::source_location& where,
                         std::string_view format, std::span<const AnyValue> values) {
  if (state_->closeFlag.load(std::memory_order_acquire) != 0) return;
  auto record = std::make_shared<LogRecord>();
  record->Level = level;
  record->Created = Time::Now().Local();
  if (where.line() != 0) {
    record->Source = Sprintf("%s:%d", LogFunctionName(where), where.line());
    record->File = PathBase(where.file_name());
    record->Line = where.line();
  }
  record->Typestr = std::string(type);
  record->Msg = FormLogMessage(format, values);
  state_->Put(std::move(record));
}

void SafeLogger::Log(const LogCall& call) {
  LogMsgf(call.type, call.level, call.where, call.format, call.values);
}

void SafeLogger::Close() {
  if (state_->closeFlag.exchange(1, std::memory_order_acq_rel) != 0) return;
  std::unique_lock lock(state_->mu);
  if (!state_->finished) {
    state_->rec.push_back(nullptr);  // may pass the bound by one: it only wakes the thread
    state_->not_empty.notify_one();
  }
  state_->done_cv.wait(lock, [&] { return state_->done; });
}

void SafeLogger::SetCloseDrainLimit(Duration limit) {
  state_->drain_limit_ns.store(limit.count());
}

bool SafeLogger::closing() const {
  return state_->closeFlag.load(std::memory_order_acquire) != 0;
}

std::shared_ptr<SafeLogger> NewSafeLogger(size_t queue_size) {
  return std::make_shared<SafeLogger>(queue_size);
}

// ---- layout ----

std::string FmtLongDate(const Time& t) {
  CivilTime c = t.Local().Civil();
  return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

std::string FmtShortDate(const Time& t) {
  CivilTime c = t.Local().Civil();
  return Sprintf("%02d-%02d-%02d", c.year % 100, c.month, c.day);
}

std::string FmtELongDate(const Time& t) {
  CivilTime c = t.Local().Civil();
  return Sprintf("%04d%02d%02d", c.year, c.month, c.day);
}

std::string FmtEShortDate(const Time& t) {
  CivilTime c = t.Local().Civil();
  return Sprintf("%02d%02d%02d", c.year % 100, c.month, c.day);
}

std::string FmtLongTime(const Time& t) {
  Time local = t.Local();
  CivilTime c = local.Civil();
  return Sprintf("%02d:%02d:%02d %s", c.hour, c.minute, c.second, local.EffectiveZone()->AbbreviationAt(local.Unix()));
}

std::string FmtShortTime(const Time& t) {
  CivilTime c = t.Local().Civil();
  return Sprintf("%02d:%02d", c.hour, c.minute);
}

std::string FormatLogRecord(std::string_view pattern, const LogRecord* record) {
  if (pattern.empty() || record == nullptr) return std::string();
  std::string out;
  out.reserve(pattern.size() + record->Msg.size() + record->Source.size() + 32);
  size_t pct = pattern.find('%');
  out.append(pattern.substr(0, pct));
  while (pct != std::string_view::npos) {
    size_t next = pattern.find('%', pct + 1);
    std::string_view piece =
        pattern.substr(pct + 1, next == std::string_view::npos ? std::string_view::npos : next - pct - 1);
    pct = next;
    if (piece.empty()) continue;
    switch (piece.front()) {
      case 'D':
        out.append(FmtLongDate(record->Created));
        break;
      case 'd':
        out.append(FmtShortDate(record->Created));
        break;
      case 'E':
        out.append(FmtELongDate(record->Created));
        break;
      case 'e':
        out.append(FmtEShortDate(record->Created));
        break;
      case 'T':
        out.append(FmtLongTime(record->Created));
        break;
      case 't':
        out.append(FmtShortTime(record->Created));
        break;
      case 'L':
        out.append(LogLevelName(record->Level));
        break;
      case 'M':
        out.append(record->Msg);
        break;
      case 'P':
        out.append(record->Typestr);
        break;
      case 'S':
        out.append(record->Source);
        break;
      case 's': {
        size_t slash = record->Source.rfind('/');
        out.append(slash == std::string::npos ? std::string_view(record->Source)
                                              : std::string_view(record->Source).substr(slash + 1));
        break;
      }
      default:
        break;
    }
    out.append(piece.substr(1));
  }
  return out;
}

}  // namespace gnss
