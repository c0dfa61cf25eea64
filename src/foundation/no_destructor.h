// A holder for process-wide objects that are built on first use and never
// destroyed, so that pool, time-wheel and server threads still running while
// the process ends never meet an object that static destruction has torn
// down. Construction follows the rules of the function-local static that
// holds it (thread-safe); the object itself has its own threading contract.
#pragma once

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

namespace gnss {

template <class T>
class NoDestructor {
 public:
  template <class... A>
  explicit NoDestructor(A&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<A>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// For engines made on first use by exactly one caller and published through an
// atomic pointer: the other callers wait here until it is published, in short
// steps, for at most the given time.
template <class T>
void WaitForPublished(const std::atomic<T*>& published, std::chrono::milliseconds at_most) {
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  while (published.load(std::memory_order_acquire) == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace gnss
