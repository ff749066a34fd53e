#pragma once

// Result<T>: a value or the Error that prevented it, which is how engine code
// reports failure. A result left unchecked is a compile warning. TRY and
// CO_TRY return the error from the enclosing function or coroutine.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace zandro {

// A value or the error that prevented it (std::expected arrives only in C++23).
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

inline Result<void> success() {
  return {};
}

}  // namespace zandro

// Evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. TRY for functions, CO_TRY for coroutines.
// g++ 12 crashes on a co_await inside CO_TRY: await into a variable first.
#define TRY(expr)                                                               \
  ({                                                                            \
    auto&& zandro_try_result_ = (expr);                                         \
    if (!zandro_try_result_.ok()) return std::move(zandro_try_result_).error(); \
    std::move(zandro_try_result_).value();                                      \
  })

#define CO_TRY(expr)                                                               \
  ({                                                                               \
    auto&& zandro_try_result_ = (expr);                                            \
    if (!zandro_try_result_.ok()) co_return std::move(zandro_try_result_).error(); \
    std::move(zandro_try_result_).value();                                         \
  })
