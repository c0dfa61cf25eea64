// The HTTP server's event loops: one Asio io_context per CPU the process may
// use (UsableCpus, the server's default), each run by exactly one thread at
// a time, so a connection (which lives on one loop) needs no strand and its
// handler can run on the thread that read its request, with no hand-off to
// another thread. A handler runs inside Blocking; when it stays there longer
// than a moment (or says it is about to wait, ReleaseLoop), the loop is
// handed to a spare thread, so a slow handler never holds up the other
// connections of its loop. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/handler_pool.h"

namespace boost::asio {
class io_context;
}

namespace gnss {

class EventLoops {
 public:
  struct LoopState;

  // count loops (at least one); up to max_spares threads may take over loops
  // whose thread is inside a handler. hand_over: how long a handler may hold
  // its loop before a spare takes it.
  EventLoops(std::size_t count, std::size_t max_spares,
             std::chrono::microseconds hand_over = std::chrono::microseconds(1000));
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& Loop(std::size_t i);

  // Runs loop 0 on the calling thread and the others on pool threads until
  // Stop; returns once no thread runs a loop any more.
  void Run();
  // Stops every loop; Run returns. Handlers still running finish first on
  // their threads (their loops are no longer run).
  void Stop();

  // Runs fn (which must not throw) as a section that may block. Returns the
  // loop the calling thread owns afterwards: its own loop when it was a loop
  // thread and still is, nullptr when the loop was handed to another thread
  // meanwhile (or the caller was no loop thread). Whoever gets nullptr must
  // post what it does next to the connection's loop. When the loop is handed
  // over, resume (if given) is posted to it first, for work that was waiting
  // behind the section (the other streams of an HTTP/2 connection).
  template <class F>
  static boost::asio::io_context* Blocking(F&& fn, std::function<void()> resume = nullptr) {
    Section section(std::move(resume));
    fn();
    return section.End();
  }
  // Inside Blocking: hands the calling thread's loop to a spare now, because
  // the caller is about to wait for that loop (a request body).
  static void ReleaseLoop();

  // Whether the monitor sleeps because no loop's thread is in a handler.
  bool monitor_asleep() const { return monitor_asleep_.load(); }

 private:
  class Section {
   public:
    explicit Section(std::function<void()> resume);
    ~Section();
    boost::asio::io_context* End();

   private:
    LoopState* loop_;
    int64_t since_ = 0;
  };

  void RunLoop(LoopState& loop);
  void HandOver(LoopState& loop, int64_t since);
  void PostRunner(LoopState& loop);
  void Monitor();
  bool AnyLoopWaiting();
  void WakeMonitor();

  const std::chrono::microseconds hand_over_;
  std::vector<std::unique_ptr<LoopState>> loops_;
  HandlerPool runners_;  // threads running loops other than the caller's of Run
  std::atomic<bool> stopped_{false};

  std::mutex mu_;  // guards monitor_stop_; stop_cv_ waits for stopped_
  std::condition_variable stop_cv_;
  std::condition_variable monitor_cv_;
  bool monitor_stop_ = false;
  // The monitor sleeps until woken while no loop's thread is in a handler:
  // a section that starts (or a runner that could not be started) finds it
  // set and wakes it.
  std::atomic<bool> monitor_asleep_{false};
  std::thread monitor_;

  static thread_local LoopState* current_;     // the loop the calling thread runs
  static thread_local int64_t current_since_;  // the start of its section, 0 outside one
};

}  // namespace gnss
