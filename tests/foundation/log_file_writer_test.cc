#include "foundation/log_file_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;
namespace fs = std::filesystem;

TEST(SplitFileNamePattern, ExtensionOnlyAfterTheLastSlash) {
  struct Case {
    const char* pattern;
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"log/%E/app.log", "log/%E/app", ".log"},
      {"logs/app", "logs/app", ""},
      {"log.d/app", "log.d/app", ""},
      {"log.d/app.txt.gz", "log.d/app.txt", ".gz"},
      {"app.log", "app", ".log"},
      {"a.b\\c", "a", ".b\\c"},
      {".log", "", ".log"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    FileNamePattern split = SplitFileNamePattern(c.pattern);
    EXPECT_EQ(split.name, c.name) << c.pattern;
    EXPECT_EQ(split.extension, c.ext) << c.pattern;
  }
  EXPECT_EQ(TypeFileName("log/20240105/app", "SQL", ".log"), "log/20240105/app-SQL.log");
  EXPECT_EQ(TypeFileName("log/20240105/app", "", ".log"), "log/20240105/app.log");
  EXPECT_EQ(TypeFileName("logs/app", "DB", ""), "logs/app-DB");
}

TEST(CheckRotateFile, MissingFileIsNoError) {
  TempDir dir;
  EXPECT_TRUE(CheckRotateFile(dir / "none.log").ok());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CheckRotateFile, FullSeriesShiftsUpAndLosesTheOldest) {
  TempDir dir;
  const std::string name = dir / "app.log";
  WriteFileText(name, "current");
  for (int n = 1; n <= 100; ++n) WriteFileText(name + "." + std::to_string(n), "old" + std::to_string(n));
  ASSERT_TRUE(CheckRotateFile(name).ok());
  EXPECT_FALSE(fs::exists(name));
  EXPECT_EQ(ReadFileText(name + ".1"), "current");
  for (int n = 2; n <= 100; ++n) EXPECT_EQ(ReadFileText(name + "." + std::to_string(n)), "old" + std::to_string(n - 1));
  EXPECT_FALSE(fs::exists(name + ".101"));
}

TEST(CheckRotateFile, GapsInTheSeriesStay) {
  TempDir dir;
  const std::string name = dir / "app.log";
  WriteFileText(name, "current");
  WriteFileText(name + ".1", "one");
  WriteFileText(name + ".3", "three");
  ASSERT_TRUE(CheckRotateFile(name).ok());
  EXPECT_EQ(ReadFileText(name + ".1"), "current");
  EXPECT_EQ(ReadFileText(name + ".2"), "one");
  EXPECT_FALSE(fs::exists(name + ".3"));
  EXPECT_EQ(ReadFileText(name + ".4"), "three");
}

TEST(CheckRotateFile, AFailedMoveIsCountedAndTheRestGoesOn) {
  TempDir dir;
  // A name whose ".99" form is as long as a file name may be, so that the move
  // to ".100" alone fails.
  const std::string base(255 - 3, 'n');
  const std::string name = dir / base;
  WriteFileText(name, "current");
  WriteFileText(name + ".99", "ninety-nine");
  WriteFileText(name + ".5", "five");
  ::testing::internal::CaptureStderr();
  Error err = CheckRotateFile(name);
  std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(report.find("]CheckRotateFile, errcnt:1, last err:rename "), std::string::npos) << report;
  EXPECT_NE(report.find("File name too long\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.front(), '[');
  EXPECT_EQ(ReadFileText(name + ".99"), "ninety-nine");
  EXPECT_EQ(ReadFileText(name + ".6"), "five");
  EXPECT_EQ(ReadFileText(name + ".1"), "current");
}

TEST(CheckRotateFile, FailedMoveOfTheFileItselfIsReturned) {
  TempDir dir;
  // Here no ".1" form of the name can exist at all.
  const std::string name = dir / std::string(254, 'x');
  WriteFileText(name, "current");
  Error err = CheckRotateFile(name);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("CheckRotateFile Rename: rename ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().substr(err.message().size() - 19), "File name too long\n");
  EXPECT_EQ(ReadFileText(name), "current");
}

LogRecordPtr Record(std::string type, std::string msg, const Time& created, LogLevel level = kLogLevelInfo) {
  auto record = std::make_shared<LogRecord>();
  record->Level = level;
  record->Created = created;
  record->Source = "gnss::Caller:12";
  record->Typestr = std::move(type);
  record->Msg = std::move(msg);
  return record;
}

Time Day(int day, int hour = 10) {
  return Time::FromCivil(2024, 1, day, hour, 0, 0, 0, Zone::Local());
}

// Returns once the writer has handled every record of the type handed to it
// so far: a task of the type's group runs after the drain that holds them.
bool AwaitWritten(LoggerTypeFileWriter& writer, const std::string& type) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (writer.taskWorker().PostTaskFunc(GroupId(type), [done] { done->store(true); })) return false;
  return testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return done->load(); });
}

