// The per-type file writer of the process logger: every record goes to a file
// chosen by its type, named from a pattern, rotated into name.1 .. name.100.
// LogWrite is called from the logger's one dispatching thread; the files are
// written by the writer's own worker pool, one group (and one state) per type.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/multi_group_task.h"
#include "foundation/result.h"

namespace gnss {

// The two parts of a file name pattern: the extension is the text from the
// last "." that follows the last "/", the name part is the rest.
struct FileNamePattern {
  std::string name;       // a record pattern, laid out per record
  std::string extension;  // including its ".", or empty
};
FileNamePattern SplitFileNamePattern(std::string_view pattern);

// The file that a record of `type` goes to, from the laid-out name part:
// name, then "-" and the type when there is one, then the extension.
std::string TypeFileName(std::string_view laid_out_name, std::string_view type, std::string_view extension);

// Moves an existing `name` aside before it is opened anew: name.99 .. name.1
// move up by one (name.100 is lost), name becomes name.1. A missing `name` is
// no error. Failed moves of the numbered files are counted and reported on
// standard error; only a failed move of `name` itself is returned.
Error CheckRotateFile(const std::string& name);

// The state of one record type: its open file and buffer. Used only by the
// worker that runs the type's group, so it needs no lock.
struct loggerTypeFileRec;

// Configure with the setters before the writer is added to a logger.
class LoggerTypeFileWriter : public FilteredLogWriter {
 public:
  static constexpr std::string_view kDefaultFormat = "[%D %T] [%L] %M (%S)\r\n";

  // Use NewLoggerTypeFileWriter: the worker pool is started there.
  explicit LoggerTypeFileWriter(std::string_view pattern);
  ~LoggerTypeFileWriter() override;
  LoggerTypeFileWriter(const LoggerTypeFileWriter&) = delete;
  LoggerTypeFileWriter& operator=(const LoggerTypeFileWriter&) = delete;

  void ConfigFileFormat(std::string_view pattern);
  // 0 or less: no size limit. A file that reaches it is closed, and the next
  // record of its type rotates it; a record longer than the limit is cut to
  // it, its line end kept, naming its size ("...(<size> bytes)").
  void ConfigMaxFileSize(int64_t bytes) { max_file_size_ = bytes; }
  // Below 1: a 4096-byte buffer flushed after every record.
  void ConfigFileCacheSize(int64_t bytes) { cache_size_ = bytes; }
  // How long a drain that has written every waiting record of its type
  // watches for the next one (1 ms); any time before records come.
  void ConfigDrainLinger(std::chrono::microseconds d) { drain_linger_us_.store(d.count(), std::memory_order_relaxed); }
  std::chrono::microseconds drain_linger() const {
    return std::chrono::microseconds(drain_linger_us_.load(std::memory_order_relaxed));
  }
  // The clock that spaces the tries of a file name that failed to open.
  void ConfigClock(Clock clock) { clock_ = std::move(clock); }

  // Tests the record and hands it to its type's worker without waiting:
  // records gather per type and one task of the type's group writes all that
  // have gathered, until none are left and none came for the drain's linger
  // (at once when another task of the pool waits). A record that finds 4096 of its type
  // waiting is dropped; the number dropped is written to standard error, one
  // line a second at most. After Close records are dropped silently.
  // A file that cannot be written (a full disk) stays open and is not
  // rotated: its records are dropped and counted the same way, and the file
  // takes records again once it can grow. A name that cannot be opened is
  // tried again a second later, its records meanwhile dropped and counted.
  void LogWrite(const LogRecordPtr& record) override;
  // Waits until every queued record is written, then flushes and closes all files.
  void Close() override;

  const std::string& filenamefmt() const { return filenamefmt_; }
  const std::string& fileext() const { return fileext_; }
  int64_t max_file_size() const { return max_file_size_; }
  int64_t cache_size() const { return cache_size_; }
  // True when the name pattern uses no verb of the record's level, message
  // or source, so records of one second share their file name.
  bool name_by_time_only() const { return name_by_time_only_; }
  bool closing() const { return closing_.load(std::memory_order_relaxed); }
  Time Now() const { return ClockNow(clock_); }
  // The writer's worker pool (one group per record type, named by the type).
  MultiGroupTask& taskWorker() { return *taskWorker_; }

 private:
  friend struct loggerTypeFileRec;
  loggerTypeFileRec* checkGetFileRec(const std::string& type);
  void CountDrop();
  // Records that could not be written (a failed open or write), with why.
  void CountFailure(int64_t records, const Error& err);
  void RequestReport();
  void ReportDrops();
  void WriteDropReport();

  static constexpr std::chrono::seconds kDropReportEvery{1};

  std::string filenamefmt_;
  std::string fileext_;
  bool name_by_time_only_ = true;
  int64_t max_file_size_ = 0;
  int64_t cache_size_ = 0;
  std::atomic<int64_t> drain_linger_us_{1000};
  std::unique_ptr<MultiGroupTask> taskWorker_;
  std::mutex type_mu_;  // a Close at shutdown may come from another thread than LogWrite
  std::unordered_map<std::string, std::unique_ptr<loggerTypeFileRec>> typeMap_;  // guarded by type_mu_
  bool closed_ = false;                                                          // guarded by type_mu_
  std::atomic<bool> closing_{false};
  loggerTypeFileRec* last_state_ = nullptr;  // LogWrite's thread only
  std::atomic<int64_t> dropped_{0};          // since the last report line
  Clock clock_;
  std::mutex report_mu_;
  int64_t failed_ = 0;                                 // guarded by report_mu_: since the last report line
  std::string last_failure_;                           // guarded by report_mu_: the latest of them
  std::condition_variable report_cv_;                  // wakes a waiting report at Close
  bool report_posted_ = false;                         // guarded by report_mu_
  std::chrono::steady_clock::time_point last_report_;  // guarded by report_mu_
};

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view pattern);

}  // namespace gnss
