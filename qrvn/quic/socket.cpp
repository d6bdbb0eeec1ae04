/*
 * Resolves, dials, pings and wraps, in that order, and returns at the first step that fails. The
 * ping has to come before the wrapping, as it goes over the bare connection.
 */
#include "qrvn/quic/socket.h"

#include "qrvn/internal/raknet/dialer.h"

namespace qrvn::quic {

kit::async::Task<kit::Result<FramedSocket>> DialFramed(kit::async::ContextPtr ctx,
                                                       const v2::Config& cfg) {
  KIT_CO_ASSIGN_OR_RETURN(auto peer, co_await raknet::ResolveUdpServer(ctx, cfg.server));
  const raknet::UdpDialFunc dial = cfg.dial ? cfg.dial : raknet::UdpDialFunc(raknet::PlainUdpDial);
  KIT_CO_ASSIGN_OR_RETURN(auto conn, co_await dial(ctx, "udp", peer.ToString()));
  if (!cfg.skip_discovery) {
    if (auto st = co_await PrimeDiscovery(ctx, conn); !st) {
      // The caller gets no handle to `conn` on this path, so it is closed here before the error is
      // passed on.
      conn->Close();
      co_return kit::Fail(st.error());
    }
  }
  FramedSocket s;
  s.dialled = conn;
  s.wire = std::make_shared<WireConn>(std::make_shared<ConnectedPacket>(conn, peer));
  s.peer = peer;
  co_return s;
}

}  // namespace qrvn::quic
