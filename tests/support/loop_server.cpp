/*
 * Listens on a loopback port and runs each accepted connection as its own task on the accept
 * loop's executor. The loop ends at the first Accept that fails. Port needs a successful Start.
 */
#include "tests/support/loop_server.h"

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"

namespace qv::testing {

namespace {

// The listener and the handler are held by the coroutine itself, so both outlive the LoopServer if
// need be.
kit::async::Task<void> Accept(kit::net::TcpListenerPtr ln, LoopServer::Serve serve) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    kit::async::Spawn(co_await boost::asio::this_coro::executor, serve(*c));
  }
}

}  // namespace

LoopServer::~LoopServer() { Stop(); }

kit::Status LoopServer::Start(boost::asio::any_io_executor ex, Serve serve) {
  auto ln = kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  if (!ln) return kit::Fail(ln.error());
  ln_ = *ln;
  kit::async::Spawn(ex, Accept(ln_, std::move(serve)));
  return kit::Ok();
}

void LoopServer::Stop() {
  if (ln_) ln_->Close();
}

uint16_t LoopServer::Port() const { return ln_->Addr().Port(); }

}  // namespace qv::testing
