// Runs a function and turns anything it throws into an error with a stack trace, so that no
// exception crosses a module boundary.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kit/base/error.h"

namespace kit {

// "<name> panic: <what>\n<stack trace>" for the exception currently being handled.
Error PanicError(std::string_view name, std::exception_ptr ex);

// Calls `fn`; returns its result, or the panic error if it throws. `fn` may return void,
// a value, or a Result.
template <class Fn>
auto Guard(std::string_view name, Fn&& fn) {
  using R = std::invoke_result_t<Fn>;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<Fn>(fn)();
      return Status{};
    } catch (...) {
      return Status(Fail(PanicError(name, std::current_exception())));
    }
  } else if constexpr (requires { typename R::value_type; typename R::error_type; }) {
    try {
      return R(std::forward<Fn>(fn)());
    } catch (...) {
      return R(Fail(PanicError(name, std::current_exception())));
    }
  } else {
    try {
      return Result<R>(std::forward<Fn>(fn)());
    } catch (...) {
      return Result<R>(Fail(PanicError(name, std::current_exception())));
    }
  }
}

}  // namespace kit
