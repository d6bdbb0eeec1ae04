/*
 * Dials a temporary loopback listener on the caller's loop, then accepts the other end onto the
 * given loop.
 */
#include "kit/net/test_util.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit::net::testing {

Task<Result<Pair>> TcpPair(boost::asio::any_io_executor server_loop) {
  auto ex = co_await boost::asio::this_coro::executor;
  KIT_CO_ASSIGN_OR_RETURN(auto ln, ListenTcp(ex, Socksaddr(IpAddr::Loopback4(), 0)));
  // With use_awaitable the accept starts only when awaited below; the dial can finish before it
  // because the kernel queues connections on a listening socket.
  auto accepted =
      boost::asio::co_spawn(ex, ln->Accept(server_loop), boost::asio::use_awaitable);
  auto ctx = async::Context::Background();
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr client, co_await DialTcp(ctx, ln->Addr()));
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr server, co_await std::move(accepted));
  ln->Close();
  co_return Pair{client, server};
}

}  // namespace kit::net::testing
