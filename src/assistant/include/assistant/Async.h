#pragma once
// Completion of the assistant's asynchronous operations. Everything in this
// library runs on the GUI thread; an operation that waits (for the Codex
// child, a reply, the turn lock) takes a callback and calls it exactly once,
// later or at once, with the value or the error that ended it.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace assistant {

// The value of an operation that returns nothing.
struct Done {};

template <class T>
class Result {
 public:
  static Result success(T value) { return Result(std::move(value), nullptr); }
  static Result failure(std::exception_ptr error) { return Result(std::nullopt, error); }

  bool ok() const { return !error_; }
  std::exception_ptr error() const { return error_; }
  // The value; rethrows the error when there is one.
  const T& get() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  T& get() {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

 private:
  Result(std::optional<T> value, std::exception_ptr error) : value_(std::move(value)), error_(error) {}
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <class T>
using Callback = std::function<void(Result<T>)>;

// The text a model shows for a caught error: the exception's message, which
// for the assistant's own errors is their user-facing sentence.
std::string describe(std::exception_ptr error);

}  // namespace assistant
