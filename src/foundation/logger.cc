#include "foundation/logger.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/no_destructor.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"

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

namespace {

void AppendJoinedLogValues(std::string& out, std::span<const AnyValue> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].IsText() && !values[i].IsText()) out.push_back(' ');
    AppendValueText(out, values[i]);
  }
}

// The values of a record are often a peer's (a frame, a login name, a
// header): their control bytes are escaped, so that one record stays one
// line and carries no terminal escapes. The formats are ours and hold none.
void AppendLogMessage(std::string& out, std::string_view format, std::span<const AnyValue> values) {
  const size_t start = out.size();
  if (format.empty()) {
    AppendJoinedLogValues(out, values);
  } else if (values.empty()) {
    out.append(format);
  } else {
    AppendFormatValues(out, format, values);
  }
  EscapeControlBytesFrom(out, start);
}

}  // namespace

std::string JoinLogValues(std::span<const AnyValue> values) {
  std::string out;
  AppendJoinedLogValues(out, values);
  return out;
}

std::string FormLogMessage(std::string_view format, std::span<const AnyValue> values) {
  std::string out;
  AppendLogMessage(out, format, values);
  return out;
}

void BoundLogMessage(std::string_view type, std::string& message) {
  if (type != kSqlLogType || message.size() <= kLoggedTextBound) return;
  // Swapped, so the room of the whole message is given back at once.
  std::string cut = ShortenToFit(message, kLoggedTextBound);
  message.swap(cut);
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
  std::string message = call.formatted() ? FormatValues(call.format, call.values) : JoinLogValues(call.values);
  BoundLogMessage(call.type, message);
  line.append(message);
  PlainLog(line);  // escapes the control bytes of the values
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

namespace {

// Every logging thread keeps the records it made and fills one anew once all
// its holders (the queue, the writers) have let it go, so a steady stream of
// records costs no allocation. This matters beyond the allocation itself: the
// records are let go on other threads (the dispatcher, the file workers),
// and memory freed on one thread and taken on another makes both contend for
// the allocator's lock. A record still held is never touched: a fresh one is
// made (and, once the ring is full, takes the place of the held one, which
// lives on with its holders and is freed by the last of them).
//
// A slot holds its record and the room for the control block of the
// shared_ptr handed out for it. The control block is given back to the slot
// last of all, after the last holder's release decrement; that hand-back
// marks the slot free with a release store, and the ring reads the mark with
// an acquire load before it fills the record again. So the holders' reads of
// the old contents come before the new writes through one pair of atomic
// operations on one variable, which a race detector follows too (an
// acquire fence after a use_count() look is invisible to ThreadSanitizer).
class RecordRing {
 public:
  RecordRing() = default;
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;
  ~RecordRing() {
    // The thread ends: a slot still held is freed by its last holder.
    for (Slot* slot : slots_) slot->Abandon();
  }

  std::shared_ptr<LogRecord> Take() {
    if (!slots_.empty()) {
      Slot* slot = slots_[next_];
      if (slot->TryReuse()) {
        next_ = (next_ + 1) % slots_.size();
        Trim(slot->record);
        return slot->HandOut();
      }
    }
    Slot* fresh = new Slot;
    if (slots_.size() < kMaxRecords) {
      slots_.push_back(fresh);  // the held slot at next_ is looked at again next time
    } else {
      slots_[next_]->Abandon();
      slots_[next_] = fresh;
      next_ = (next_ + 1) % slots_.size();
    }
    fresh->TryReuse();
    return fresh->HandOut();
  }

 private:
  // A thread keeps at most kMaxRecords records (as many as one record type
  // may have waiting for its file) and gives up the room of any text above
  // kMaxKeptText bytes, so what a thread keeps stays bounded and an odd huge
  // message is not kept for ever.
  static constexpr size_t kMaxRecords = 4096;
  static constexpr size_t kMaxKeptText = 1024;
  // Room for the shared_ptr's control block (a vtable pointer, two counts,
  // the record pointer and the allocator's slot pointer).
  static constexpr size_t kBlockRoom = 64;

  class Slot {
   public:
    LogRecord record;

    // True when no holder is left; the slot is then held again.
    bool TryReuse() {
      if (state_.load(std::memory_order_acquire) != kFree) return false;
      state_.store(kHeld, std::memory_order_relaxed);  // only the ring and the last holder touch it
      return true;
    }
    std::shared_ptr<LogRecord> HandOut() {
      return std::shared_ptr<LogRecord>(&record, KeepRecord{}, Room<LogRecord>{this});
    }
    // The ring lets go of the slot: freed now when no holder is left, else by the last one.
    void Abandon() {
      if (state_.exchange(kAbandoned, std::memory_order_acq_rel) == kFree) delete this;
    }

   private:
    enum : int { kHeld, kFree, kAbandoned };

    // The record lives in the slot: the last holder only hands the slot back.
    struct KeepRecord {
      void operator()(LogRecord*) const {}
    };
    // Gives out the slot's room for the control block, and takes the
    // returned room as the sign that the last holder has let go.
    template <class T>
    struct Room {
      using value_type = T;
      Slot* slot;
      explicit Room(Slot* s) : slot(s) {}
      template <class U>
      Room(const Room<U>& other) : slot(other.slot) {}
      T* allocate(size_t n) {
        static_assert(sizeof(T) <= kBlockRoom && alignof(T) <= alignof(std::max_align_t));
        if (n != 1) throw std::bad_alloc();
        return reinterpret_cast<T*>(slot->room_);
      }
      void deallocate(T*, size_t) { slot->Returned(); }
      template <class U>
      bool operator==(const Room<U>& other) const {
        return slot == other.slot;
      }
    };

    void Returned() {
      if (state_.exchange(kFree, std::memory_order_acq_rel) == kAbandoned) delete this;
    }

    std::atomic<int> state_{kFree};
    alignas(std::max_align_t) unsigned char room_[kBlockRoom];
  };

  static void Trim(LogRecord& record) {
    for (std::string* text : {&record.Source, &record.Typestr, &record.Msg, &record.File}) {
      if (text->capacity() > kMaxKeptText) {
        std::string().swap(*text);
      } else {
        text->clear();
      }
    }
  }

  std::vector<Slot*> slots_;
  size_t next_ = 0;
};

// The source and file texts of the calling places a thread logged from last,
// so the function name is not taken apart again for every record of a place.
class CallSiteTexts {
 public:
  struct Site {
    const char* function = nullptr;
    const char* file = nullptr;
    uint32_t line = 0;
    std::string source;  // "<qualified function>:<line>"
    std::string file_base;
  };

  const Site& Lookup(const std::source_location& where) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(where.function_name()) ^ (uintptr_t{where.line()} * 0x9E3779B1u);
    Site& site = sites_[(key >> 4) % kSites];
    if (site.function != where.function_name() || site.file != where.file_name() || site.line != where.line()) {
      site.function = where.function_name();
      site.file = where.file_name();
      site.line = where.line();
      site.source = Sprintf("%s:%d", LogFunctionName(where), where.line());
      site.file_base = PathBase(where.file_name());
    }
    return site;
  }

 private:
  static constexpr size_t kSites = 64;
  std::array<Site, kSites> sites_;
};

}  // namespace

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

  void Dispatch(const std::vector<std::shared_ptr<ILogWriter>>& writers, const LogRecordPtr& record) {
    if (!record) return;
    for (const auto& writer : writers) {
      PanicHandler([&] { writer->LogWrite(record); });
    }
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    std::vector<LogRecordPtr> batch;
    batch.reserve(capacity + 1);
    std::optional<Clock::time_point> deadline;
    bool draining = false;
    std::vector<std::shared_ptr<ILogWriter>> writers;
    while (Take(batch, draining)) {
      // The list is copied once for all records taken together: a writer
      // added meanwhile sees the records from the next batch on.
      writers = Writers();
      for (const auto& record : batch) {
        if (!deadline && closeFlag.load(std::memory_order_acquire) != 0) {
          // Closing: what is still queued are the last records before the
          // stop; write them out, but never let a slow writer hold the end.
          deadline = Clock::now() + Duration(drain_limit_ns.load());
        }
        if (deadline && Clock::now() >= deadline) break;
        Dispatch(writers, record);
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
  thread_local RecordRing records;
  thread_local CallSiteTexts sites;
  std::shared_ptr<LogRecord> record = records.Take();
  record->Level = level;
  record->Created = Time::Now().Local();
  record->Line = 0;
  if (where.line() != 0) {
    const CallSiteTexts::Site& site = sites.Lookup(where);
    record->Source.assign(site.source);
    record->File.assign(site.file_base);
    record->Line = where.line();
  }
  record->Typestr.assign(type);
  AppendLogMessage(record->Msg, format, values);
  BoundLogMessage(type, record->Msg);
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

namespace {

std::string LongDateText(const CivilTime& c) {
  return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}
std::string ShortDateText(const CivilTime& c) {
  return Sprintf("%02d-%02d-%02d", c.year % 100, c.month, c.day);
}
std::string ELongDateText(const CivilTime& c) {
  return Sprintf("%04d%02d%02d", c.year, c.month, c.day);
}
std::string EShortDateText(const CivilTime& c) {
  return Sprintf("%02d%02d%02d", c.year % 100, c.month, c.day);
}
std::string LongTimeText(const Time& local, const CivilTime& c) {
  return Sprintf("%02d:%02d:%02d %s", c.hour, c.minute, c.second, local.EffectiveZone()->AbbreviationAt(local.Unix()));
}
std::string ShortTimeText(const CivilTime& c) {
  return Sprintf("%02d:%02d", c.hour, c.minute);
}

bool IsTimeVerb(char verb) {
  return verb == 'D' || verb == 'd' || verb == 'E' || verb == 'e' || verb == 'T' || verb == 't';
}

}  // namespace

std::string FmtLongDate(const Time& t) {
  return LongDateText(t.Local().Civil());
}
std::string FmtShortDate(const Time& t) {
  return ShortDateText(t.Local().Civil());
}
std::string FmtELongDate(const Time& t) {
  return ELongDateText(t.Local().Civil());
}
std::string FmtEShortDate(const Time& t) {
  return EShortDateText(t.Local().Civil());
}
std::string FmtLongTime(const Time& t) {
  Time local = t.Local();
  return LongTimeText(local, local.Civil());
}
std::string FmtShortTime(const Time& t) {
  return ShortTimeText(t.Local().Civil());
}

// The pattern is split at every "%": the first piece is copied unchanged;
// every later one that is not empty starts with its verb, and the rest of it
// is copied after the verb's text.
LogLayout::LogLayout(std::string_view pattern) {
  size_t pct = pattern.find('%');
  pieces_.push_back(Piece{0, std::string(pattern.substr(0, pct))});
  while (pct != std::string_view::npos) {
    size_t next = pattern.find('%', pct + 1);
    std::string_view piece =
        pattern.substr(pct + 1, next == std::string_view::npos ? std::string_view::npos : next - pct - 1);
    pct = next;
    if (piece.empty()) continue;
    pieces_.push_back(Piece{piece.front(), std::string(piece.substr(1))});
    if (IsTimeVerb(piece.front())) uses_time_ = true;
  }
}

void LogLayout::CacheTimeTexts(const Time& created) {
  // The texts depend on the local wall clock only, so one conversion serves
  // every record of the same second.
  Time local = created.Local();
  CivilTime c = local.Civil();
  long_date_ = LongDateText(c);
  short_date_ = ShortDateText(c);
  e_long_date_ = ELongDateText(c);
  e_short_date_ = EShortDateText(c);
  long_time_ = LongTimeText(local, c);
  short_time_ = ShortTimeText(c);
  cached_second_ = created.Unix();
  cached_ = true;
}

void LogLayout::AppendTo(std::string& out, const LogRecord& record) {
  if (uses_time_ && (!cached_ || record.Created.Unix() != cached_second_)) CacheTimeTexts(record.Created);
  for (const Piece& piece : pieces_) {
    switch (piece.verb) {
      case 'D':
        out.append(long_date_);
        break;
      case 'd':
        out.append(short_date_);
        break;
      case 'E':
        out.append(e_long_date_);
        break;
      case 'e':
        out.append(e_short_date_);
        break;
      case 'T':
        out.append(long_time_);
        break;
      case 't':
        out.append(short_time_);
        break;
      case 'L':
        out.append(LogLevelName(record.Level));
        break;
      case 'M':
        out.append(record.Msg);
        break;
      case 'P':
        out.append(record.Typestr);
        break;
      case 'S':
        out.append(record.Source);
        break;
      case 's': {
        size_t slash = record.Source.rfind('/');
        out.append(slash == std::string::npos ? std::string_view(record.Source)
                                              : std::string_view(record.Source).substr(slash + 1));
        break;
      }
      default:
        break;
    }
    out.append(piece.text);
  }
}

std::string FormatLogRecord(std::string_view pattern, const LogRecord* record) {
  if (pattern.empty() || record == nullptr) return std::string();
  std::string out;
  out.reserve(pattern.size() + record->Msg.size() + record->Source.size() + 32);
  LogLayout(pattern).AppendTo(out, *record);
  return out;
}

}  // namespace gnss
