#include "foundation/panic.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "foundation/file_helpers.h"
#include "foundation/format.h"
#include "foundation/no_destructor.h"
#include "foundation/plain_log.h"
#include "foundation/time_helpers.h"
#include "foundation/time_value.h"

namespace gnss {
namespace {

std::atomic<uint32_t> dump_sequence{0};

std::string TodayText() {
  CivilTime c = Time::Now().Local().Civil();
  return Sprintf("%04d%02d%02d", c.year, c.month, c.day);
}

const std::string& ExecutableName() {
  static NoDestructor<const std::string> name(ExtractFileNameWithOutPathAndExt(ExecutablePath()));
  return name.get();
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

FaultInfo Describe(std::exception_ptr fault, const CallStack& where_caught);

void WriteDump(std::exception_ptr fault, const std::string_view* debug, const CallStack& where_caught) {
  FaultInfo info = Describe(fault, where_caught);
  uint32_t seq = dump_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string path = PanicDumpFileName(seq);
  ForceCreatePath(LogFolder());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string err = std::strerror(errno);
    std::string lines =
        "存储异常文件失败: " + err + "\n捕捉到的异常: " + info.value + "\n异常堆栈信息: " + info.stack + "\n";
    if (debug != nullptr) {
      lines += "数据: " + std::string(*debug) + "\n";
      WriteFully(STDOUT_FILENO, lines);
    } else {
      WriteFully(STDERR_FILENO, lines);
    }
    return;
  }
  WriteFully(STDOUT_FILENO, "存储异常到文件:  " + path + "\n");
  WriteFully(fd, info.value + "\r\n========\r\n");
  WriteFully(STDOUT_FILENO, "has error\n" + info.value + "\ndebug stack output:\n");
  WriteFully(fd, info.stack);
  if (debug != nullptr) {
    WriteFully(fd, "\n数据:" + std::string(*debug));
  } else {
    WriteFully(STDOUT_FILENO, info.stack + "\n");
  }
  ::close(fd);
}

// ---- fatal-dump state (opened and closed by the main thread at start and
// end; its size watcher moves it aside in between) ----
std::mutex fatal_mu;
int fatal_fd = -1;
int previous_stderr = -1;
std::string fatal_path;  // guarded by fatal_mu
std::atomic<int64_t> fatal_max_bytes{kDefaultFatalRecMaxBytes};

// Looks at the fatal-dump file's size once a second while it is open.
// Standard error is written by anyone (libraries, the crash handler) straight
// to the descriptor, so there is no write path to count on; a second's worth
// of writes past the bound is the price.
class FatalSizeWatcher {
 public:
  void Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    try {
      thread_ = std::thread([this] { PanicHandler([this] { Run(); }); });
    } catch (const std::exception& e) {
      PlainLog(std::string("fatal-dump size watcher not started: ") + e.what());
    }
  }
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      lock.unlock();
      (void)CheckFatalRecSize();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

FatalSizeWatcher& FatalWatcher() {
  static NoDestructor<FatalSizeWatcher> watcher;
  return watcher.get();
}

// ---- hard-crash handler ----
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  // Only async-signal-safe calls first: the raw frames always get out.
  WriteFully(STDERR_FILENO, "fatal error: ");
  WriteFully(STDERR_FILENO, SignalName(sig));
  WriteFully(STDERR_FILENO, "\nraw frames:\n");
  void* frames[128];
  int n = ::backtrace(frames, 128);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // Then the readable stack with source lines. Looking it up may allocate; if
  // the crash left the allocator locked, the alarm ends the process instead.
  // Symbolising a sanitizer build on a busy machine can take many seconds.
  ::alarm(30);
  WriteFully(STDERR_FILENO, "\ncall stack:\n");
  WriteFully(STDERR_FILENO, CallStack::Capture().ToString());
  WriteFully(STDERR_FILENO, "\n");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A fault that escaped every guard (a thread not started by GoFunc2) ends
// the process; its value and stack go to standard error first, then abort
// adds the stack of the signal.
[[noreturn]] void OnTerminate() {
  if (std::exception_ptr fault = std::current_exception()) {
    FaultInfo info = DescribeFault(fault);
    WriteFully(STDERR_FILENO, "unguarded fault: " + info.value + "\n" + info.stack + "\n");
  }
  std::abort();
}

}  // namespace

PanicFault::PanicFault(AnyValue value, CallStack stack)
    : value_(std::move(value)), stack_(std::move(stack)), text_(ValueText(value_)) {}

__attribute__((noinline)) void Panic(AnyValue value) {
  throw PanicFault(std::move(value), CallStack::Capture(1));
}

namespace {

FaultInfo Describe(std::exception_ptr fault, const CallStack& where_caught) {
  FaultInfo info;
  bool own_stack = false;
  try {
    std::rethrow_exception(fault);
  } catch (const PanicFault& f) {
    info.value = f.what();
    info.stack = f.stack().ToString();
    own_stack = true;
  } catch (const std::exception& e) {
    info.value = e.what();
  } catch (const std::string& s) {
    info.value = s;
  } catch (const char* s) {
    info.value = s != nullptr ? s : "";
  } catch (const AnyValue& v) {
    info.value = ValueText(v);
  } catch (const Error& e) {
    info.value = e.message();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.value = "fault of type " + (type != nullptr ? Demangle(type->name()) : std::string("unknown"));
  }
  if (!own_stack) info.stack = where_caught.ToString();
  return info;
}

}  // namespace

__attribute__((noinline)) FaultInfo DescribeFault(std::exception_ptr fault) {
  return Describe(fault, CallStack::Capture(1));
}

// A fault that is not ours carries no stack: the one of the catching guard
// (its first frame) is the nearest we have.
__attribute__((noinline)) void RecordPanic(std::exception_ptr fault) {
  WriteDump(fault, nullptr, CallStack::Capture(1));
}

__attribute__((noinline)) void RecordPanicWithDebugString(std::exception_ptr fault, std::string_view debug) {
  WriteDump(fault, &debug, CallStack::Capture(1));
}

std::string PanicDumpFileName(uint32_t seq) {
  return Sprintf("%s%s-%d-%d-%s-dump.log", LogFolder(), ExecutableName(), ::getpid(), seq, TodayText());
}

uint32_t PanicDumpCount() {
  return dump_sequence.load(std::memory_order_relaxed);
}

const std::string& LogFolder() {
  static NoDestructor<const std::string> folder("log/");
  return folder.get();
}

void GoFunc2(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)]() mutable { PanicHandler(fn); }).detach();
  } catch (const std::exception& e) {
    PlainLog(std::string("GoFunc2: cannot start a thread: ") + e.what());
  }
}

