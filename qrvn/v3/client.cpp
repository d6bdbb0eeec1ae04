#include "qrvn/v3/client.h"

namespace qrvn::v3 {

namespace {
const std::string kTransportInfo = "QRVN-V3 | ICMPv4 + QUIC/TLS 1.3 | secure";
}  // namespace

std::string TransportInfo() { return kTransportInfo; }

const std::string* Client::TransportInfo() const { return &kTransportInfo; }

kit::Result<std::shared_ptr<Client>> Client::New(const Config& config, kit::async::Executor loop) {
  KIT_ASSIGN_OR_RETURN(auto cfg, QuicConfig(config));
  KIT_ASSIGN_OR_RETURN(auto quic, quic::Client::New(std::move(cfg), std::move(loop)));
  return std::shared_ptr<Client>(new Client(std::move(quic)));
}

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
