#include "foundation/panic.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/pool_thread.h"
#include "support/capture_fd.h"
#include "support/test_sync.h"

namespace gnss {
namespace {

// Waits until the file holds `needle`: the guard of another thread writes it.
std::string AwaitFileWith(const std::string& path, std::string_view needle) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::string text = testing::ReadFileText(path);
    if (text.find(needle) != std::string::npos) return text;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << path << " never held " << needle;
      return text;
    }
    std::this_thread::yield();
  }
}

__attribute__((noinline)) void RaiseFromWorkerOne() {
  Panic("first fault");
}
__attribute__((noinline)) void RaiseFromWorkerTwo() {
  Panic(Error("second fault"));
}

TEST(PanicTest, TwoFaultsInGuardedThreadsWriteTwoNumberedDumps) {
  testing::CapturedFd out(1);
  // Run alone (as the test command does), this process's first two dumps.
  const uint32_t base = PanicDumpCount();
  const std::string first = PanicDumpFileName(base + 1);
  const std::string second = PanicDumpFileName(base + 2);
  GoFunc2([] { RaiseFromWorkerOne(); });
  std::string one = AwaitFileWith(first, "RaiseFromWorkerOne");
  GoFunc2([] { RaiseFromWorkerTwo(); });
  std::string two = AwaitFileWith(second, "RaiseFromWorkerTwo");
  // The guard prints the stack to standard output after it wrote the file:
  // the next case must not find the end of this note in its own capture.
  EXPECT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(120), [&] {
    const std::string text = out.Text();
    const size_t note = text.find("second fault\ndebug stack output:\n");
    return note != std::string::npos && text.find("RaiseFromWorkerTwo", note) != std::string::npos;
  }));

  const std::string date =
      Sprintf("%04d%02d%02d", Time::Now().Year(), Time::Now().Civil().month, Time::Now().Civil().day);
  EXPECT_EQ(first, Sprintf("log/%s-%d-%d-%s-dump.log", ExtractFileNameWithOutPathAndExt(ExecutablePath()), getpid(),
                           base + 1, date));
  EXPECT_EQ(one.rfind("first fault\r\n========\r\n", 0), 0u) << one;
  EXPECT_EQ(two.rfind("second fault\r\n========\r\n", 0), 0u) << two;
  EXPECT_EQ(one.find("RaiseFromWorkerTwo"), std::string::npos);
  // The stack starts at the raising function, not in the guard.
  const size_t stack_start = one.find("========\r\n") + 10;
  EXPECT_NE(one.substr(stack_start, one.find('\n', stack_start) - stack_start).find("RaiseFromWorkerOne"),
            std::string::npos)
      << one;
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

TEST(PanicTest, GuardedCallReturnsNormallyWithInitialResults) {
  testing::CapturedFd out(1);
  const uint32_t base = PanicDumpCount();
  int set_before = 0;
  int never_set = 7;
  int result = PanicHandler([&] {
    set_before = 1;
    Panic(42);
    never_set = 8;
    return 5;
  });
  out.Restore();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(set_before, 1);
  EXPECT_EQ(never_set, 7);
  const std::string path = PanicDumpFileName(base + 1);
  std::string file = testing::ReadFileText(path);
  EXPECT_EQ(file.rfind("42\r\n========\r\n", 0), 0u);
  // The standard-output note: the path after two blanks, then the fault and its stack.
  std::string text = out.Text();
  EXPECT_EQ(text.rfind("存储异常到文件:  " + path + "\nhas error\n42\ndebug stack output:\n", 0), 0u) << text;
  EXPECT_NE(text.find("GuardedCallReturnsNormally"), std::string::npos);
  std::filesystem::remove(path);
}

TEST(PanicTest, AnyThrownValueIsCaught) {
  testing::CapturedFd out(1);
  const uint32_t base = PanicDumpCount();
  PanicHandler([] { throw std::runtime_error("std fault"); });
  PanicHandler([] { throw 17; });
  PanicHandler([] { throw std::string("text fault"); });
  out.Restore();
  EXPECT_EQ(testing::ReadFileText(PanicDumpFileName(base + 1)).rfind("std fault\r\n", 0), 0u);
  EXPECT_EQ(testing::ReadFileText(PanicDumpFileName(base + 2)).rfind("fault of type int\r\n", 0), 0u);
  EXPECT_EQ(testing::ReadFileText(PanicDumpFileName(base + 3)).rfind("text fault\r\n", 0), 0u);
  for (uint32_t i = 1; i <= 3; ++i) std::filesystem::remove(PanicDumpFileName(base + i));
}