// The records that the report lines of a writer's standard error count as
// dropped, each line checked to begin with `prefix` and end with `suffix`
// (when not empty); -1 when a line does not.
int64_t DroppedIn(const std::string& report, const std::string& prefix, const std::string& suffix, size_t* lines) {
  int64_t dropped = 0;
  *lines = 0;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line); ++*lines) {
    if (line.rfind(prefix, 0) != 0 || !line.ends_with(suffix)) return -1;
    const std::string rest = line.substr(prefix.size());
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
        rest.find(" records dropped: ") == std::string::npos) {
      return -1;
    }
    dropped += std::stoll(rest);
  }
  return dropped;
}

class LoggerTypeFileWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<LoggerTypeFileWriter> Writer(const std::string& pattern) {
    auto writer = NewLoggerTypeFileWriter(dir_ / pattern);
    writer->SetMsgFormat("%P|%M\n");
    return writer;
  }
  std::string Text(const std::string& name) { return ReadFileText(dir_ / name); }
  bool Exists(const std::string& name) { return fs::exists(dir_ / name); }

  TempDir dir_;
};

TEST_F(LoggerTypeFileWriterTest, OneFilePerTypeNamedFromTheRecordsDate) {
  auto writer = Writer("log/%E/app.log");
  writer->ConfigFileCacheSize(1 << 20);  // buffered: the day change must flush the old file
  writer->LogWrite(Record("SQL", "s1", Day(5)));
  writer->LogWrite(Record("", "n1", Day(5)));
  writer->LogWrite(Record("DB", "d1", Day(5)));
  writer->LogWrite(Record("SQL", "s2", Day(5, 23)));
  writer->LogWrite(Record("SQL", "s3", Day(6, 0)));
  writer->LogWrite(Record("", "n2", Day(6, 0)));
  writer->Close();
  EXPECT_EQ(Text("log/20240105/app-SQL.log"), "SQL|s1\nSQL|s2\n");
  EXPECT_EQ(Text("log/20240105/app.log"), "|n1\n");
  EXPECT_EQ(Text("log/20240105/app-DB.log"), "DB|d1\n");
  EXPECT_EQ(Text("log/20240106/app-SQL.log"), "SQL|s3\n");
  EXPECT_EQ(Text("log/20240106/app.log"), "|n2\n");
}

TEST_F(LoggerTypeFileWriterTest, DefaultLayoutAndLevelTest) {
  auto writer = NewLoggerTypeFileWriter(dir_ / "app");
  writer->SetLvlFilter(kLogLevelWarn, kLogOpAtLeast);
  writer->LogWrite(Record("DB", "dropped", Day(5), kLogLevelInfo));
  writer->LogWrite(Record("DB", "kept", Day(5), kLogLevelWarn));
  writer->Close();
  EXPECT_EQ(Text("app-DB"), "[2024-01-05 " + FmtLongTime(Day(5)) + "] [WARN] kept (gnss::Caller:12)\r\n");
}

TEST_F(LoggerTypeFileWriterTest, ARestartMovesThePreviousFileAside) {
  for (const char* run : {"first", "second", "third"}) {
    auto writer = Writer("app.log");
    writer->LogWrite(Record("SQL", run, Day(5)));
    writer->Close();
  }
  EXPECT_EQ(Text("app-SQL.log"), "SQL|third\n");
  EXPECT_EQ(Text("app-SQL.log.1"), "SQL|second\n");
  EXPECT_EQ(Text("app-SQL.log.2"), "SQL|first\n");
}

