// Result<T>: a value or an Error, returned across every module boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tarlume {

// Holds the value at variant index 0 or the error at index 1; value() and error() assert that
// their side is there, so test ok() first.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  // Builds T in place from whatever can construct it, so a Result<std::string> takes a string
  // literal. Error and Result arguments are excluded because this template would otherwise compete
  // with the constructors meant for them.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  // Moving the value out leaves index 0 in place, so ok() still answers true afterwards.
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Adds a context phrase to a failure; a success passes unchanged.
  Result&& context(std::string phrase) && {
    if (!ok()) (void)std::move(std::get<1>(v_)).context(std::move(phrase));
    return std::move(*this);
  }

 private:
  void check() const { assert(ok() && "value() of a failed Result"); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Success is the absence of an error, so `return {};` in a function returning Status reports
  // success.
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const Error& error() const& {
    assert(!ok());
    return *e_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

  // Works in place and answers a reference to this same object, so keep the result by value when
  // calling it on a temporary.
  Result&& context(std::string phrase) && {
    if (e_) (void)std::move(*e_).context(std::move(phrase));
    return std::move(*this);
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace tarlume

// The second macro level lets __LINE__ expand before pasting; ## applied directly would paste the
// name itself.
#define TARLUME_CONCAT_INNER(a, b) a##b
#define TARLUME_CONCAT(a, b) TARLUME_CONCAT_INNER(a, b)

// Returns the failure of `expr` (a Result) from the enclosing function.
#define TL_TRY(expr)                                         \
  do {                                                       \
    auto tl_try_result_ = (expr);                            \
    if (!tl_try_result_.ok()) return std::move(tl_try_result_).error(); \
  } while (0)

// `lhs = value of expr`, or returns its failure: TL_ASSIGN(auto fd, open_file(p));
#define TL_ASSIGN(lhs, expr) TL_ASSIGN_IMPL(TARLUME_CONCAT(tl_assign_, __LINE__), lhs, expr)
// Expands to several statements, so it cannot be the unbraced body of an if, and two on one source
// line would declare the same temporary.
#define TL_ASSIGN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
