// Helpers shared by the socket connections, each of which lives on one event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "kit/async/notify.h"
#include "kit/net/internal/op_queue.h"

namespace kit::net::internal {

// The completion token of the sockets' awaited operations: the error code comes back with the
// result instead of being thrown.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using async::OnLoop;

// Calls fn(*self) at once on the object's own loop, else posts it there, keeping self alive.
template <class T, class Fn>
void RunOnOwnLoop(const boost::asio::any_io_executor& ex, std::shared_ptr<T> self, Fn fn) {
  if (OnLoop(ex)) {
    fn(*self);
  } else {
    boost::asio::post(ex, [self = std::move(self), fn] { fn(*self); });
  }
}

// Wakes both directions' pending operations and closes the socket, once.
template <class Socket>
void CloseOnce(bool& closed, OpQueue& rd, OpQueue& wr, Socket& sock) {
  if (closed) return;
  closed = true;
  rd.Shutdown();
  wr.Shutdown();
  boost::system::error_code ec;
  sock.close(ec);
}

}  // namespace kit::net::internal