TEST_F(LoggerTypeFileWriterTest, MaxSizeClosesTheFileAndTheNextRecordRotatesIt) {
  auto writer = Writer("app.log");
  writer->ConfigMaxFileSize(1024);
  const std::string body(300 - 5, 'x');  // "SQL|" + body + "\n" is 300 bytes
  for (int i = 1; i <= 5; ++i) writer->LogWrite(Record("SQL", std::to_string(i) + body.substr(1), Day(5)));
  writer->Close();
  std::string full = Text("app-SQL.log.1");
  EXPECT_EQ(full.size(), 1200u);
  EXPECT_EQ(full.substr(0, 5), "SQL|1");
  EXPECT_EQ(full.substr(900, 5), "SQL|4");
  EXPECT_EQ(Text("app-SQL.log").substr(0, 5), "SQL|5");
  EXPECT_EQ(Text("app-SQL.log").size(), 300u);
}

// A record longer than the size limit never makes its file that large: it
// is cut to the limit with its line end, naming its size, whether it opens
// a file or follows records in one, buffered or not.
TEST_F(LoggerTypeFileWriterTest, ARecordLongerThanTheLimitIsCutToFit) {
  for (int64_t cache_size : {int64_t{0}, int64_t{1} << 16}) {
    SCOPED_TRACE(cache_size);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    auto writer = Writer("app.log");
    writer->ConfigMaxFileSize(1024);
    writer->ConfigFileCacheSize(cache_size);
    writer->LogWrite(Record("SQL", std::string(1 << 20, 'x'), Day(5)));  // 1048580 bytes and the line end
    writer->LogWrite(Record("SQL", "short", Day(5)));
    writer->LogWrite(Record("SQL", std::string(1020, 'y'), Day(5)));  // 1025 bytes in all: one too many
    writer->LogWrite(Record("SQL", "last", Day(5)));
    writer->Close();
    const std::string first = Text("app-SQL.log.2");
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_TRUE(first.starts_with("SQL|xxx")) << first.substr(0, 20);
    EXPECT_TRUE(first.ends_with("xxx...(1048580 bytes)\n")) << first.substr(first.size() - 40);
    const std::string second = Text("app-SQL.log.1");
    EXPECT_EQ(second.size(), 10u + 1024u);
    EXPECT_TRUE(second.starts_with("SQL|short\nSQL|yyy")) << second.substr(0, 20);
    EXPECT_TRUE(second.ends_with("yyy...(1024 bytes)\n")) << second.substr(second.size() - 40);
    EXPECT_EQ(Text("app-SQL.log"), "SQL|last\n");
  }
  // A line end of CR LF stays whole too.
  auto writer = Writer("crlf.log");
  writer->SetMsgFormat("%M\r\n");
  writer->ConfigMaxFileSize(100);
  writer->LogWrite(Record("DB", std::string(500, 'z'), Day(5)));
  writer->Close();
  const std::string crlf = Text("crlf-DB.log");
  EXPECT_EQ(crlf.size(), 100u);
  EXPECT_TRUE(crlf.ends_with("zzz...(500 bytes)\r\n")) << crlf;
}

// Lines are laid out into the type's buffer; whatever the buffer size, the
// file must hold every record once, whole and in order, also for lines that
// end a block exactly, do not fit behind the buffered ones, or are larger
// than the buffer.
TEST_F(LoggerTypeFileWriterTest, BufferedLinesReachTheFileWholeAndInOrder) {
  const int64_t cache_sizes[] = {0, 1, 100, 150, 256, 1000, 1 << 16};
  const size_t lengths[] = {40, 60, 96, 100, 150, 255, 1, 300, 99, 700, 50};  // bodies; each line adds "DB|" and "\n"
  for (int64_t cache_size : cache_sizes) {
    const std::string name = "c" + std::to_string(cache_size) + ".log";
    auto writer = Writer(name);
    writer->ConfigFileCacheSize(cache_size);
    std::string want;
    for (int round = 0; round < 3; ++round) {
      for (size_t n : lengths) {
        std::string body = std::to_string(round).append(n - 1, static_cast<char>('a' + n % 26));
        writer->LogWrite(Record("DB", body, Day(5)));
        want += "DB|" + body + "\n";
      }
    }
    writer->Close();
    EXPECT_EQ(Text("c" + std::to_string(cache_size) + "-DB.log"), want) << cache_size;
  }
}

TEST_F(LoggerTypeFileWriterTest, SizeRotationKeepsTheNewestHundredFiles) {
  auto writer = Writer("app.log");
  writer->ConfigMaxFileSize(7);  // every record ("DB|001\n") fills its file
  for (int i = 1; i <= 105; ++i) writer->LogWrite(Record("DB", Sprintf("%03d", i), Day(5)));
  writer->Close();
  EXPECT_EQ(Text("app-DB.log"), "DB|105\n");
  for (int n = 1; n <= 100; ++n) {
    EXPECT_EQ(Text("app-DB.log." + std::to_string(n)), "DB|" + Sprintf("%03d", 105 - n) + "\n") << n;
  }
  EXPECT_FALSE(Exists("app-DB.log.101"));
}

