#include "qrvn/forward.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kit/async/timer.h"
#include "kit/net/relay.h"

namespace qrvn {

namespace asio = boost::asio;
using kit::async::Task;

namespace {
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxBackoff = std::chrono::seconds(1);
}  // namespace

kit::Result<ForwarderPtr> Listen(std::shared_ptr<StreamClient> client, const std::string& address) {
  KIT_ASSIGN_OR_RETURN(auto addr, kit::net::Socksaddr::Parse(address));
  KIT_ASSIGN_OR_RETURN(auto ln, kit::net::ListenTcp(client->Loop(), addr));
  return Serve(std::move(client), std::move(ln));
}

ForwarderPtr Serve(std::shared_ptr<StreamClient> client, kit::net::TcpListenerPtr ln) {
  auto f = ForwarderPtr(new Forwarder(std::move(client), std::move(ln)));
  asio::co_spawn(f->client_->Loop(), Forwarder::AcceptLoop(f), asio::detached);
  return f;
}

Task<void> Forwarder::AcceptLoop(std::shared_ptr<Forwarder> self) {
  auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstBackoff);
  const auto bg = kit::async::Context::Background();
  for (;;) {
    auto conn = co_await self->ln_->Accept();
    if (!conn) {
      // Only a closed listener ends the loop; anything else (out of descriptors, an aborted
      // connection) is retried after a pause.
      if (kit::Is(conn.error(), kit::ErrClosed)) co_return;
      (void)co_await kit::async::Sleep(bg, backoff);
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    self->accepted_.fetch_add(1);
    asio::co_spawn(self->client_->Loop(), Handle(self->client_, *conn), asio::detached);
  }
}

Task<void> Forwarder::Handle(std::shared_ptr<StreamClient> client, kit::net::ConnPtr conn) {
  if (auto* p = dynamic_cast<ProtocolClient*>(client.get())) {
    if (auto* fwd = p->AsConnForwarder()) {
      fwd->ForwardConn(std::move(conn));
      co_return;
    }
  }
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), kOpenTimeout);
  auto stream = co_await client->OpenStream(ctx);
  ctx->Cancel();
  if (!stream) {
    conn->Close();
    co_return;
  }
  co_await Pipe(std::move(conn), std::move(*stream));
}

Task<void> Pipe(kit::net::ConnPtr a, kit::net::ConnPtr b) {
  kit::net::RelayOptions o;
  o.allow_splice = false;
  // A local socket read in large bursts: fewer reads, and a multiplexer write of several full
  // frames each time (one batch of records on the connection).
  o.buffer_size = 256 * 1024;
  (void)co_await kit::net::Relay(std::move(a), std::move(b), std::move(o));
}

}  // namespace qrvn
