// A holder for process-wide objects that are built on first use and never
// destroyed, so that pool, time-wheel and server threads still running while
// the process ends never meet an object that static destruction has torn
// down. Construction follows the rules of the function-local static that
// holds it (thread-safe); the object itself has its own threading contract.
#pragma once

#include <new>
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
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace gnss
