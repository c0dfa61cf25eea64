#include "foundation/log_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/thread_slice.h"
#include "foundation/time_helpers.h"

namespace gnss {

namespace {

bool StatusReadable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return Error();
  return Error(Sprintf("rename %s %s: %s", from, to, std::strerror(errno)));
}

}  // namespace

FileNamePattern SplitFileNamePattern(std::string_view pattern) {
  size_t slash = pattern.rfind('/');
  size_t dot = pattern.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return FileNamePattern{std::string(pattern), ""};
  }
  return FileNamePattern{std::string(pattern.substr(0, dot)), std::string(pattern.substr(dot))};
}

std::string TypeFileName(std::string_view laid_out_name, std::string_view type, std::string_view extension) {
  std::string name(laid_out_name);
  if (!type.empty()) {
    name += '-';
    name += type;
  }
  name += extension;
  return name;
}

Error CheckRotateFile(const std::string& name) {
  if (!StatusReadable(name)) return Error();
  int failed = 0;
  Error last_failure;
  for (int n = 99; n >= 1; --n) {
    std::string numbered = Sprintf("%s.%d", name, n);
    if (!StatusReadable(numbered)) continue;
    if (Error err = RenameFile(numbered, Sprintf("%s.%d", name, n + 1))) {
      ++failed;
      last_failure = err;
    }
  }
  if (failed > 0) {
    std::fputs(Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n", NowString(), failed, last_failure).c_str(),
               stderr);
  }
  if (Error err = RenameFile(name, name + ".1")) return Error(Sprintf("CheckRotateFile Rename: %s\n", err));
  return Error();
}

struct loggerTypeFileRec {
  static constexpr size_t kDefaultBufferSize = 4096;
  // Records of one type that may wait to be written; more are dropped.
  static constexpr size_t kMaxWaitingRecords = 4096;
  // The turn asked for the threads that drain (the kernel's least).
  static constexpr std::chrono::microseconds kDrainTurn{100};

  loggerTypeFileRec(const LoggerTypeFileWriter* owner_, const MultiGroupTask* pool_, std::string type)
      : owner(owner_),
        pool(pool_),
        typestr(std::move(type)),
        group(GroupId(typestr)),
        line_layout(owner->format()),
        name_layout(owner->filenamefmt()) {}

  const LoggerTypeFileWriter* owner;
  const MultiGroupTask* pool;  // the writer's, which runs the drains
  const std::string typestr;
  const GroupId group;

  // The hand-over from the dispatching thread to the type's worker: records
  // gather here and one drain task of the type's group writes all that have
  // come, until none are left; the next record posts the next drain. The
  // dispatching thread never waits: a record that finds the hand-over full
  // is dropped and counted.
  std::mutex waiting_mu;
  std::vector<LogRecordPtr> waiting;  // guarded by waiting_mu
  bool drain_posted = false;          // guarded by waiting_mu
  bool drain_lingering = false;       // guarded by waiting_mu: the drain waits on more_waiting
  std::condition_variable more_waiting;

  // The rest belongs to the worker that runs the type's group.
  LogLayout line_layout;  // the writer's record layout
  LogLayout name_layout;  // the name part of the file pattern
  std::string lastfilename;                 // the laid-out name part of the open file
  int64_t lastfilename_second = INT64_MIN;  // the record second it was laid out for
  std::string filename;                     // the open file's whole name, for messages
  int fd = -1;
  std::string buffer;
  size_t buffer_size = kDefaultBufferSize;
  int64_t curr_file_size = 0;

  ~loggerTypeFileRec() { CloseFile(); }

  // On the dispatching thread: false when the record had to be dropped.
  bool Hand(const LogRecordPtr& record, MultiGroupTask& pool);
  // On the type's worker: writes the waiting records until none are left.
  void DrainWaiting();
  // With waiting_mu held and nothing waiting: watches a short while for the
  // next record; false when none came (or the drain should end at once).
  bool LingerForMore(std::unique_lock<std::mutex>& lock);
  // Ends a linger at once (the writer is closing).
  void EndLinger();
  void onTaskLogRec(const LogRecord& record);
  Error checkFile(const LogRecord& record);
  Error AppendLine(const LogRecord& record, size_t* line_size);
  Error Flush();
  Error WriteAll(std::string_view data);
  void CloseFile();
  void ReportFailure(const Error& err) const;
};

bool loggerTypeFileRec::Hand(const LogRecordPtr& record, MultiGroupTask& pool) {
  {
    std::lock_guard lock(waiting_mu);
    if (waiting.size() >= kMaxWaitingRecords) return false;
    waiting.push_back(record);
    if (drain_lingering) {
      // The drain still runs and watches for this: no post, no new worker.
      drain_lingering = false;
      more_waiting.notify_one();
      return true;
    }
    if (drain_posted) return true;
    drain_posted = true;
  }
  if (pool.PostTaskFunc(group, [this] { DrainWaiting(); })) {
    // Stopping: what waits is written by the writer's Close.
    std::lock_guard lock(waiting_mu);
    drain_posted = false;
    return false;
  }
  return true;
}

