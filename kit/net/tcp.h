// TCP connections: dial, listen, and the Conn over a kernel socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "kit/async/context.h"
#include "kit/net/conn.h"
#include "kit/net/socket_options.h"

namespace kit::net {

// Wraps a connected socket. The connection lives on the socket's executor.
ConnPtr NewTcpConn(boost::asio::ip::tcp::socket socket);

// A listening socket. It lives on the loop it was made on: accepting runs there. Call Accept
// from a task on that loop; a call from anywhere else first hops onto it (at the cost of a
// task per call), so an accept loop belongs on the listener's loop. Close and Addr may be
// called from any thread. Keep the listener until a pending Accept has returned (Close ends it).
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // Accepts a connection onto the listener's own loop, or onto `loop` (whose tasks then own
  // the new connection for its whole life).
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual Task<Result<ConnPtr>> Accept(boost::asio::any_io_executor loop) = 0;
  // A connection already waiting to be accepted, onto `loop`, without waiting: null when none
  // is (or when called off the listener's loop). Lets an accept loop take a whole wave of
  // connections in one turn of its loop instead of one per turn.
  virtual Result<ConnPtr> TryAccept(boost::asio::any_io_executor /*loop*/) { return ConnPtr(); }
  virtual Socksaddr Addr() const = 0;
  // Idempotent; a pending Accept fails with kit::ErrClosed.
  virtual void Close() = 0;
};
using TcpListenerPtr = std::shared_ptr<TcpListener>;

// Listens on `addr` (an IP address; port 0 picks a free one).
Result<TcpListenerPtr> ListenTcp(boost::asio::any_io_executor loop, const Socksaddr& addr,
                                 const SocketOptions& options = {});

// Connects to `dest` on the calling coroutine's loop. Domain names are resolved and their
// addresses tried in order. Ends with the context's error once `ctx` is cancelled or its
// deadline passes.
Task<Result<ConnPtr>> DialTcp(async::ContextPtr ctx, Socksaddr dest, SocketOptions options);
Task<Result<ConnPtr>> DialTcp(async::ContextPtr ctx, Socksaddr dest);

}  // namespace kit::net
