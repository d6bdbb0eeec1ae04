#include "qrvn/v3/client.h"

namespace qrvn::v3 {

std::string TransportInfo() { return "QRVN-V3 | ICMPv4 + QUIC/TLS 1.3 | secure"; }

kit::Result<v2::Config> QuicConfig(const Config& config) {
  KIT_TRY(endpoint(config.v2.server));
  v2::Config c = config.v2.Clone();
  c.alpn = std::string(kAlpn);
  c.skip_discovery = true;
  c.dial = [protect = config.protect](
               kit::async::ContextPtr ctx, std::string /*network*/,
               std::string address) -> kit::async::Task<kit::Result<kit::net::PacketConnPtr>> {
    return dial(std::move(ctx), std::move(address), protect);
  };
  return c;
}

}  // namespace qrvn::v3