TEST(PanicTest, DebugStringGoesIntoTheDumpNotTheStackOnStandardOutput) {
  testing::CapturedFd out(1);
  const uint32_t base = PanicDumpCount();
  PanicHandlerWithDebugString("abc", [] { Panic("with context"); });
  out.Restore();
  const std::string path = PanicDumpFileName(base + 1);
  std::string file = testing::ReadFileText(path);
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(file.substr(file.size() - std::string("\n数据:abc").size()), "\n数据:abc");
  EXPECT_EQ(out.Text(), "存储异常到文件:  " + path + "\nhas error\nwith context\ndebug stack output:\n");
  std::filesystem::remove(path);
}

TEST(PanicTest, DumpThatCannotBeOpenedIsReportedInstead) {
  // A plain file named "log" in a private working folder: the dump folder cannot exist.
  const auto folder = std::filesystem::temp_directory_path() / Sprintf("gnss-nodump-%d", getpid());
  std::filesystem::create_directories(folder);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  ASSERT_TRUE(NewFileData("log", "not a folder").ok());
  testing::CapturedFd err(2);
  testing::CapturedFd out(1);
  PanicHandler([] { Panic("lost fault"); });
  PanicHandlerWithDebugString("ctx", [] { Panic("lost with context"); });
  out.Restore();
  err.Restore();
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(err.Text().rfind("存储异常文件失败: ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("\n捕捉到的异常: lost fault\n异常堆栈信息: "), std::string::npos) << err.Text();
  EXPECT_EQ(out.Text().rfind("存储异常文件失败: ", 0), 0u) << out.Text();
  EXPECT_NE(out.Text().find("\n捕捉到的异常: lost with context\n"), std::string::npos);
  const std::string tail = "\n数据: ctx\n";
  EXPECT_TRUE(out.Text().ends_with(tail)) << out.Text();
}

TEST(PanicTest, FatalRecTakesRawStandardErrorWrites) {
  const std::string path = std::filesystem::temp_directory_path() / Sprintf("gnss-fatal-%d.log", getpid());
  std::filesystem::remove(path);
  ASSERT_TRUE(SetFatalRec(path).ok());
  EXPECT_EQ(SetFatalRec(path).message(), "已经开启！");
  ASSERT_EQ(::write(2, "raw line\n", 9), 9);
  std::fputs("stdio line\n", stderr);
  DeferFatalRec();
  testing::CapturedFd err(2);  // standard error is the console again, so this capture sees it
  ASSERT_EQ(::write(2, "after\n", 6), 6);
  err.Restore();
  EXPECT_EQ(testing::ReadFileText(path), "raw line\nstdio line\n");
  EXPECT_EQ(err.Text(), "after\n");
  std::filesystem::remove(path);
}

// A chatty fault must not fill the disk: past its bound the file is moved
// aside (once, replacing an older one) and standard error goes on in a new
// file; the watcher does this on its own within a few seconds.
TEST(PanicTest, FatalRecIsMovedAsideAtItsBound) {
  const std::string path = std::filesystem::temp_directory_path() / Sprintf("gnss-fatal-bound-%d.log", getpid());
  const std::string aside = path + ".1";
  std::filesystem::remove(path);
  std::filesystem::remove(aside);
  ConfigFatalRecMaxSize(4096);
  ASSERT_TRUE(SetFatalRec(path).ok());
  EXPECT_EQ(FatalRecPath(), path);
  const std::string line(100, 'x');
  for (int i = 0; i < 30; ++i) ASSERT_EQ(::write(2, (line + "\n").data(), 101), 101);
  EXPECT_FALSE(CheckFatalRecSize()) << "under the bound nothing moves";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::write(2, (line + "\n").data(), 101), 101);
  const std::string note = "the earlier part is in " + aside;
  auto holds = [](const std::string& file, const std::string& text) {
    return testing::ReadFileText(file).find(text) != std::string::npos;
  };
  ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return holds(path, note); }));
  ASSERT_EQ(::write(2, "after the move\n", 15), 15);
  // Once more past the bound (moved here or by the watcher, whichever comes
  // first): the older part aside is replaced, not kept.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::write(2, (line + "\n").data(), 101), 101);
  (void)CheckFatalRecSize();
  ASSERT_TRUE(testing::AwaitTrueWithin(std::chrono::seconds(30), [&] { return holds(aside, "after the move\n"); }));
  ASSERT_EQ(::write(2, "second file\n", 12), 12);
  DeferFatalRec();
  ConfigFatalRecMaxSize(0);
  EXPECT_EQ(FatalRecMaxSize(), kDefaultFatalRecMaxBytes);
  EXPECT_EQ(FatalRecPath(), "");
  const std::string now = testing::ReadFileText(path);
  const std::string before = testing::ReadFileText(aside);
  EXPECT_NE(now.find(note), std::string::npos) << now;
  EXPECT_NE(now.find("second file\n"), std::string::npos);
  EXPECT_LT(now.size(), 1024u);
  EXPECT_GE(before.size(), 4096u);
  EXPECT_LT(before.size(), 8192u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  std::filesystem::remove(path);
  std::filesystem::remove(aside);
}

