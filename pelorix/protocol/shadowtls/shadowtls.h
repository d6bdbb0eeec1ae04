// The "shadowtls" outbound: streams to a ShadowTLS server, which shows the TLS handshake of the
// web site named in "tls" and then carries data. It carries no destination, so another
// outbound (Shadowsocks, say) uses it as its detour.
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/transport/shadowtls/client.h"

namespace pelorix::protocol::shadowtls {

using adapter::ContextPtr;
using adapter::Socksaddr;

class Outbound final : public adapter::outbound::Adapter {
 public:
  Outbound(std::string tag, std::vector<std::string> deps,
           std::shared_ptr<transport::shadowtls::Client> client);

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;

 private:
  std::shared_ptr<transport::shadowtls::Client> client_;
};

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::ShadowTLSOutboundOptions options);

void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::shadowtls
