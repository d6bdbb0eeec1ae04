// The local proxy inbound (SOCKS4/4a/5, HTTP proxy, and the mixed port that picks one by the
// first byte) serving a client over an in-memory stream. The first input byte sets the scene:
// the service (bits 0-1), authentication (bit 2), whether the route to the destination opens
// (bit 3) and the size of the client's writes (bits 4-7). The rest is what the client sends,
// then, after a line "=====", what the destination answers once the route is open. Nothing may
// crash, and every connection must end once both peers have stopped sending.
#include <cstdint>
#include <string>
#include <system_error>

#include "kit/net/layers.h"
#include "kit/net/relay.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/common/proxyinbound/inbound.h"
#include "pelorix/common/proxyservice/conn.h"
#include "tests/fuzz/stream.h"

namespace {

namespace adapter = pelorix::adapter;
namespace proxyservice = pelorix::common::proxyservice;
using kit::net::Socksaddr;

// Opens every route (or refuses every one) and relays it to a destination that plays a script.
class ScriptRouter final : public adapter::ConnectionRouterEx {
 public:
  ScriptRouter(qv::fuzz::Loop& loop, bool open, std::string answer, size_t piece)
      : loop_(loop), open_(open), answer_(std::move(answer)), piece_(piece) {}

  kit::async::Task<kit::Error> ServeConnection(adapter::ContextPtr, kit::net::ConnPtr conn,
                                               adapter::InboundContext) override {
    return Route(std::move(conn));
  }
  kit::async::Task<kit::Error> ServePacketConnection(adapter::ContextPtr,
                                                     kit::net::PacketConnPtr conn,
                                                     adapter::InboundContext) override {
    conn->Close();
    co_return kit::Error();
  }

 private:
  kit::async::Task<kit::Error> Route(kit::net::ConnPtr conn) {
    if (!open_) {
      kit::Error refused("connect: connection refused",
                         std::make_error_code(std::errc::connection_refused));
      co_return co_await kit::net::FailHandshake(conn, refused);
    }
    if (auto* r = kit::net::FindLayer<kit::net::HandshakeSuccessReporter>(conn.get())) {
      if (auto st = co_await r->HandshakeSuccess(Socksaddr(kit::net::IpAddr::Loopback4(), 40002));
          !st) {
        conn->Close();
        co_return st.error();
      }
    }
    auto pipe = proxyservice::Pipe(Socksaddr(kit::net::IpAddr::Loopback4(), 40001),
                                   Socksaddr(kit::net::IpAddr::Loopback4(), 80));
    qv::fuzz::PlayPeer(loop_, pipe.b, answer_, piece_);
    kit::net::RelayOptions ro;
    ro.allow_splice = false;
    auto st = co_await kit::net::Relay(conn, pipe.a, ro);
    pipe.b->Close();
    co_return st ? kit::Error() : st.error();
  }

  qv::fuzz::Loop& loop_;
  bool open_;
  std::string answer_;
  size_t piece_;
};

// Awaits a serve to its end, so the loop counts it as running. A named function: for a coroutine
// lambda invoked in place here, g++ 12 emitted its call operator twice under one symbol.
kit::async::Task<void> Drain(kit::async::Task<kit::Error> serve) { (void)co_await std::move(serve); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace proxyinbound = pelorix::common::proxyinbound;
  const uint8_t scene = data[0];
  auto [client, answer] = qv::fuzz::Split(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), "\n=====\n");
  const size_t piece = 1 + (scene >> 4) * 37;

  qv::fuzz::Loop loop;
  ScriptRouter router(loop, scene & 8, std::string(answer), piece);
  proxyinbound::ProxyInboundOptions options;
  options.type = "mixed";
  options.tag = "mixed-in";
  using proxyinbound::Service;
  static const Service kServices[] = {Service::kMixed, Service::kSocks, Service::kHTTP,
                                      Service::kMixed};
  options.service = kServices[scene & 3];
  if (scene & 4) options.users = {{"user", "pass"}, {"empty", ""}};
  auto ctx = kit::async::WithValue(kit::async::Context::Background(),
                                   adapter::ConnectionLoop{loop.Executor()});
  auto inbound = std::make_shared<proxyinbound::ProxyInbound>(ctx, &router, nullptr, options);

  auto pipe = proxyservice::Pipe(Socksaddr(kit::net::IpAddr::Loopback4(), 2080),
                                 Socksaddr(kit::net::IpAddr::Loopback4(), 40000));
  qv::fuzz::PlayPeer(loop, pipe.b, std::string(client), piece);
  adapter::InboundContext metadata;
  metadata.source = pipe.a->RemoteAddr();
  metadata.destination = pipe.a->LocalAddr();
  // Counted by the loop: the connection's serve, from the handshake to the end of the relay.
  loop.Spawn(Drain(inbound->ServeConnection(ctx, pipe.a, metadata)));
  loop.Run();
  (void)inbound->Close();
  return 0;
}
