/*
 * Logs through the queued logger, the record layouts, the console writer and the default logger,
 * then compares the records or the captured text with exact expectations. Records reach a writer
 * on a dispatching thread, so a test logs, blocks in WaitFor or closes the logger, and only then
 * takes a snapshot with Records(). Tests of console text capture descriptor 1 or 2 and restore it
 * before they read what was written. For the Close tests the collecting writer holds the
 * dispatching thread, which fixes how many records are still queued when closing begins.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <source_location>
#include <thread>
#include <vector>

#include "foundation/format.h"
#include "foundation/panic.h"
#include "foundation/plain_log.h"
#include "foundation/text_tools.h"
#include "support/capture_fd.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

// Keeps every record it gets; can hold the dispatching thread on a record.
class CollectingWriter : public ILogWriter {
 public:
  void LogWrite(const LogRecordPtr& record) override {
    // A unique_lock, since the wait below has to give up mu_ while it holds the thread; WaitFor,
    // Records and Release take the same mutex meanwhile.
    std::unique_lock lock(mu_);
    // Stored before the hold is tested, so WaitFor(n) already counts the record on which the
    // thread stops.
    records_.push_back(record);
    // Past the bound the record goes on, so a test that fails before its
    // Release cannot hold the dispatching thread for ever.
    if (hold_at_ == records_.size()) (void)released_.wait_for(lock, testing::kAwaitBound, [&] { return !holding_; });
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // The dispatching thread stops inside LogWrite of record number n (from 1).
  void HoldAt(size_t n) {
    // Call it before record n arrives: the hold compares for equality, so a count already past n
    // no longer stops the thread.
    std::lock_guard lock(mu_);
    hold_at_ = n;
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    released_.notify_all();
  }
  // Until the writer holds n records; past the bound the test fails at the
  // caller's line.
  void WaitFor(size_t n, std::source_location where = std::source_location::current()) {
    (void)testing::AwaitTrue(
        [&] {
          // Locked anew for each check and freed on return, so LogWrite can add records between
          // two checks.
          std::lock_guard lock(mu_);
          return records_.size() >= n;
        },
        where);  // the caller's checks of the records say what is missing
  }
  // Returns a copy of the list, so the caller can index it without mu_ while more records arrive.
  // The pointers still refer to the same records.
  std::vector<LogRecordPtr> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<LogRecordPtr> records_;
  // 0 means no hold: LogWrite compares after its push_back, when the size is at least 1.
  size_t hold_at_ = 0;
  bool holding_ = false;
  bool closed_ = false;
};

// The usual fixture: a logger with one collecting writer. The test shares ownership of the writer
// and can still read its records after the logger is closed.
struct LoggerWithWriter {
  std::shared_ptr<SafeLogger> logger = NewSafeLogger(1024);
  std::shared_ptr<CollectingWriter> writer = std::make_shared<CollectingWriter>();
  LoggerWithWriter() { logger->AddWriter(writer); }
};

// Plain forms put a space between two neighbours only when neither is a string: 1, 2, "x", 3.5,
// Error gives "1 2x3.5 失败". Formatted forms without arguments keep their text as it is, so "100%%"
// stays, while "%d%%" with 5 gives "5%". An empty format with arguments falls back to the plain
// rule, so 1, 2 gives "1 2".
TEST(LoggerTest, MessageRuleOfPlainAndFormattedForms) {
  LoggerWithWriter w;
  ILogger& log = *w.logger;
  log.Warn("DB", "连接数据库时出现了异常：%s", "refused");
  log.Infof("100%%");
  log.Infof("%d%%", 5);
  log.Debugf("", 1, 2);
  log.Info("n=", 3);
  log.Err(1, 2, "x", 3.5, Error("失败"));
  log.ErrTypef("SQL", "exec %s: %v", "select 1", Error("gone"));
  log.WarnTypef("DB", "plain %d");
  log.DebugTypef("", "%s|%s", "a", "b");
  log.Errf("%s", "e");
  log.InfoTypef("sql", "t");
  log.Debug(true, false);
  log.Warnf("w");
  struct Want {
    std::string msg;
    LogLevel level;
    std::string type;
  };
  // One row for each call above, in the same order; a call added or moved there needs its row
  // here.
  const Want want[] = {
      {"DB连接数据库时出现了异常：%srefused", 5, ""},
      {"100%%", 4, ""},
      {"5%", 4, ""},
      {"1 2", 2, ""},
      {"n=3", 4, ""},
      {"1 2x3.5 失败", 6, ""},
      {"exec select 1: gone", 6, "SQL"},
      {"plain %d", 5, "DB"},
      {"a|b", 2, ""},
      {"e", 6, ""},
      {"t", 4, "sql"},
      {"true false", 2, ""},
      {"w", 5, ""},
  };
  w.writer->WaitFor(std::size(want));
  auto got = w.writer->Records();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(got[i]->Msg, want[i].msg) << i;
    EXPECT_EQ(got[i]->Level, want[i].level) << i;
    EXPECT_EQ(got[i]->Typestr, want[i].type) << i;
  }
}

// A value that a peer sent (a frame, a login name) cannot start a record of
// its own nor reach a terminal as an escape sequence.
TEST(LoggerTest, ControlBytesOfTheValuesAreEscapedInTheRecord) {
  LoggerWithWriter w;
  ILogger& log = *w.logger;
  // Holds a line break that would start a false record and an ESC byte. The hex escape ends at
  // '[', which is no hex digit.
  const std::string forged = "x\r\n2026/01/01 00:00:00 [error] forged\x1b[2J";
  log.WarnTypef("", "非法的数据:%s, from:%s", forged, "127.0.0.1:1");
  log.Warn("用户[", forged, "]");
  w.writer->WaitFor(2);
  auto got = w.writer->Records();
  ASSERT_EQ(got.size(), 2u);
  // The same text with each control byte spelled out in visible characters; the doubled
  // backslashes stand for single ones in the output.
  const std::string shown = "x\\r\\n2026/01/01 00:00:00 [error] forged\\x1b[2J";
  EXPECT_EQ(got[0]->Msg, "非法的数据:" + shown + ", from:127.0.0.1:1");
  EXPECT_EQ(got[1]->Msg, "用户[" + shown + "]");

  testing::CapturedFd err(2);
  DefaultLogger::Instance()->Warnf("%s", forged);
  err.Restore();
  // The one newline allowed is the end of the logger's own line; a second would mean that the
  // forged break got through.
  const std::string plain = err.Text();
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 1) << plain;
  EXPECT_NE(plain.find(shown), std::string::npos) << plain;

  // The operators' console lines: a plain line is one line; a JSON text form
  // keeps its own layout, whose texts the writer has escaped already.
  testing::CapturedFd out(1);
  PrintStdoutLine("STA1" + forged);
  // The CR LF pairs of the layout and the already escaped \n pass unchanged, while the raw 0x7f
  // byte inside the text comes out as \x7f.
  PrintStdoutJson("{\r\n  \"id\":\"a\\nb\x7f\"\r\n}");
  out.Restore();
  EXPECT_EQ(out.Text(), "STA1" + shown + "\n{\r\n  \"id\":\"a\\nb\\x7f\"\r\n}\n");
}

// A failed statement that a peer made as large as a request: its "SQL"
// record keeps the bound, naming the whole size; other types are not cut.
TEST(LoggerTest, ASqlRecordKeepsTheBoundOfLoggedText) {
  LoggerWithWriter w;
  ILogger& log = *w.logger;
  // 1048576 bytes, the base of both sizes checked below.
  const std::string statement(size_t{1} << 20, '?');
  log.WarnTypef("SQL", "SQL(%s)执行异常:%s", statement, "gone");
  log.WarnTypef("SQL", "short %s", "one");
  log.Warn(std::string(5000, 'p'));
  w.writer->WaitFor(3);
  auto got = w.writer->Records();
  ASSERT_EQ(got.size(), 3u);
  // Exactly the bound, so the closing mark with the whole size is counted within it and not added
  // on top.
  EXPECT_EQ(got[0]->Msg.size(), kLoggedTextBound);
  EXPECT_TRUE(got[0]->Msg.starts_with("SQL(???")) << got[0]->Msg.substr(0, 20);
  // The 22 bytes are the text around the statement: "SQL(" is 4, ")" is 1, the four Chinese
  // characters take 3 each, ":" is 1 and "gone" is 4.
  EXPECT_TRUE(got[0]->Msg.ends_with("??...(" + std::to_string(statement.size() + 22) + " bytes)"))
      << got[0]->Msg.substr(got[0]->Msg.size() - 40);
  EXPECT_EQ(got[1]->Msg, "short one");
  EXPECT_EQ(got[2]->Msg, std::string(5000, 'p'));

  testing::CapturedFd err(2);
  DefaultLogger::Instance()->WarnTypef("SQL", "SQL(%s)", statement);
  err.Restore();
  // The 100 spare bytes leave room for the time and call site before the message. The size named
  // next is 1048576 plus the 5 bytes of "SQL()".
  EXPECT_LT(err.Text().size(), kLoggedTextBound + 100);
  EXPECT_NE(err.Text().find("...(1048581 bytes)"), std::string::npos) << err.Text().substr(0, 200);
}

// A named function gives the record a predictable Source, which a TEST body would not. The logging
// call must stay on the line directly after the one that reads __LINE__, with nothing put between
// them.
void LogFromANamedFunction(ILogger& log, int* line) {
  *line = __LINE__ + 1;
  log.Infof("where");
}

TEST(LoggerTest, RecordNamesTheCallingFunctionLineAndFile) {
  LoggerWithWriter w;
  int line = 0;
  LogFromANamedFunction(*w.logger, &line);
  w.writer->WaitFor(1);
  auto rec = w.writer->Records().at(0);
  EXPECT_EQ(rec->Source, "gnss::{anonymous}::LogFromANamedFunction:" + std::to_string(line));
  EXPECT_EQ(rec->File, "logger_test.cc");
  EXPECT_EQ(rec->Line, static_cast<uint32_t>(line));
  // Created lies before the time taken here, so the difference is negative and needs abs.
  EXPECT_LT(std::abs(rec->Created.Sub(Time::Now()).count()), (kSecond * 5).count());
}

TEST(LoggerTest, LevelNames) {
  const std::pair<LogLevel, std::string_view> cases[] = {{0, "LV0"},  {1, "LV1"},  {2, "DEBG"}, {3, "TRAC"},
                                                         {4, "INFO"}, {5, "WARN"}, {6, "EROR"}, {7, "LogLV7"}};
  for (auto [level, name] : cases) EXPECT_EQ(LogLevelName(level), name) << level;
}

TEST(LoggerTest, FormatLogRecordPatterns) {
  LogRecord rec;
  rec.Level = 5;
  // Built in the local zone, and the abbreviation expected for %T is looked up for this same
  // instant, so the test does not depend on the machine's zone.
  rec.Created = Time::FromCivil(2024, 1, 5, 9, 7, 3, 0, Zone::Local());
  rec.Msg = "text";
  rec.Source = "gnss/data.(*DBConn).Exec:42";
  rec.Typestr = "SQL";
  LogRecord info = rec;
  info.Level = 4;
  LogRecord no_slash = rec;
  no_slash.Source = "gnss::Run:7";
  const std::string zone = Zone::Local()->AbbreviationAt(rec.Created.Unix());
  struct Case {
    std::string pattern;
    const LogRecord* rec;
    std::string want;
  };
  // %s drops the source up to its slash and %S keeps it whole; a source without a slash is the
  // same in both. An unknown letter prints nothing, so "%x-%Lz" gives "-INFOz". A lone % at the
  // end vanishes, and "%%D" gives the date, not a literal percent sign. A null record gives an
  // empty text.
  const Case cases[] = {
      {"[%d %t] [%L] %M (%s)\r\n", &rec, "[24-01-05 09:07] [WARN] text (data.(*DBConn).Exec:42)\r\n"},
      {"[%D %T] [%L] %M (%S)\r\n", &rec,
       "[2024-01-05 09:07:03 " + zone + "] [WARN] text (gnss/data.(*DBConn).Exec:42)\r\n"},
      {"[%L]%", &info, "[INFO]"},
      {"%x-%Lz", &info, "-INFOz"},
      {"%%D", &rec, "2024-01-05"},
      {"%E|%e|%P", &rec, "20240105|240105|SQL"},
      {"%s", &no_slash, "gnss::Run:7"},
      {"lead %M%", &rec, "lead text"},
      {"", &rec, ""},
      {"%M", nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogRecord(c.pattern, c.rec), c.want) << c.pattern;
}

// One layout laying out record after record must give what a fresh layout
// gives for each, across second, minute and day changes and back in time.
TEST(LoggerTest, ALayoutReusedAcrossRecordsLaysOutEachAsFormatLogRecord) {
  const std::string pattern = "%D %T|%d %t|%E %e|%L %P %M (%s)";
  // Made once, outside the loop, so that whatever it keeps from one record is still there for the
  // next.
  LogLayout layout(pattern);
  struct Case {
    int day, hour, minute, second;
    LogLevel level;
    std::string msg;
  };
  // The order matters: each row differs from the one before it in a chosen way, such as the same
  // second with another level, midnight, or a step back to an earlier day.
  const Case cases[] = {
      {5, 23, 59, 58, 4, "a"},        {5, 23, 59, 58, 5, "same second"}, {5, 23, 59, 59, 6, "next second"},
      {6, 0, 0, 0, 2, "next day"},    {6, 0, 1, 0, 4, "next minute"},    {5, 12, 0, 0, 4, "back a day"},
      {5, 12, 0, 0, 7, "same again"},
  };
  for (const Case& c : cases) {
    LogRecord rec;
    rec.Level = c.level;
    rec.Created = Time::FromCivil(2024, 1, c.day, c.hour, c.minute, c.second, 0, Zone::Local());
    rec.Msg = c.msg;
    rec.Source = "gnss/x.Run:" + std::to_string(c.second);
    rec.Typestr = "DB";
    // Text already in the string has to survive, which shows that AppendTo adds to it and does not
    // clear it.
    std::string out = "kept|";
    layout.AppendTo(out, rec);
    EXPECT_EQ(out, "kept|" + FormatLogRecord(pattern, rec)) << c.msg;
  }
}

// Checks each record it gets against what its thread logged, and keeps some
// of them with a copy taken on arrival.
class CheckingWriter : public ILogWriter {
 public:
  // Rebuilds the expected record from the message alone: "t1 #3" means thread 1, message 3, hence
  // type "DB" at info level. The numbers are range-checked before thread indexes next_.
  void LogWrite(const LogRecordPtr& record) override {
    std::lock_guard lock(mu_);
    const LogRecord& rec = *record;
    int thread = -1;
    int i = -1;
    if (std::sscanf(rec.Msg.c_str(), "t%d #%d", &thread, &i) != 2 || thread < 0 || thread >= kThreads) {
      bad_.push_back(rec.Msg);
      return;
    }
    // This rule and the 5000-byte tail must match the logging loop of the test below; changing one
    // side alone marks good records as bad.
    const bool typed = i % 3 == 0;
    std::string want = "t" + std::to_string(thread) + " #" + std::to_string(i);
    if (i % 100 == 1) want += std::string(5000, 'x');  // bigger than any text a thread keeps room for
    if (rec.Msg != want || i != next_[thread] || rec.Typestr != (typed ? "DB" : "") ||
        rec.Level != (typed ? kLogLevelInfo : kLogLevelWarn) || rec.Source.empty() || rec.File != "logger_test.cc") {
      bad_.push_back(rec.Msg.substr(0, 40) + " type " + rec.Typestr);
    }
    // Set from the number just seen, even after a mismatch, so one lost record is reported once
    // and not again for every later one.
    next_[thread] = i + 1;
    // Keeps the shared pointer beside a deep copy, so a later change to the held record shows up
    // as a difference.
    if (i % 7 == 0) kept_.emplace_back(record, rec);
  }
  void Close() override {}

  static constexpr int kThreads = 2;
  std::mutex mu_;
  std::vector<std::string> bad_;
  int next_[kThreads] = {};
  std::vector<std::pair<LogRecordPtr, LogRecord>> kept_;
};

TEST(LoggerTest, RecordsAreWholeAndNeverChangeWhileAWriterHoldsThem) {
  auto logger = NewSafeLogger(1024);
  auto writer = std::make_shared<CheckingWriter>();
  logger->AddWriter(writer);
  constexpr int kPerThread = 20000;  // many times the records a logging thread keeps for reuse
  std::vector<std::thread> threads;
  for (int t = 0; t < CheckingWriter::kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is by
    // reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Long tails fall on both branches: message 1 takes the plain form and message 201, a
        // multiple of 3, the typed one.
        const std::string tail = i % 100 == 1 ? std::string(5000, 'x') : std::string();
        if (i % 3 == 0) {
          // Not "SQL", whose records are cut to their bound.
          logger->InfoTypef("DB", "t%d #%d%s", t, i, tail);
        } else {
          logger->Warn("t", t, " #", i, tail);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  logger->Close();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(writer->bad_.empty()) << writer->bad_.size() << " bad records, first: " << writer->bad_.front();
  for (int t = 0; t < CheckingWriter::kThreads; ++t) EXPECT_EQ(writer->next_[t], kPerThread) << t;
  // Each thread has 2858 multiples of 7 below 20000, so 5716 records are expected; the check makes
  // sure the loop below compares a large share.
  ASSERT_GT(writer->kept_.size(), 5000u);
  for (const auto& [held, copy] : writer->kept_) {
    ASSERT_EQ(held->Msg, copy.Msg);
    ASSERT_EQ(held->Typestr, copy.Typestr);
    ASSERT_EQ(held->Level, copy.Level);
    ASSERT_EQ(held->Source, copy.Source);
    ASSERT_EQ(held->Created.UnixNano(), copy.Created.UnixNano());
  }
}

TEST(LoggerTest, LevelTestOfWriters) {
  struct Case {
    LogLevel writer;
    LogOp op;
    LogLevel record;
    bool passes;
  };
  // With writer level 4, op 3 passes levels up to 4, op 1 only level 4, and op 2 passes 5 but not
  // 2. Ops 0 and 9 pass the levels tried here.
  const Case cases[] = {{4, 3, 2, true}, {4, 3, 4, true},  {4, 3, 5, false}, {4, 3, 6, false}, {4, 0, 6, true},
                        {4, 1, 4, true}, {4, 1, 5, false}, {4, 2, 5, true},  {4, 2, 2, false}, {4, 9, 0, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsFilter(c.writer, c.op, c.record), c.passes) << c.writer << "/" << int(c.op) << "/" << c.record;
  }
}

TEST(LoggerTest, ConsoleWriterWritesPassingRecordsWhole) {
  testing::CapturedFd out(1);
  {
    auto logger = NewSafeLogger(16);
    auto console = NewLoggerConsoleWriter();
    // Level 4 with op 3 lets debug and info through and stops warn and error, which gives the two
    // lines expected.
    console->SetLvlFilter(4, 3);
    console->SetMsgFormat("%L %M\n");
    logger->AddWriter(console);
    logger->Debugf("d");
    logger->Infof("i");
    logger->Warnf("w");
    logger->Errf("e");
    logger->Close();
  }
  out.Restore();
  EXPECT_EQ(out.Text(), "DEBG d\nINFO i\n");
}

// The dispatching thread holds the first record while five more wait; Close
// begins on another thread, then the first record is let go.
void CloseWhileFiveRecordsWait(LoggerWithWriter& w) {
  w.writer->HoldAt(1);
  w.logger->Infof("first");
  // Waits until the dispatching thread has taken the first record; only then are the next five
  // sure to stay in the queue.
  w.writer->WaitFor(1);
  for (int i = 0; i < 5; ++i) w.logger->Infof("queued %d", i);
  std::thread closer([&] { w.logger->Close(); });
  (void)testing::AwaitTrue([&] { return w.logger->closing(); });  // the closer is let go and joined either way
  // Released only once closing has begun. Earlier, the thread could write queued records before
  // the drain limit applied, and the zero-limit test would see more than one.
  w.writer->Release();
  closer.join();
}

TEST(LoggerTest, CloseWritesOutQueuedRecordsAndClosesWriters) {
  LoggerWithWriter w;
  w.logger->SetCloseDrainLimit(kMinute);  // a loaded machine must not trip the bound
  CloseWhileFiveRecordsWait(w);
  EXPECT_TRUE(w.writer->closed());
  auto got = w.writer->Records();
  // The first record and the five queued ones, so index 5 is "queued 4".
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5]->Msg, "queued 4");
  w.logger->Warn("after close");  // returns at once, queues nothing
  w.logger->Close();
  EXPECT_EQ(w.writer->Records().size(), 6u);
}

TEST(LoggerTest, CloseDrainIsBounded) {
  LoggerWithWriter w;
  // No time at all for draining: the five queued records are dropped, yet the writer must still be
  // closed.
  w.logger->SetCloseDrainLimit(Duration(0));
  CloseWhileFiveRecordsWait(w);
  EXPECT_TRUE(w.writer->closed());
  EXPECT_EQ(w.writer->Records().size(), 1u);  // the record in hand only
}

TEST(LoggerTest, ManyThreadsKeepTheirOrderThroughTheQueue) {
  LoggerWithWriter w;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;  // well past the queue bound, so callers wait
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The type carries the thread number and the message its counter, which lets the check below
      // follow each thread separately.
      for (int i = 0; i < kPerThread; ++i) w.logger->InfoTypef(std::to_string(t), "%d", i);
    });
  }
  for (auto& th : threads) th.join();
  w.logger->Close();
  auto got = w.writer->Records();
  ASSERT_EQ(got.size(), size_t{kThreads} * kPerThread);
  std::vector<int> next(kThreads, 0);
  for (const auto& rec : got) {
    int t = std::stoi(rec->Typestr);
    // Only the order within one thread is fixed; records of different threads may interleave
    // freely.
    ASSERT_EQ(rec->Msg, std::to_string(next[t])) << "thread " << t;
    ++next[t];
  }
}

class ThrowingWriter : public ILogWriter {
 public:
  void LogWrite(const LogRecordPtr& record) override {
    if (record->Msg == "bad") throw std::runtime_error("writer fault");
  }
  void Close() override {}
};

TEST(LoggerTest, FaultInAWriterDoesNotStopDispatching) {
  testing::CapturedFd out(1);  // the crash note goes to standard output
  // Read before the fault, so that the dump it causes has number dumps + 1 and its file can be
  // removed at the end.
  const uint32_t dumps = PanicDumpCount();
  LoggerWithWriter w;
  auto logger = NewSafeLogger(8);
  logger->AddWriter(std::make_shared<ThrowingWriter>());
  logger->AddWriter(w.writer);
  logger->Infof("bad");
  logger->Infof("good");
  w.writer->WaitFor(2);  // the dump of the fault may take longer than Close's drain
  logger->Close();
  out.Restore();
  auto got = w.writer->Records();
  // Both records, "bad" included: a throw in one writer must not keep the record from the other.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->Msg, "good");
  EXPECT_NE(out.Text().find("writer fault"), std::string::npos);
  std::remove(PanicDumpFileName(dumps + 1).c_str());
}

TEST(LoggerTest, DefaultLoggerLinesOnStandardError) {
  testing::CapturedFd err(2);
  ILogger& log = *DefaultLogger::Instance();
  // The five calls below must stay on consecutive lines with nothing between them, as the expected
  // sites are line to line + 4.
  const int line = __LINE__ + 1;
  log.Warn("a", 1, 2);
  log.Warnf("%d%%", 5);
  log.Infof("100%%");
  log.ErrTypef("SQL", "x");
  log.Debug("d");
  err.Restore();
  const std::string site = "[logger_test.cc:" + Sprintf("%04d", line);
  // The plain Warn prints its level as "Warn" and Warnf as "warn". Here "100%%" without arguments
  // prints as "100%", unlike in the queued logger's record.
  const std::string want_tail[] = {
      site + "][Warn]a1 2",
      "[logger_test.cc:" + Sprintf("%04d", line + 1) + "][warn]5%",
      "[logger_test.cc:" + Sprintf("%04d", line + 2) + "][info]100%",
      "[logger_test.cc:" + Sprintf("%04d", line + 3) + "][err]x",
      "[logger_test.cc:" + Sprintf("%04d", line + 4) + "][debug]d",
  };
  std::istringstream lines(err.Text());
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& want : want_tail) {
    std::string got;
    ASSERT_TRUE(std::getline(lines, got));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got, m, prefix)) << got;
    // The pattern is anchored at the start, so the match length is where the text after the time
    // stamp begins.
    EXPECT_EQ(got.substr(m.length()), want);
  }
}

TEST(LoggerTest, AppLoggerStartsAsDefaultLoggerAndIsSwapped) {
  EXPECT_EQ(&AppLogger(), DefaultLogger::Instance().get());
  LoggerWithWriter w;
  SetLogger(w.logger);
  EXPECT_EQ(&AppLogger(), w.logger.get());
  AppLogger().Infof("through the app logger");
  // Close writes out the queue first, so the record can be counted without WaitFor.
  AppLogger().Close();
  ASSERT_EQ(w.writer->Records().size(), 1u);
  // The application logger is shared by the whole process; putting the default back keeps later
  // tests from logging into a closed logger.
  SetLogger(DefaultLogger::Instance());
}

}  // namespace
}  // namespace gnss