// What a child process wrote to standard error, how it ended, and how long
// it ran.
struct ChildRun {
  int exit_code = -1;  // -1: it did not end by exit, or not within a minute
  std::string err;
  double seconds = 0;
};

// Runs fn in a child process whose files may not grow past `limit` bytes, as
// on a disk that is full; SIGXFSZ is ignored there, so a write past the limit
// fails with EFBIG instead of ending the child. Standard error goes through a
// pipe, which the limit does not bound.
ChildRun RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& fn) {
  ChildRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return run;
  const auto begin = std::chrono::steady_clock::now();
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::dup2(pipe_fds[1], 2) < 0) ::_exit(90);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit bound;
    if (::getrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(91);
    bound.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(92);
    ::_exit(fn());
  }
  ::close(pipe_fds[1]);
  const auto deadline = begin + std::chrono::seconds(60);
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd readable = {pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    run.err.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// A file that cannot grow (a full disk) keeps its descriptor and is rotated
// by its size only: here the type's file may take 2000 bytes, and 500 records
// of 300 bytes leave the older files of the series as they were, whether the
// records are written one by one, buffered in blocks of three, or the file
// has a size limit it can no longer reach. What was not written is counted,
// in one line a second at most.
TEST_F(LoggerTypeFileWriterTest, AFileThatCannotGrowIsKeptAndTheOlderFilesStay) {
  constexpr int kRecords = 500;
  constexpr rlim_t kLimit = 2000;
  constexpr int kWhole = 6;  // whole records within the limit; the seventh is cut at its 200th byte
  struct Case {
    int64_t cache_size;
    int64_t max_file_size;
  };
  const Case cases[] = {{0, 0}, {1024, 0}, {0, 2500}};
  auto line = [](int i) {
    const std::string id = std::to_string(i);
    return "SQL|" + id + std::string(300 - 5 - id.size(), 'x') + "\n";
  };
  const std::string name = dir_ / "app";
  for (const Case& c : cases) {
    const std::string tag = std::to_string(c.cache_size) + "/" + std::to_string(c.max_file_size);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    for (int n = 1; n <= 3; ++n) WriteFileText(name + "-SQL.log." + std::to_string(n), "older " + std::to_string(n));
    ChildRun run = RunWithFileSizeLimit(kLimit, [&] {
      auto writer = Writer("app.log");
      writer->ConfigFileCacheSize(c.cache_size);
      writer->ConfigMaxFileSize(c.max_file_size);
      for (int i = 1; i <= kRecords; ++i) {
        writer->LogWrite(Record("SQL", line(i).substr(4, 295), Day(5)));
      }
      writer->Close();
      return 0;
    });
    ASSERT_EQ(run.exit_code, 0) << tag << ": " << run.err;

    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(Text("app-SQL.log." + std::to_string(n)), "older " + std::to_string(n)) << tag;
    }
    EXPECT_FALSE(Exists("app-SQL.log.4")) << tag;
    const std::string current = Text("app-SQL.log");
    std::string whole;
    for (int i = 1; i <= kWhole; ++i) whole += line(i);
    EXPECT_EQ(current.size(), kLimit) << tag;
    EXPECT_EQ(current.substr(0, whole.size()), whole) << tag;

    size_t lines = 0;
    EXPECT_EQ(DroppedIn(run.err, "FileLogWriter(\"" + name + "\"): ",
                        " records dropped: write " + name + "-SQL.log: File too large", &lines),
              kRecords - kWhole)
        << tag << ": " << run.err;
    // The first line at once, then one a second, and the rest at Close.
    EXPECT_LE(lines, static_cast<size_t>(run.seconds) + 2) << tag << ": " << run.err;
  }
}

