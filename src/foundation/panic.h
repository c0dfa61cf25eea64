// Crash capture: guarded calls and threads that stop an escaping fault, write
// a crash dump file into the log folder and go on; the run's fatal-dump file
// that takes over standard error; the hard-crash handler that writes the
// stack of a fatal signal there. Thread-safe, except SetFatalRec and
// DeferFatalRec, which belong to the main thread at start and end.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/any_value.h"
#include "foundation/call_stack.h"
#include "foundation/result.h"

namespace gnss {

// Guards are armed only while this is on; it is on for the whole run.
inline std::atomic<bool> CatchPanic{true};

// A fault raised by this system (a programming fault: an odd key/value list, a
// missing table). It carries its value and the call stack where it was raised,
// so the crash dump names the raising function rather than the guard.
class PanicFault : public std::exception {
 public:
  PanicFault(AnyValue value, CallStack stack);

  const AnyValue& value() const { return value_; }
  const CallStack& stack() const { return stack_; }
  // The value's default text form.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  AnyValue value_;
  CallStack stack_;
  std::string text_;
};

// Raises a PanicFault with the given value and the caller's call stack.
[[noreturn]] void Panic(AnyValue value);

// The value text and call stack of a caught fault. A PanicFault gives its own
// value and stack; any other exception gives what() (or its type name) and the
// stack at the place where it was caught.
struct FaultInfo {
  std::string value;
  std::string stack;
};
FaultInfo DescribeFault(std::exception_ptr fault);

// Writes the crash dump of a fault already caught (a catch block that cannot
// use the wrappers below). The next dump sequence number is taken.
void RecordPanic(std::exception_ptr fault);
void RecordPanicWithDebugString(std::exception_ptr fault, std::string_view debug);

// The name of the crash dump file with sequence number `seq`:
// "<log folder><executable>-<pid>-<seq>-<yyyymmdd>-dump.log".
std::string PanicDumpFileName(uint32_t seq);

// How many dump sequence numbers the process has taken; the next dump gets
// one more (the first dump of the process is 1).
uint32_t PanicDumpCount();

// The log folder, "log/", relative to the working directory.
const std::string& LogFolder();

// Runs fn. A fault that escapes it is stopped here and written to a crash dump
// file, and the call returns normally: with a value-initialised result when fn
// returns one, and with whatever fn had not yet set still at its initial value.
// Locks and resources fn still held are fn's to release (RAII).
template <class F>
auto PanicHandler(F&& fn) -> std::invoke_result_t<F&>;

// The same guard; the dump also holds `debug`, a context text of the caller
// (the message being handled, a handler name, or nothing).
template <class F>
auto PanicHandlerWithDebugString(std::string_view debug, F&& fn) -> std::invoke_result_t<F&>;

// Starts fn on a new thread that ends in PanicHandler; returns at once.
void GoFunc2(std::function<void()> fn);

// The run's fatal-dump file: "<folder><executable>-<pid>-<yyyymmdd>-fatal-dump.log".
std::string GetRecFatalFile(std::string_view folder);

// Opens the fatal-dump file (`path`, or GetRecFatalFile of the log folder when
// empty) and points standard error, descriptor 2 included, at it; arms the
// hard-crash handler. A second call while the file is open gives "已经开启！".
Error SetFatalRec(std::string_view path);
// Points standard error back at what it was and closes the fatal-dump file.
void DeferFatalRec();
// The path of the open fatal-dump file; empty when none is open.
std::string FatalRecPath();

// Whatever writes to standard error, the fatal-dump file stays bounded: once
// it holds this many bytes it is moved aside to "<file>.1" (replacing an
// older one) and begun anew, so at most about twice the bound is on disk.
// While the file is open the size is looked at every second.
inline constexpr int64_t kDefaultFatalRecMaxBytes = int64_t{32} << 20;
// Sets the bound (0 or less restores the default); from any thread.
void ConfigFatalRecMaxSize(int64_t bytes);
int64_t FatalRecMaxSize();
// Moves the open fatal-dump file aside when it has reached the bound; true
// when it did. A failed move is written to the file and the file kept.
bool CheckFatalRecSize();

// Points descriptor 2 (and so the process's standard-error stream) at the open
// descriptor `fd`, or at /dev/null for -1. The descriptor stays the caller's.
void RedirectStderr(int fd);

// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write their call
// stack to standard error, then end the process as the signal would; a fault
// that escapes every guard writes its value and stack there before it aborts.
void InstallCrashSignalHandlers();

// ---- implementation of the templates ----

namespace panic_detail {
template <class R, class F>
R Guard(F& fn, const std::string_view* debug) {
  if (!CatchPanic.load(std::memory_order_relaxed)) return fn();
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind all the way
  } catch (...) {
    if (debug != nullptr) {
      RecordPanicWithDebugString(std::current_exception(), *debug);
    } else {
      RecordPanic(std::current_exception());
    }
  }
  if constexpr (!std::is_void_v<R>) return R{};
}
}  // namespace panic_detail

template <class F>
auto PanicHandler(F&& fn) -> std::invoke_result_t<F&> {
  return panic_detail::Guard<std::invoke_result_t<F&>>(fn, nullptr);
}

template <class F>
auto PanicHandlerWithDebugString(std::string_view debug, F&& fn) -> std::invoke_result_t<F&> {
  return panic_detail::Guard<std::invoke_result_t<F&>>(fn, &debug);
}

}  // namespace gnss