TEST(PanicTest, FatalRecFileName) {
  EXPECT_EQ(GetRecFatalFile("log/"),
            Sprintf("log/%s-%d-%s-fatal-dump.log", ExtractFileNameWithOutPathAndExt(ExecutablePath()), getpid(),
                    Sprintf("%04d%02d%02d", Time::Now().Year(), Time::Now().Civil().month, Time::Now().Civil().day)));
}

__attribute__((noinline)) void CrashHardInThisFunction() {
  std::raise(SIGSEGV);
  // With the call last, an optimised build makes it a jump: this function's
  // frame would be gone from the stack the dump is to name it in.
  asm volatile("" ::: "memory");
}

TEST(PanicTest, HardCrashWritesItsStackIntoTheFatalDumpFile) {
  const std::string path = std::filesystem::temp_directory_path() / Sprintf("gnss-crash-%d.log", getpid());
  std::filesystem::remove(path);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (SetFatalRec(path)) _exit(3);
    CrashHardInThisFunction();
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string text = testing::ReadFileText(path);
  EXPECT_EQ(text.rfind("fatal error: SIGSEGV\n", 0), 0u) << text;
  EXPECT_NE(text.find("CrashHardInThisFunction"), std::string::npos) << text;
  std::filesystem::remove(path);
}

// Each frame holds a kilobyte the compiler cannot drop, so the recursion
// overflows the worker's 512 KiB stack quickly.
std::atomic<int> overflow_limit{1 << 30};  // never reached; keeps the compiler from proving endless recursion

__attribute__((noinline)) int OverflowTheStack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= overflow_limit.load(std::memory_order_relaxed)) return frame[0];
  return OverflowTheStack(depth + 1) + frame[0];
}

TEST(PanicTest, StackOverflowOnAPoolThreadWritesIntoTheFatalDumpFile) {
  const std::string path = std::filesystem::temp_directory_path() / Sprintf("gnss-overflow-%d.log", getpid());
  std::filesystem::remove(path);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (SetFatalRec(path)) _exit(3);
    if (StartPoolThread([] { OverflowTheStack(0); })) _exit(5);
    for (;;) pause();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // Without a signal stack of its own the handler cannot run on the thread
  // whose stack is full, and the process ends without a word.
  std::string text = testing::ReadFileText(path);
  EXPECT_EQ(text.rfind("fatal error: SIGSEGV\nraw frames:\n", 0), 0u) << text.substr(0, 2000);
  std::filesystem::remove(path);
}

__attribute__((noinline)) void ThrowWithoutAGuard() {
  Panic("nobody caught me");
}

TEST(PanicTest, FaultEscapingEveryGuardIsWrittenBeforeTheProcessEnds) {
  const std::string path = std::filesystem::temp_directory_path() / Sprintf("gnss-unguarded-%d.log", getpid());
  std::filesystem::remove(path);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (SetFatalRec(path)) _exit(3);
    std::thread(ThrowWithoutAGuard).join();
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string text = testing::ReadFileText(path);
  EXPECT_EQ(text.rfind("unguarded fault: nobody caught me\n", 0), 0u) << text;
  EXPECT_NE(text.find("ThrowWithoutAGuard"), std::string::npos) << text;
  EXPECT_NE(text.find("fatal error: SIGABRT\n"), std::string::npos) << text;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace gnss