void loggerTypeFileRec::DrainWaiting() {
  // A drain must start within about 2 ms of its post: that is how long 4096
  // records of one busy logging thread take to come, and beyond them records
  // are dropped. A worker woken on a vCPU that a busy thread holds waits out
  // that thread's turn (about 3 ms); with short turns of its own it runs at
  // the next short one, and a worker that gave its vCPU away while looking
  // for work gets it back as soon. Its share of the processor stays the same.
  // Asked once per thread: the hint stays with the pool's thread.
  thread_local const bool short_turns = SetThreadTimeSlice(kDrainTurn).ok();
  (void)short_turns;
  std::vector<LogRecordPtr> batch;
  std::unique_lock lock(waiting_mu);
  do {
    while (!waiting.empty()) {
      batch.swap(waiting);
      lock.unlock();
      for (const LogRecordPtr& record : batch) onTaskLogRec(*record);
      batch.clear();
      lock.lock();
    }
  } while (LingerForMore(lock));
  drain_posted = false;
}

// A burst of one type comes in small runs, each handed over as the logger's
// dispatching thread takes it. A drain that ended at each pause would be
// posted anew for the next run, and a post waits for a worker to be woken or
// scheduled, which on a busy machine takes milliseconds now and then: long
// enough for 4096 records to pile up and the rest to be dropped. So the
// drain watches for the next record a short while, woken by its hand-over.
// It never keeps another group waiting for a worker: it watches only while
// no task of the pool waits, and for one short while at a time.
bool loggerTypeFileRec::LingerForMore(std::unique_lock<std::mutex>& lock) {
  if (owner->closing() || pool->TaskCnt() > 0) return false;
  drain_lingering = true;
  more_waiting.wait_for(lock, owner->drain_linger(), [&] { return !waiting.empty() || owner->closing(); });
  drain_lingering = false;
  return !waiting.empty();
}

void loggerTypeFileRec::EndLinger() {
  std::lock_guard lock(waiting_mu);
  more_waiting.notify_all();
}

void loggerTypeFileRec::onTaskLogRec(const LogRecord& record) {
  if (Error err = checkFile(record)) {
    ReportFailure(err);  // no file open: the next record tries again
    return;
  }
  size_t line_size = 0;
  if (Error err = AppendLine(record, &line_size)) {
    // A file that failed once is given up: the next record opens the name anew.
    ReportFailure(err);
    CloseFile();
    return;
  }
  curr_file_size += static_cast<int64_t>(line_size);
  if (owner->cache_size() < 1) {
    if (Error err = Flush()) {
      std::fputs(Sprintf("FileLogWriter(%s) flush err %s\n", owner->filenamefmt(), err).c_str(), stderr);
      CloseFile();
      return;
    }
  }
  if (owner->max_file_size() >= 1 && curr_file_size >= owner->max_file_size()) {
    // The file is closed either way; the lines that did not reach it are
    // told like any other failed write.
    if (Error err = Flush()) ReportFailure(err);
    CloseFile();
  }
}

Error loggerTypeFileRec::checkFile(const LogRecord& record) {
  // A name made of times alone is the same for every record of one second.
  const int64_t second = record.Created.Unix();
  if (fd >= 0 && owner->name_by_time_only() && second == lastfilename_second) return Error();
  std::string name_part;
  name_layout.AppendTo(name_part, record);
  if (fd >= 0 && name_part == lastfilename) {
    lastfilename_second = second;
    return Error();
  }
  if (fd >= 0) {
    if (Error err = Flush()) ReportFailure(err);  // the new name is opened all the same
    CloseFile();
  }
  std::string name = TypeFileName(name_part, typestr, owner->fileext());
  // "\" separates folders in patterns written for Windows; the folder is made
  // with "/" for it, so the file is opened the same way.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (Error err = CheckRotateFile(name)) return err;
  if (Error err = ForceCreateFilePath(name)) return err;
  int opened = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (opened < 0) return Error(Sprintf("open %s: %s", name, std::strerror(errno)));
  fd = opened;
  filename = std::move(name);
  lastfilename = std::move(name_part);
  lastfilename_second = second;
  curr_file_size = 0;
  buffer_size = owner->cache_size() < 1 ? kDefaultBufferSize : static_cast<size_t>(owner->cache_size());
  buffer.clear();
  buffer.reserve(buffer_size);
  return Error();
}

// Lays the record out straight behind the buffered ones, so no line of its
// own is made per record. When it does not fit, the records before it go out
// as one block and it starts the next; a line as large as the buffer goes out
// alone. So every write holds whole records, as with a separate line.
Error loggerTypeFileRec::AppendLine(const LogRecord& record, size_t* line_size) {
  const size_t before = buffer.size();
  line_layout.AppendTo(buffer, record);
  *line_size = buffer.size() - before;
  if (buffer.size() <= buffer_size) return Error();
  if (before > 0) {
    Error err = WriteAll(std::string_view(buffer).substr(0, before));
    buffer.erase(0, before);
    if (err) return err;
  }
  if (buffer.size() < buffer_size) return Error();
  Error err = WriteAll(buffer);
  buffer.clear();
  return err;
}

