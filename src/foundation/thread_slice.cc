#include "foundation/thread_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/format.h"

namespace gnss {

namespace {

// The kernel's scheduling attributes (its first published layout). Declared
// here because the C library of the build host does not declare them.
struct KernelSchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // for the normal policies: the thread's turn, in ns
  uint64_t sched_deadline;
  uint64_t sched_period;
};

Error ReadAttr(KernelSchedAttr& attr) {
  std::memset(&attr, 0, sizeof(attr));
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) {
    return Error(Sprintf("sched_getattr: %s", std::strerror(errno)));
  }
  return Error();
}

}  // namespace

Error SetThreadTimeSlice(std::chrono::microseconds slice) {
  KernelSchedAttr attr;
  if (Error err = ReadAttr(attr)) return err;
  // Real-time and deadline threads have turns of their own kind.
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) {
    return Error(Sprintf("thread time slice: policy %d has no normal turns", static_cast<int64_t>(attr.sched_policy)));
  }
  // Everything read is written back, so the policy, nice value and
  // reset-on-fork flag stay.
  constexpr uint64_t kResetOnFork = 0x01;
  attr.size = sizeof(attr);
  attr.sched_flags &= kResetOnFork;
  attr.sched_runtime = static_cast<uint64_t>(std::chrono::nanoseconds(slice).count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    return Error(Sprintf("sched_setattr: %s", std::strerror(errno)));
  }
  return Error();
}

std::chrono::microseconds ThreadTimeSlice() {
  KernelSchedAttr attr;
  if (ReadAttr(attr)) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(attr.sched_runtime));
}

}  // namespace gnss