std::string GetRecFatalFile(std::string_view folder) {
  return Sprintf("%s%s-%d-%s-fatal-dump.log", folder, ExecutableName(), ::getpid(), TodayText());
}

Error SetFatalRec(std::string_view path) {
  std::lock_guard lock(fatal_mu);
  if (fatal_fd >= 0) return Error("已经开启！");
  if (previous_stderr < 0) previous_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::string file;
  if (path.empty()) {
    ForceCreatePath(LogFolder());
    file = GetRecFatalFile(LogFolder());
  } else {
    file = std::string(path);
  }
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Error("open " + file + ": " + std::strerror(errno));
  fatal_fd = fd;
  fatal_path = file;
  RedirectStderr(fd);
  InstallCrashSignalHandlers();
  FatalWatcher().Start();
  return Error();
}

void DeferFatalRec() {
  // Outside the lock: the watcher takes it to look at the file.
  FatalWatcher().Stop();
  std::lock_guard lock(fatal_mu);
  if (fatal_fd < 0) return;
  RedirectStderr(previous_stderr);
  ::close(fatal_fd);
  fatal_fd = -1;
  fatal_path.clear();
}

std::string FatalRecPath() {
  std::lock_guard lock(fatal_mu);
  return fatal_path;
}

void ConfigFatalRecMaxSize(int64_t bytes) {
  fatal_max_bytes.store(bytes > 0 ? bytes : kDefaultFatalRecMaxBytes, std::memory_order_relaxed);
}

int64_t FatalRecMaxSize() {
  return fatal_max_bytes.load(std::memory_order_relaxed);
}

bool CheckFatalRecSize() {
  std::lock_guard lock(fatal_mu);
  if (fatal_fd < 0) return false;
  struct stat st {};
  if (::fstat(fatal_fd, &st) != 0 || st.st_size < fatal_max_bytes.load(std::memory_order_relaxed)) return false;
  const std::string aside = fatal_path + ".1";
  std::string note;
  int fd = -1;
  if (std::rename(fatal_path.c_str(), aside.c_str()) != 0) {
    note = Sprintf("rename %s %s: %s", fatal_path, aside, std::strerror(errno));
  } else {
    fd = ::open(fatal_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) note = Sprintf("open %s: %s", fatal_path, std::strerror(errno));
  }
  std::fflush(stderr);
  if (fd >= 0 && ::dup2(fd, STDERR_FILENO) >= 0) {
    ::close(fatal_fd);
    fatal_fd = fd;
    WriteFully(STDERR_FILENO, Sprintf("[%s]fatal-dump file reached %d bytes; the earlier part is in %s\n", NowString(),
                                      static_cast<int64_t>(st.st_size), aside));
    return true;
  }
  if (fd >= 0) ::close(fd);
  // Not moved aside: the bound still holds, the earlier part is given up.
  if (::ftruncate(fatal_fd, 0) != 0) return false;
  WriteFully(STDERR_FILENO, Sprintf("[%s]fatal-dump file reached %d bytes and could not be moved aside (%s); emptied\n",
                                    NowString(), static_cast<int64_t>(st.st_size), note));
  return true;
}

void RedirectStderr(int fd) {
  std::fflush(stderr);
  int target = fd;
  int null_fd = -1;
  if (target < 0) {
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    target = null_fd;
  }
  int rc = target >= 0 ? ::dup2(target, STDERR_FILENO) : -1;
  int code = errno;
  if (null_fd >= 0) ::close(null_fd);
  if (rc < 0) {
    PlainLog(Sprintf("Failed to redirect stderr to file: %v", std::strerror(code)));
    std::exit(1);
  }
}

void InstallCrashSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Its own stack, so that a stack overflow can still be reported.
    alignas(16) static char alt_stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    // Load the unwinder now, not inside the handler.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
  });
}

}  // namespace gnss