// The file takes records again as soon as it can grow: the failed ones are
// gone, the file is the same one.
TEST_F(LoggerTypeFileWriterTest, AFileThatCanGrowAgainTakesTheNextRecords) {
  ChildRun run = RunWithFileSizeLimit(1000, [&] {
    auto writer = Writer("app.log");
    const std::string body(300 - 5, 'x');
    for (int i = 1; i <= 5; ++i) writer->LogWrite(Record("SQL", std::to_string(i) + body.substr(1), Day(5)));
    if (!AwaitWritten(*writer, "SQL")) return 95;
    struct rlimit bound;
    if (::getrlimit(RLIMIT_FSIZE, &bound) != 0) return 93;
    bound.rlim_cur = bound.rlim_max;
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) return 94;
    writer->LogWrite(Record("SQL", "after", Day(5)));
    writer->Close();
    return 0;
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string text = Text("app-SQL.log");
  ASSERT_EQ(text.size(), 1000u + 10u) << run.err;  // three records, 100 bytes of the fourth, then the last
  EXPECT_EQ(text.substr(900, 5), "SQL|4");
  EXPECT_EQ(text.substr(1000), "SQL|after\n");
  EXPECT_FALSE(Exists("app-SQL.log.1"));
  size_t lines = 0;
  EXPECT_EQ(DroppedIn(run.err, "FileLogWriter(\"" + (dir_ / "app") + "\"): ",
                      " records dropped: write " + (dir_ / "app") + "-SQL.log: File too large", &lines),
            2)
      << run.err;
}

// A name that will not open is tried again a second later by the writer's
// clock, not for every record: each try costs a round of system calls, and
// may move the numbered files on.
TEST_F(LoggerTypeFileWriterTest, ANameThatWillNotOpenIsTriedAgainASecondLater) {
  testing::ManualClock clock(Day(5));
  WriteFileText(dir_ / "logs", "a plain file where the folder should be");
  auto writer = Writer("logs/app.log");
  writer->ConfigClock(clock.AsClock());
  ::testing::internal::CaptureStderr();
  writer->LogWrite(Record("", "first", Day(5)));
  EXPECT_TRUE(AwaitWritten(*writer, ""));
  fs::remove(dir_ / "logs");
  clock.Advance(kSecond - kMillisecond);
  writer->LogWrite(Record("", "within the second", Day(5)));
  EXPECT_TRUE(AwaitWritten(*writer, ""));
  EXPECT_FALSE(Exists("logs"));
  clock.Advance(kMillisecond);
  writer->LogWrite(Record("", "a second later", Day(5)));
  writer->Close();
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Text("logs/app.log"), "|a second later\n");
  size_t lines = 0;
  EXPECT_EQ(DroppedIn(report, "FileLogWriter(\"" + (dir_ / "logs/app") + "\"): ", "", &lines), 2) << report;
}

TEST_F(LoggerTypeFileWriterTest, AnOpenFailureDropsTheRecordAndTheNextOneTriesAgain) {
  // A plain file stands where the first day's folder should be.
  WriteFileText(dir_ / "20240105", "file");
  auto writer = Writer("%E/app.log");
  ::testing::internal::CaptureStderr();
  writer->LogWrite(Record("", "lost", Day(5)));
  writer->LogWrite(Record("", "kept", Day(6)));
  writer->Close();
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind("FileLogWriter(\"" + (dir_ / "%E/app") + "\"): ", 0), 0u) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
  EXPECT_EQ(Text("20240106/app.log"), "|kept\n");
}

TEST_F(LoggerTypeFileWriterTest, RecordsAfterCloseAreDropped) {
  auto writer = Writer("app.log");
  writer->LogWrite(Record("", "one", Day(5)));
  writer->Close();
  writer->LogWrite(Record("", "late", Day(5)));
  writer->Close();
  EXPECT_EQ(Text("app.log"), "|one\n");
}

TEST_F(LoggerTypeFileWriterTest, BackslashesInThePatternSeparateFoldersOfTheFile) {
  struct Case {
    std::string pattern;
    std::string file;
  };
  const Case cases[] = {
      {"logs\\app", "logs/app-DB"},
      {"logs\\%E\\app.log", "logs/20240105/app-DB.log"},
      // The extension starts at the last "." after the last "/": here ".d\\app".
      {"log.d\\app", "log-DB.d/app"},
  };
  for (const Case& c : cases) {
    auto writer = Writer(c.pattern);
    writer->LogWrite(Record("DB", "d1", Day(5)));
    writer->Close();
    EXPECT_EQ(Text(c.file), "DB|d1\n") << c.pattern;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find('\\'), std::string::npos) << entry.path();
  }
}

