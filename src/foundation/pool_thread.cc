#include "foundation/pool_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/format.h"
#include "foundation/panic.h"

namespace gnss {

namespace {

constexpr auto kParkTime = std::chrono::seconds(2);
constexpr std::size_t kMaxParked = 256;

// A thread between two bodies.
struct ParkedThread {
  std::condition_variable cv;
  std::function<void()> body;  // handed over under ThreadCache::mu
  bool handed = false;
};

struct ThreadCache {
  std::mutex mu;
  std::vector<ParkedThread*> parked;  // guarded by mu; the last parked is woken first
};

std::atomic<ThreadCache*>& CachePointer();

// A forked child has none of its parent's parked threads, and the lock may
// have been held by one of them at the fork: the child starts an empty
// cache, so a body it starts gets a thread of its own instead of waiting for
// a thread that does not exist. The old cache is left as it is. The pointer
// is atomic though only one thread exists in the child: the parent's threads
// read it without a lock, and a race detector cannot know that none of them
// came along.
void ForgetParkedInChild() {
  CachePointer().store(new ThreadCache, std::memory_order_release);
}

std::atomic<ThreadCache*>& CachePointer() {
  // Never destroyed: parked threads wait on it until the process ends.
  static std::atomic<ThreadCache*> cache = [] {
    pthread_atfork(nullptr, nullptr, ForgetParkedInChild);
    return new ThreadCache;
  }();
  return cache;
}

ThreadCache& Cache() {
  return *CachePointer().load(std::memory_order_acquire);
}

// Waits for the next body; false when none came within the park time.
bool Park(ParkedThread& self, std::function<void()>& body) {
  ThreadCache& cache = Cache();
  std::unique_lock lock(cache.mu);
  if (cache.parked.size() >= kMaxParked) return false;
  self.handed = false;
  cache.parked.push_back(&self);
  if (!self.cv.wait_for(lock, kParkTime, [&] { return self.handed; })) {
    std::erase(cache.parked, &self);
    return false;
  }
  body = std::move(self.body);
  return true;
}

// The thread's own stack for signal handlers, so that a stack overflow on a
// worker still reaches the hard-crash handler, which writes the stack into
// the fatal-dump file. Mapped lazily: untouched pages cost nothing.
class AltSignalStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  AltSignalStack() {
    void* mem = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kSize;
    if (::sigaltstack(&ss, &previous_) != 0) {
      ::munmap(mem, kSize);
      return;
    }
    mem_ = mem;
  }
  ~AltSignalStack() {
    if (mem_ == nullptr) return;
    ::sigaltstack(&previous_, nullptr);
    ::munmap(mem_, kSize);
  }
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  void* mem_ = nullptr;
  stack_t previous_{};
};

void* RunPoolThread(void* arg) {
  AltSignalStack alt_stack;
  std::function<void()> body;
  {
    std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
    body = std::move(*first);
  }
  ParkedThread self;
  do {
    PanicHandler(body);
    body = nullptr;
  } while (Park(self, body));
  return nullptr;
}

bool HandToParked(std::function<void()>& body) {
  ThreadCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  if (cache.parked.empty()) return false;
  ParkedThread* thread = cache.parked.back();
  cache.parked.pop_back();
  thread->body = std::move(body);
  thread->handed = true;
  thread->cv.notify_one();
  return true;
}

}  // namespace

Error StartPoolThread(std::function<void()> body) {
  if (HandToParked(body)) return Error();
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return Error(Sprintf("工作线程属性初始化失败: %s", std::strerror(rc)));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kPoolThreadStackSize);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunPoolThread, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(Sprintf("创建工作线程失败: %s", std::strerror(rc)));
  owned.release();  // the thread owns its body now
  return Error();
}

std::size_t ParkedPoolThreads() {
  ThreadCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  return cache.parked.size();
}

}  // namespace gnss
