// The listening part every small test server shares: a loopback port the kernel picks (no race
// for a free port), and a task of its own for each accepted connection, until stopped.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <functional>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"

namespace qv::testing {

class LoopServer {
 public:
  // Serves one connection; it may outlive the server object.
  using Serve = std::function<kit::async::Task<void>(kit::net::ConnPtr)>;

  ~LoopServer() { Stop(); }
  kit::Status Start(boost::asio::any_io_executor ex, Serve serve) {
    auto ln = kit::net::ListenTcp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
    if (!ln) return kit::Fail(ln.error());
    ln_ = *ln;
    kit::async::Spawn(ex, Accept(ln_, std::move(serve)));
    return kit::Ok();
  }
  void Stop() {
    if (ln_) ln_->Close();
  }
  uint16_t Port() const { return ln_->Addr().Port(); }

 private:
  static kit::async::Task<void> Accept(kit::net::TcpListenerPtr ln, Serve serve) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      kit::async::Spawn(co_await boost::asio::this_coro::executor, serve(*c));
    }
  }

  kit::net::TcpListenerPtr ln_;
};

}  // namespace qv::testing