// Holds the group of one record type on the writer's pool, so that its
// records wait in the hand-over, until Release.
class HeldType {
 public:
  HeldType(LoggerTypeFileWriter& writer, const std::string& type) {
    // The task shares the gate: it may still be leaving Wait after this holder is gone.
    EXPECT_FALSE(writer.taskWorker().PostTaskFunc(GroupId(type), [gate = gate_] { gate->Wait(); }));
    testing::AwaitTrue([&] { return writer.taskWorker().TaskCnt() == 0; });
  }
  ~HeldType() { Release(); }
  void Release() { gate_->Open(); }

 private:
  std::shared_ptr<testing::Gate> gate_ = std::make_shared<testing::Gate>();
};

TEST_F(LoggerTypeFileWriterTest, AFullTypeDropsAtOnceAndTheCountGoesToStandardError) {
  constexpr int kLimit = 4096;
  constexpr int kBeyond = 25;
  auto writer = Writer("app.log");
  ::testing::internal::CaptureStderr();
  {
    HeldType held(*writer, "SQL");
    for (int i = 0; i < kLimit; ++i) writer->LogWrite(Record("SQL", "kept", Day(5)));
    // Beyond the limit the dispatching thread must not wait for room: each
    // of these used to hold it for 300 ms while the type's writing stood.
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kBeyond; ++i) writer->LogWrite(Record("SQL", "dropped", Day(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    // Other types go on meanwhile.
    writer->LogWrite(Record("DB", "other", Day(5)));
    EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return Text("app-DB.log") == "DB|other\n"; }));
  }
  writer->Close();
  // The first drop is reported at once, later ones a second after the last
  // line or at Close: the counts of the lines add up to every drop.
  std::string report = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "FileLogWriter(\"" + (dir_ / "app") + "\"): ";
  const std::string suffix = " records dropped: 4096 of their type were waiting to be written";
  int64_t reported = 0;
  size_t lines = 0;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_TRUE(line.ends_with(suffix)) << line;
    reported += std::stoll(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  }
  EXPECT_EQ(reported, kBeyond) << report;
  EXPECT_LE(lines, 2u) << report;
  std::string text = Text("app-SQL.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLimit);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

// A drain that watches for its type's next record gives its worker up as
// soon as another group's task waits for one, even while its own records keep
// coming: here the pool's other workers are all held, so the sixth type can
// only be written by the watching drain's worker. Close ends the watch at
// once (it is a minute long here).
TEST_F(LoggerTypeFileWriterTest, AWatchingDrainLeavesItsWorkerToAWaitingType) {
  auto writer = Writer("app.log");
  // Long, so a pause of the feeding thread never ends the drain's watch.
  writer->ConfigDrainLinger(std::chrono::seconds(60));
  std::atomic<bool> post_sixth{false};
  std::atomic<bool> stop{false};
  // LogWrite has one calling thread, as from the logger's dispatcher.
  std::thread feeder([&] {
    bool posted = false;
    while (!stop.load()) {
      writer->LogWrite(Record("A", "more", Day(5)));  // keeps A's drain from ever running dry
      if (!posted && post_sixth.load()) {
        writer->LogWrite(Record("F", "sixth", Day(5)));
        posted = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return Exists("app-A.log"); }));
  std::vector<std::unique_ptr<HeldType>> held;
  for (const char* type : {"H1", "H2", "H3", "H4"}) held.push_back(std::make_unique<HeldType>(*writer, type));
  post_sixth.store(true);
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(10),
                                       [&] { return Exists("app-F.log") && Text("app-F.log") == "F|sixth\n"; }));
  stop.store(true);
  feeder.join();
  held.clear();
  writer->Close();
}

// Five types whose records keep coming never hold the workers of the pool's
// minimum from a sixth type.
TEST_F(LoggerTypeFileWriterTest, BusyTypesNeverKeepAnotherTypeWaiting) {
  auto writer = Writer("app.log");
  const std::vector<std::string> busy = {"A", "B", "C", "D", "E"};
  for (const std::string& type : busy) writer->LogWrite(Record(type, "first", Day(5)));
  bool posted = false;
  const bool written = testing::AwaitTrueWithin(
      std::chrono::seconds(30),
      [&] {
        for (const std::string& type : busy) writer->LogWrite(Record(type, "more", Day(5)));
        if (!posted && Exists("app-E.log")) {
          writer->LogWrite(Record("F", "sixth", Day(5)));
          posted = true;
        }
        return posted && Exists("app-F.log") && Text("app-F.log") == "F|sixth\n";
      },
      std::chrono::milliseconds(2));
  EXPECT_TRUE(written);
  writer->Close();
}

}  // namespace
}  // namespace gnss
