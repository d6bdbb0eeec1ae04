// For the multiplexer tests: a connected loopback TCP pair, both ends on the calling loop.
#pragma once

#include <boost/asio/this_coro.hpp>

#include "kit/async/context.h"
#include "kit/net/tcp.h"
#include "kit/net/test_util.h"

namespace kit::mux::testing {

// The session's end (`client`) and the peer's (`server`).
inline async::Task<Result<net::testing::Pair>> TcpPair() {
  auto ex = co_await boost::asio::this_coro::executor;
  KIT_CO_ASSIGN_OR_RETURN(auto ln,
                          net::ListenTcp(ex, net::Socksaddr(net::IpAddr::Loopback4(), 0)));
  KIT_CO_ASSIGN_OR_RETURN(net::ConnPtr client,
                          co_await net::DialTcp(async::Context::Background(), ln->Addr()));
  KIT_CO_ASSIGN_OR_RETURN(net::ConnPtr server, co_await ln->Accept());
  ln->Close();
  co_return net::testing::Pair{client, server};
}

}  // namespace kit::mux::testing
