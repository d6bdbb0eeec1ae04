// The coroutine type every asynchronous operation returns, and the executor it runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kit::async {

// The executor of a network loop (type-erased, cheap to copy).
using Executor = boost::asio::any_io_executor;

// A lazily started coroutine producing T. Operations that can fail return Task<Result<T>> or
// Task<Status>; exceptions never leave a module.
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

}  // namespace kit::async
