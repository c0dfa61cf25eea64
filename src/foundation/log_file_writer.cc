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
#include <utility>
#include <vector>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/text_tools.h"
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

  loggerTypeFileRec(LoggerTypeFileWriter* owner_, const MultiGroupTask* pool_, std::string type)
      : owner(owner_),
        pool(pool_),
        typestr(std::move(type)),
        group(GroupId(typestr)),
        line_layout(owner->format()),
        name_layout(owner->filenamefmt()) {}

  LoggerTypeFileWriter* owner;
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
  LogLayout line_layout;                    // the writer's record layout
  LogLayout name_layout;                    // the name part of the file pattern
  std::string lastfilename;                 // the laid-out name part of the open file
  int64_t lastfilename_second = INT64_MIN;  // the record second it was laid out for
  std::string filename;                     // the open file's whole name, for messages
  int fd = -1;
  std::string buffer;
  std::vector<size_t> line_ends;  // where each record in buffer ends, so a failed write counts whole records
  size_t buffer_size = kDefaultBufferSize;
  // Bytes that reached the open file or wait in buffer for it; what a
  // failed write did not get there is taken off again.
  int64_t curr_file_size = 0;
  // The last file that could not be opened, why, and when it may be tried again.
  std::string failed_name;
  Error failed_open;
  Time failed_at;
  Time retry_at;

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
  // False when no file is open for the record, which is then counted as dropped.
  bool checkFile(const LogRecord& record);
  Error OpenFile(const std::string& name);
  void AppendLine(const LogRecord& record);
  // Cuts the line laid out at `from` of the buffer to the file's size limit.
  void FitLine(size_t from);
  // Writes out what the buffer holds; a failure is counted.
  void Flush();
  // Writes the first `bytes` of the buffer, which hold its first `records`
  // records, and takes them out of it; the records that did not reach the
  // file whole are counted.
  void WriteBlock(size_t bytes, size_t records);
  Error WriteAll(std::string_view data, size_t* written);
  void CloseFile();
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

// A write that fails (a full disk, a file at its size limit) keeps the file:
// opening it anew would rotate it, and on a disk that stays full every
// record would push the whole numbered series one step on until the old
// files were gone. The record is dropped and counted; the file takes the
// next records once it can grow, and is rotated by its size alone.
void loggerTypeFileRec::onTaskLogRec(const LogRecord& record) {
  if (!checkFile(record)) return;
  AppendLine(record);
  if (owner->cache_size() < 1) Flush();
  if (owner->max_file_size() >= 1 && curr_file_size >= owner->max_file_size()) {
    Flush();
    CloseFile();
  }
}

bool loggerTypeFileRec::checkFile(const LogRecord& record) {
  // A name made of times alone is the same for every record of one second.
  const int64_t second = record.Created.Unix();
  if (fd >= 0 && owner->name_by_time_only() && second == lastfilename_second) return true;
  std::string name_part;
  name_layout.AppendTo(name_part, record);
  if (fd >= 0 && name_part == lastfilename) {
    lastfilename_second = second;
    return true;
  }
  if (fd >= 0) {
    Flush();  // the new name is opened all the same
    CloseFile();
  }
  std::string name = TypeFileName(name_part, typestr, owner->fileext());
  // "\" separates folders in patterns written for Windows; the folder is made
  // with "/" for it, so the file is opened the same way.
  std::replace(name.begin(), name.end(), '\\', '/');
  // A name that would not open is not tried for every record: each try may
  // move the numbered series on, and costs a round of system calls.
  const Time now = owner->Now();
  if (name == failed_name && now.Before(retry_at) && !now.Before(failed_at)) {
    owner->CountFailure(1, failed_open);
    return false;
  }
  if (Error err = OpenFile(name)) {
    failed_name = std::move(name);
    failed_open = err;
    failed_at = now;
    retry_at = now.Add(kSecond);
    owner->CountFailure(1, err);
    return false;
  }
  failed_name.clear();
  filename = std::move(name);
  lastfilename = std::move(name_part);
  lastfilename_second = second;
  curr_file_size = 0;
  buffer_size = owner->cache_size() < 1 ? kDefaultBufferSize : static_cast<size_t>(owner->cache_size());
  buffer.clear();
  buffer.reserve(buffer_size);
  line_ends.clear();
  return true;
}

Error loggerTypeFileRec::OpenFile(const std::string& name) {
  if (Error err = CheckRotateFile(name)) return err;
  if (Error err = ForceCreateFilePath(name)) return err;
  int opened = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (opened < 0) return Error(Sprintf("open %s: %s", name, std::strerror(errno)));
  fd = opened;
  return Error();
}

