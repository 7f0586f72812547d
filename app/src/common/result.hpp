// A value or the message text of what went wrong. Errors travel as values across module
// seams; the text is what a page finally shows to the user.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace halvoro {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  // The error of a failed result, to hand up as a Result of any other type.
  Error forward() && { return std::get<1>(std::move(v_)); }

  T release_value() && { return std::get<0>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error forward() && { return Error{std::move(error_)}; }

  void release_value() && {}

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace halvoro

// Evaluates a Result; a failure returns its error from the enclosing function (whose
// Result may be of another type), a success gives the value (nothing for a Status):
//   const std::string body = TRY(exchange(request));
//   TRY(save_config(config));
// A GNU statement expression, which GCC and Clang both have.
#define TRY(expression)                                           \
  __extension__({                                                 \
    auto try_result_ = (expression);                              \
    if (!try_result_) return std::move(try_result_).forward();    \
    std::move(try_result_).release_value();                       \
  })