Error loggerTypeFileRec::Flush() {
  if (buffer.empty() || fd < 0) return Error();
  Error err = WriteAll(buffer);
  buffer.clear();
  return err;
}

Error loggerTypeFileRec::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(Sprintf("write %s: %s", filename, n < 0 ? std::strerror(errno) : "short write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void loggerTypeFileRec::CloseFile() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  buffer.clear();
  lastfilename.clear();
  lastfilename_second = INT64_MIN;
  curr_file_size = 0;
}

void loggerTypeFileRec::ReportFailure(const Error& err) const {
  std::fputs(Sprintf("FileLogWriter(%q): %s\n", owner->filenamefmt(), err).c_str(), stderr);
}

LoggerTypeFileWriter::LoggerTypeFileWriter(std::string_view pattern)
    : FilteredLogWriter(std::string(kDefaultFormat)), taskWorker_(NewMultiGroupTask()) {
  ConfigFileFormat(pattern);
  taskWorker_->Start();
}

LoggerTypeFileWriter::~LoggerTypeFileWriter() {
  Close();
}

void LoggerTypeFileWriter::ConfigFileFormat(std::string_view pattern) {
  FileNamePattern split = SplitFileNamePattern(pattern);
  filenamefmt_ = std::move(split.name);
  fileext_ = std::move(split.extension);
  // The verbs of a record's level, message and source make a name that may
  // change from record to record; all others depend on the time (or nothing).
  name_by_time_only_ = true;
  for (size_t i = 0; i + 1 < filenamefmt_.size(); ++i) {
    if (filenamefmt_[i] != '%' || filenamefmt_[i + 1] == '%') continue;
    const char verb = filenamefmt_[i + 1];
    if (verb == 'L' || verb == 'M' || verb == 'S' || verb == 's') name_by_time_only_ = false;
  }
}

loggerTypeFileRec* LoggerTypeFileWriter::checkGetFileRec(const std::string& type) {
  std::lock_guard lock(type_mu_);
  if (closed_) return nullptr;
  std::unique_ptr<loggerTypeFileRec>& slot = typeMap_[type];
  if (!slot) {
    slot = std::make_unique<loggerTypeFileRec>(this, taskWorker_.get(), type);
  }
  return slot.get();
}

void LoggerTypeFileWriter::LogWrite(const LogRecordPtr& record) {
  if (!record || closing() || !Passes(*record)) return;
  // Runs of one type are the common case: skip the map for them.
  loggerTypeFileRec* state = last_state_;
  if (state == nullptr || state->typestr != record->Typestr) {
    state = checkGetFileRec(record->Typestr);
    if (state == nullptr) return;
    last_state_ = state;
  }
  // The state lives until Close, which first waits for every queued task.
  if (!state->Hand(record, *taskWorker_)) CountDrop();
}

void LoggerTypeFileWriter::CountDrop() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(report_mu_);
    if (report_posted_ || closing()) return;
    report_posted_ = true;
  }
  // Records are group texts, so a number names a group of no record type.
  if (taskWorker_->PostTaskFunc(GroupId(int64_t{0}), [this] { ReportDrops(); })) {
    std::lock_guard lock(report_mu_);
    report_posted_ = false;  // stopping: Close reports what is left
  }
}

// On a pool worker: one line at most every second, so a flood of drops
// neither floods standard error nor goes unreported.
void LoggerTypeFileWriter::ReportDrops() {
  int64_t dropped;
  {
    std::unique_lock lock(report_mu_);
    report_cv_.wait_until(lock, last_report_ + kDropReportEvery, [this] { return closing(); });
    last_report_ = std::chrono::steady_clock::now();
    report_posted_ = false;
    dropped = dropped_.exchange(0);
  }
  WriteDropReport(dropped);
}

void LoggerTypeFileWriter::WriteDropReport(int64_t dropped) const {
  if (dropped <= 0) return;
  std::fputs(Sprintf("FileLogWriter(%q): %d records dropped: %d of their type were waiting to be written\n",
                     filenamefmt_, dropped, static_cast<int64_t>(loggerTypeFileRec::kMaxWaitingRecords))
                 .c_str(),
             stderr);
}

void LoggerTypeFileWriter::Close() {
  {
    std::lock_guard lock(type_mu_);
    if (closed_) return;
    closed_ = true;
  }
  closing_.store(true);
  {
    std::lock_guard lock(report_mu_);
    report_cv_.notify_all();
  }
  {
    std::lock_guard lock(type_mu_);
    for (auto& [type, state] : typeMap_) state->EndLinger();
  }
  taskWorker_->Stop();
  WriteDropReport(dropped_.exchange(0));
  std::lock_guard lock(type_mu_);
  for (auto& [type, state] : typeMap_) {
    state->DrainWaiting();  // whatever came after the pool began to stop
    if (Error err = state->Flush()) state->ReportFailure(err);
  }
  last_state_ = nullptr;
  typeMap_.clear();
}

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view pattern) {
  return std::make_shared<LoggerTypeFileWriter>(pattern);
}

}  // namespace gnss