// Lays the record out straight behind the buffered ones, so no line of its
// own is made per record. When it does not fit, the records before it go out
// as one block and it starts the next; a line as large as the buffer goes out
// alone. So every write holds whole records, as with a separate line.
void loggerTypeFileRec::AppendLine(const LogRecord& record) {
  const size_t before = buffer.size();
  line_layout.AppendTo(buffer, record);
  FitLine(before);
  curr_file_size += static_cast<int64_t>(buffer.size() - before);
  line_ends.push_back(buffer.size());
  if (buffer.size() <= buffer_size) return;
  if (before > 0) WriteBlock(before, line_ends.size() - 1);
  if (buffer.size() < buffer_size) return;
  WriteBlock(buffer.size(), line_ends.size());
}

// A file is closed once it reaches its limit, so it passes the limit by
// one record at most; a record longer than the limit itself would make a
// file of any size. It goes in cut to the limit, its line end kept, naming
// the size it had.
void loggerTypeFileRec::FitLine(size_t from) {
  const int64_t limit = owner->max_file_size();
  const size_t length = buffer.size() - from;
  if (limit < 1 || length <= static_cast<uint64_t>(limit)) return;
  const std::string_view line = std::string_view(buffer).substr(from);
  const size_t end = line.ends_with("\r\n") ? 2 : line.ends_with('\n') ? 1 : 0;
  const size_t room = static_cast<size_t>(limit) > end ? static_cast<size_t>(limit) - end : 0;
  std::string fitted = ShortenToFit(line.substr(0, length - end), room);
  fitted.append(line.substr(length - end));
  buffer.resize(from);
  buffer += fitted;
}

void loggerTypeFileRec::Flush() {
  if (buffer.empty() || fd < 0) return;
  WriteBlock(buffer.size(), line_ends.size());
}

void loggerTypeFileRec::WriteBlock(size_t bytes, size_t records) {
  size_t written = 0;
  Error err = WriteAll(std::string_view(buffer).substr(0, bytes), &written);
  if (err) {
    const auto first = line_ends.begin();
    const size_t whole = static_cast<size_t>(std::upper_bound(first, first + records, written) - first);
    curr_file_size -= static_cast<int64_t>(bytes - written);
    owner->CountFailure(static_cast<int64_t>(records - whole), err);
  }
  buffer.erase(0, bytes);
  line_ends.erase(line_ends.begin(), line_ends.begin() + records);
  for (size_t& end : line_ends) end -= bytes;
}

Error loggerTypeFileRec::WriteAll(std::string_view data, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n = ::write(fd, data.data() + *written, data.size() - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(Sprintf("write %s: %s", filename, n < 0 ? std::strerror(errno) : "short write"));
    *written += static_cast<size_t>(n);
  }
  return Error();
}

void loggerTypeFileRec::CloseFile() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  buffer.clear();
  line_ends.clear();
  lastfilename.clear();
  lastfilename_second = INT64_MIN;
  curr_file_size = 0;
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
  RequestReport();
}

void LoggerTypeFileWriter::CountFailure(int64_t records, const Error& err) {
  if (records <= 0) return;
  {
    std::lock_guard lock(report_mu_);
    failed_ += records;
    last_failure_ = err.message();
    // Some errors end in a line feed of their own.
    while (!last_failure_.empty() && (last_failure_.back() == '\n' || last_failure_.back() == '\r')) {
      last_failure_.pop_back();
    }
  }
  RequestReport();
}

// From any thread: the workers count failed writes, the dispatching thread
// full hand-overs.
void LoggerTypeFileWriter::RequestReport() {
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
  {
    std::unique_lock lock(report_mu_);
    report_cv_.wait_until(lock, last_report_ + kDropReportEvery, [this] { return closing(); });
    last_report_ = std::chrono::steady_clock::now();
    report_posted_ = false;
    // Close reports in one line what is left once every record is handled.
    if (closing()) return;
  }
  WriteDropReport();
}

// The records dropped since the last report: one line for a full hand-over,
// one for failed opens and writes with the latest failure.
void LoggerTypeFileWriter::WriteDropReport() {
  const int64_t dropped = dropped_.exchange(0);
  int64_t failed;
  std::string failure;
  {
    std::lock_guard lock(report_mu_);
    failed = std::exchange(failed_, 0);
    failure = last_failure_;
  }
  std::string lines;
  if (dropped > 0) {
    lines += Sprintf("FileLogWriter(%q): %d records dropped: %d of their type were waiting to be written\n",
                     filenamefmt_, dropped, static_cast<int64_t>(loggerTypeFileRec::kMaxWaitingRecords));
  }
  if (failed > 0) lines += Sprintf("FileLogWriter(%q): %d records dropped: %s\n", filenamefmt_, failed, failure);
  if (!lines.empty()) std::fputs(lines.c_str(), stderr);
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
  std::lock_guard lock(type_mu_);
  for (auto& [type, state] : typeMap_) {
    state->DrainWaiting();  // whatever came after the pool began to stop
    state->Flush();
  }
  WriteDropReport();  // what the last second, and the flushes here, dropped
  last_state_ = nullptr;
  typeMap_.clear();
}

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view pattern) {
  return std::make_shared<LoggerTypeFileWriter>(pattern);
}

}  // namespace gnss
