// Error values and results: every operation that input, files or the database
// can reach returns its value together with an error, never by throwing.
// Value types; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace gnss {

// An error value: empty means success. The text is the system's own message
// and often reaches clients unchanged. A returned error must be looked at: one
// dropped on purpose is cast to void with the reason beside it.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  static Error None() { return Error(); }

  bool ok() const { return !failed_; }
  // True when this holds an error, so `if (err)` reads as "on failure".
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) { return a.failed_ == b.failed_ && a.message_ == b.message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

// A value and an error, unpacked as `auto [value, err] = f();`. On failure
// the value keeps whatever the operation left in it (usually its default).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const { return err.ok(); }
};

template <class T>
Result<T> Ok(T value) {
  return Result<T>{std::move(value), Error()};
}

template <class T>
Result<T> Fail(std::string message, T value = T{}) {
  return Result<T>{std::move(value), Error(std::move(message))};
}

}  // namespace gnss
