// Waiting helpers for the tests of threaded components: await a condition
// without fixed sleeps, and hold callbacks at a gate until the test opens it.
// Every wait has a bound, so a fault fails its test where it waited instead
// of hanging the run until CTest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <source_location>
#include <thread>
#include <utility>

namespace gnss::testing {

// Far above any wait of a passing test, even under a sanitizer on a loaded
// machine.
inline constexpr std::chrono::seconds kAwaitBound{60};

// For conditions that a fault would leave false for ever: false after the
// limit, for the caller to say what it waited for. The condition is asked
// again every `every`: more than a millisecond where asking costs a query or
// a connection.
template <class Pred>
bool AwaitTrueWithin(std::chrono::milliseconds limit, Pred pred,
                     std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Waits until the condition holds; past kAwaitBound the test fails at the
// caller's line and the wait ends. Whether it held, for a test that cannot
// go on without it (ASSERT_TRUE).
template <class Pred>
bool AwaitTrue(Pred pred, std::source_location where = std::source_location::current()) {
  if (AwaitTrueWithin(kAwaitBound, pred)) return true;
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "the awaited condition did not hold within " << kAwaitBound.count() << " s";
  return false;
}

class Gate {
 public:
  // Past kAwaitBound the test fails at the caller's line and the callback
  // goes on.
  void Wait(std::source_location where = std::source_location::current()) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kAwaitBound, [&] { return open_; })) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "the gate was not opened within " << kAwaitBound.count() << " s";
    }
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A thread joined however the test leaves its scope, `stop` called first to
// make its work return: a failed ASSERT then reports its failure, where a
// joinable std::thread would end the whole run in std::terminate.
class JoinedThread {
 public:
  explicit JoinedThread(std::function<void()> work, std::function<void()> stop = nullptr)
      : stop_(std::move(stop)), thread_(std::move(work)) {}
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { Join(); }

  // Stops the work and waits for the thread; later calls do nothing.
  void Join() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace gnss::testing
